/*
 * Keeps one simulated customer's account: the customer record, a list of cost centers and the held
 * print jobs keyed by id. It turns each client request into either a reply packet or a note saying
 * why none was built. AddJob, AddGeneratedJobs, RemoveJob and SetCostCenter shape the account and
 * throw ESimAccountError on bad input. Answer reads the account, and for delete and set-details
 * requests also changes it. DemoSimAccount builds a small ready-made account with three cost
 * centers and four jobs.
 */
#include "KarvexSimAccount.h"

#include "platform/TextConv.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

namespace {

std::string NoJob(std::int32_t APrintJobID)
{
    return "the account holds no job " + std::to_string(APrintJobID);
}

std::u16string Text(const char* AText)
{
    return Utf8ToUtf16(AText);
}

// The fields of the generated job number AIndex (from 0), so that a long list looks like one.
TSimJob GeneratedJob(std::int32_t APrintJobID, std::size_t AIndex)
{
    static constexpr std::array<const char*, 6> Documents = {"Minutes", "Invoice",   "Handout",
                                                             "Draft",   "Timetable", "Report"};
    static constexpr std::array<const char*, 4> Extensions = {".pdf", ".docx", ".xlsx", ".odt"};
    static constexpr std::array<const char*, 3> Printers = {"Floor 1 colour", "Floor 2 mono",
                                                            "Reception"};
    // Every field cycles with the index. Index 0 gives Minutes 00001.pdf on Floor 1 colour with 1
    // page; index 13 gives Invoice 00014.docx on Floor 2 mono with 2 pages.
    const std::size_t pages = 1 + AIndex % 12;
    char document[96], submitted[32], price[32], paper[32];
    std::snprintf(document, sizeof(document), "C:\\Users\\demo\\Documents\\%s %05zu%s",
                  Documents[AIndex % Documents.size()], AIndex + 1,
                  Extensions[AIndex % Extensions.size()]);
    // One job a minute back from 17:59 on 14 December, over as many days as it takes.
    constexpr std::size_t MinutesADay = std::size_t{18} * 60;
    // The time counts down from 17:59 within a day of 1080 minutes, so index 61 gives 16:58. From
    // index 13 × 1080 on, the day number stays at 1.
    const std::size_t minutes = AIndex % MinutesADay;
    const std::size_t day = 14 - std::min<std::size_t>(AIndex / MinutesADay, 13);
    std::snprintf(submitted, sizeof(submitted), "2026-12-%02zu %02zu:%02zu", day, 17 - minutes / 60,
                  59 - minutes % 60);
    // The price is ten cents a page: 3 pages print 0.30 EUR and 12 pages print 1.20 EUR.
    std::snprintf(price, sizeof(price), "%zu.%02zu EUR", pages / 10, pages * 10 % 100);
    std::snprintf(paper, sizeof(paper), "%zu x A4", pages);
    TSimJob job;
    job.PrintJobID = APrintJobID;
    job.DocumentName = Text(document);
    job.PrinterName = Text(Printers[AIndex % Printers.size()]);
    job.Status = u"Held";
    job.Submitted = Text(submitted);
    job.Price = Text(price);
    job.PaperItems = Text(paper);
    return job;
}

} // namespace

void TSimAccount::AddJob(TSimJob AJob)
{
    // A duplicate id is refused rather than replacing the held job.
    if (FJobs.contains(AJob.PrintJobID))
        throw ESimAccountError("the account holds job " + std::to_string(AJob.PrintJobID) +
                               " already; removejob it first");
    if (FJobs.size() >= MaxSimJobs)
        throw ESimAccountError("the account holds " + std::to_string(MaxSimJobs) +
                               " jobs, as many as it can");
    // The id is read before AJob is moved into the map.
    const std::int32_t id = AJob.PrintJobID;
    FJobs.emplace(id, std::move(AJob));
}

void TSimAccount::AddGeneratedJobs(std::size_t ACount)
{
    // The check is written as a subtraction so it cannot overflow. MaxSimJobs minus the size
    // cannot go negative, because AddJob and this method keep the size at or below MaxSimJobs.
    if (ACount > MaxSimJobs - FJobs.size())
        throw ESimAccountError("the account holds " + std::to_string(FJobs.size()) + " jobs; " +
                               std::to_string(ACount) + " more would pass the " +
                               std::to_string(MaxSimJobs) + " it can hold");
    // New ids continue after the largest held id, or start at 1: with jobs 7 to 10 held, three
    // generated jobs get 11, 12 and 13. The 64-bit arithmetic keeps the range check from
    // overflowing at the int32 maximum.
    const std::int64_t first = FJobs.empty() ? 1 : std::int64_t{FJobs.rbegin()->first} + 1;
    if (first + static_cast<std::int64_t>(ACount) - 1 > std::numeric_limits<std::int32_t>::max())
        throw ESimAccountError("the job ids would pass the largest a command can carry");
    for (std::size_t i = 0; i < ACount; ++i) {
        const auto id = static_cast<std::int32_t>(first + static_cast<std::int64_t>(i));
        // Each new id is larger than every key held, so the end hint is exact. The generated
        // fields use i from 0, not the id, so a second batch repeats the first batch's names.
        FJobs.emplace_hint(FJobs.end(), id, GeneratedJob(id, i));
    }
}

void TSimAccount::RemoveJob(std::int32_t APrintJobID)
{
    // erase returns the number of keys removed, and zero means the id was unknown.
    if (FJobs.erase(APrintJobID) == 0)
        throw ESimAccountError(NoJob(APrintJobID));
}

void TSimAccount::SetCostCenter(std::int32_t ACostCenterID, const std::u16string& AShortName)
{
    // The limit counts UTF-16 code units.
    if (AShortName.size() > 15)
        throw ESimAccountError("the short name of a cost center holds at most 15 characters");
    // An existing id gets its name replaced in place, and a new one is appended, so the list keeps
    // the order of first insertion.
    for (TSimCostCenter& center : FCostCenters)
        if (center.CostCenterID == ACostCenterID) {
            center.ShortName = AShortName;
            return;
        }
    FCostCenters.push_back({ACostCenterID, AShortName});
}

const TSimJob* TSimAccount::FindJob(std::int32_t APrintJobID) const
{
    const auto found = FJobs.find(APrintJobID);
    return found == FJobs.end() ? nullptr : &found->second;
}

bool TSimAccount::HasCostCenter(std::int32_t ACostCenterID) const
{
    return std::any_of(FCostCenters.begin(), FCostCenters.end(),
                       [&](const TSimCostCenter& AC) { return AC.CostCenterID == ACostCenterID; });
}

TSimAnswer TSimAccount::Answer(const TSimClientRequest& ARequest)
{
    TSimAnswer answer;
    const std::int32_t id = ARequest.PrintJobID;
    // Shared wording for read requests whose job is missing; the answer then carries this note and
    // leaves Packet unset.
    const auto unanswered = [&] {
        answer.Note = "no answer to " + std::to_string(ARequest.Command) + " " +
                      SimCommandName(ARequest.Command) + ": " + NoJob(id);
    };
    // Commands not listed fall to default and get an answer with neither packet nor note. Delete
    // and set-details never send a packet and set a note only when they fail.
    switch (ARequest.Command) {
    case cmdGetCustomerInfo:
        answer.Packet = BuildCustomerInfo(Customer.CustomerID, Customer.DefaultCostCenterID,
                                          Customer.PersonalBalance, Customer.BudgetBalance,
                                          Customer.LanguageCode);
        break;
    case cmdGetPrintJobList: {
        std::vector<std::int32_t> ids;
        ids.reserve(FJobs.size());
        // The ids come in the map's key order.
        for (const auto& [jobID, job] : FJobs)
            ids.push_back(jobID);
        answer.Packet = BuildPrintJobList(ids);
        break;
    }
    case cmdGetCostCenters:
        answer.Packet = BuildCostCenterList(FCostCenters);
        break;
    case cmdGetPrintJobDetails:
        // A job with no cost center of its own reports the customer's default.
        if (const TSimJob* job = FindJob(id))
            answer.Packet = BuildPrintJobDetails(
                id, job->CostCenterID.value_or(Customer.DefaultCostCenterID), job->DocumentName,
                job->PrinterName, job->Status, job->Submitted, job->Price, job->PaperItems);
        else
            unanswered();
        break;
    case cmdGetPrintJobPreview:
        // A stored preview is sent as it is; if it is empty, one is generated from the id in the
        // job's picture format.
        if (const TSimJob* job = FindJob(id))
            answer.Packet = BuildPreview(job->Preview.empty() ? JobPreview(id, job->PreviewFormat)
                                                              : job->Preview);
        else
            unanswered();
        break;
    case cmdDeletePrintJob:
        if (FJobs.erase(id) == 0)
            answer.Note = "nothing deleted: " + NoJob(id);
        break;
    case cmdSetPrintJobDetails: {
        const auto job = FJobs.find(id);
        // Both the job and the cost center must exist; otherwise nothing changes.
        if (job == FJobs.end())
            answer.Note = "nothing changed: " + NoJob(id);
        else if (!HasCostCenter(ARequest.CostCenterID))
            answer.Note = "nothing changed: the account holds no cost center " +
                          std::to_string(ARequest.CostCenterID);
        else
            job->second.CostCenterID = ARequest.CostCenterID;
        break;
    }
    default:
        break;
    }
    return answer;
}

TSimAccount DemoSimAccount()
{
    TSimAccount account;
    account.Customer = {4711, 2, u"12.50 EUR", u"40.00 EUR", u"en"};
    account.SetCostCenter(1, u"Sales");
    account.SetCostCenter(2, u"Marketing");
    account.SetCostCenter(3, u"Research");
    // Jobs built here carry no cost center of their own and an empty stored preview. Answer
    // therefore reports the customer's default cost center and generates each preview in the given
    // format.
    const auto job = [](std::int32_t AID, const char16_t* ADocument, const char16_t* APrinter,
                        const char16_t* ASubmitted, const char16_t* APrice, const char16_t* APaper,
                        TSimPictureFormat AFormat) {
        TSimJob result{AID,        std::nullopt, ADocument, APrinter, u"Held",
                       ASubmitted, APrice,       APaper,    {},       AFormat};
        return result;
    };
    account.AddJob(job(7, u"C:\\Users\\demo\\Documents\\Quarterly report.docx", u"Floor 2 colour",
                       u"2026-12-14 09:12", u"0.20 EUR", u"3 x A4", spfBmp));
    account.AddJob(job(8, u"C:\\Users\\demo\\Documents\\Budget 2025.xlsx", u"Floor 2 mono",
                       u"2026-12-14 09:40", u"0.10 EUR", u"1 x A4", spfPng));
    account.AddJob(job(9, u"C:\\Users\\demo\\Pictures\\Poster draft.pdf", u"Plotter",
                       u"2026-12-14 10:05", u"2.40 EUR", u"1 x A1", spfBmp));
    account.AddJob(job(10, u"C:\\Users\\demo\\Documents\\Travel expenses.pdf", u"Floor 1 colour",
                       u"2026-12-14 11:30", u"0.60 EUR", u"6 x A4", spfPng));
    return account;
}

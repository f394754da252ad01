// The account's answers, read back with the client's own decoder.

#include "KarvexSimAccount.h"

#include "link/KarvexClientReceiveThread.h"
#include "link/KarvexWireCodec.h"

#include <gtest/gtest.h>
#include <set>
#include <variant>

namespace {

using TBytes = std::vector<std::uint8_t>;

// A job list is four bytes followed by four per job id (the ten-thousand-job test checks this
// size), so an account filled up to MaxSimJobs must still fit within the payload size the client's
// receive thread accepts.
static_assert(4 + 4 * MaxSimJobs <= static_cast<std::size_t>(MaxReceivedPayloadSize),
              "a list of every job the account holds must fit into one packet a client accepts");

// Sets only the fields the account reads; the ids default to 0 for commands that carry none.
TSimClientRequest Request(std::uint32_t ACommand, std::int32_t APrintJobID = 0,
                          std::int32_t ACostCenterID = 0)
{
    TSimClientRequest request;
    request.Command = ACommand;
    request.PrintJobID = APrintJobID;
    request.CostCenterID = ACostCenterID;
    return request;
}

// The answer's command as the client decodes it; a failure when there is none or it is broken.
template <typename T>
T Decoded(const TSimAnswer& AAnswer)
{
    // ADD_FAILURE does not end the test, so returning a default T lets the caller's EXPECT run
    // against it instead of stopping.
    if (!AAnswer.Packet) {
        ADD_FAILURE() << "no answer; note: " << AAnswer.Note;
        return {};
    }
    const TKarvexDecodedCommand decoded =
        DecodeServerCommand(AAnswer.Packet->Header, AAnswer.Packet->Payload);
    // The decoder must neither flag the payload nor report a cut field, so each answer is one the
    // client takes whole.
    EXPECT_FALSE(decoded.Malformed);
    EXPECT_TRUE(decoded.Cuts.empty());
    if (!std::holds_alternative<T>(decoded.Command)) {
        ADD_FAILURE() << "answered with command " << AAnswer.Packet->Header.Command;
        return {};
    }
    return std::get<T>(decoded.Command);
}

// The {} zero-fills ShortName, so the copied name is followed by zeros, just like the fixed-width
// field the decoder returns, and the two compare equal.
TKarvexClientCostcenter ClientCostCenter(std::int32_t AID, std::u16string_view AName)
{
    TKarvexClientCostcenter center{AID, {}};
    std::copy(AName.begin(), AName.end(), center.ShortName.begin());
    return center;
}

TSimJob NamedJob(std::int32_t APrintJobID, const std::u16string& ADocumentName)
{
    TSimJob job;
    job.PrintJobID = APrintJobID;
    job.DocumentName = ADocumentName;
    return job;
}

// A small account: customer 31, default cost center 2, two cost centers, jobs 5 and 6.
TSimAccount SmallAccount()
{
    TSimAccount account;
    account.Customer = {31, 2, u"7.25 EUR", u"100.00 EUR", u"fr"};
    account.SetCostCenter(1, u"Sales");
    // "Fifteen chars!!" is 15 characters, the longest name SetCostCenter accepts; a 16-character
    // name is refused further down.
    account.SetCostCenter(2, u"Fifteen chars!!");
    // Job 5 is charged to cost center 1 and carries a preview of its own marked spfBmp. Job 6 has
    // no cost center and an empty preview, so the account must fill in both.
    account.AddJob({5, 1, u"C:\\a\\one.pdf", u"Floor 1", u"Held", u"2026-12-14 08:00", u"0.10 EUR",
                    u"1 x A4", TBytes{'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, spfBmp});
    account.AddJob({6,
                    std::nullopt,
                    u"two.docx",
                    u"Floor 2",
                    u"Printed",
                    u"2026-12-14 08:05",
                    u"1.00 EUR",
                    u"2 x A3",
                    {},
                    spfPng});
    return account;
}

TEST(SimAccountTest, EachRequestIsAnsweredFromTheAccount)
{
    TSimAccount account = SmallAccount();

    EXPECT_EQ(Decoded<TKarvexCustomerInfo>(account.Answer(Request(cmdGetCustomerInfo))),
              (TKarvexCustomerInfo{31, 2, u"7.25 EUR", u"100.00 EUR", u"fr"}));
    EXPECT_EQ(Decoded<TKarvexPrintJobList>(account.Answer(Request(cmdGetPrintJobList))),
              (TKarvexPrintJobList{{5, 6}}));
    EXPECT_EQ(Decoded<TKarvexPrintJobDetails>(account.Answer(Request(cmdGetPrintJobDetails, 5))),
              (TKarvexPrintJobDetails{5, 1, u"C:\\a\\one.pdf", u"Floor 1", u"Held",
                                      u"2026-12-14 08:00", u"0.10 EUR", u"1 x A4"}));
    // A job charged to no cost center of its own is charged to the customer's default.
    EXPECT_EQ(Decoded<TKarvexPrintJobDetails>(account.Answer(Request(cmdGetPrintJobDetails, 6)))
                  .CostCenterID,
              2);
    // A job's own preview comes back byte for byte.
    EXPECT_EQ(Decoded<TKarvexPreview>(account.Answer(Request(cmdGetPrintJobPreview, 5))).Preview,
              (TBytes{'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // An empty preview is answered with the picture that JobPreview builds from the job id and the
    // format.
    EXPECT_EQ(Decoded<TKarvexPreview>(account.Answer(Request(cmdGetPrintJobPreview, 6))).Preview,
              JobPreview(6, spfPng));
    EXPECT_EQ(Decoded<TKarvexCostCenterList>(account.Answer(Request(cmdGetCostCenters))),
              (TKarvexCostCenterList{
                  {ClientCostCenter(1, u"Sales"), ClientCostCenter(2, u"Fifteen chars!!")}}));

    // What needs no answer gets none, and no note.
    for (const std::uint32_t code :
         {cmdPrintJobMessageReaction, cmdGetCustomization, cmdSetUserDetails, cmdKeepAlive}) {
        // SCOPED_TRACE adds the command code to any failure inside this loop.
        SCOPED_TRACE(code);
        const TSimAnswer answer = account.Answer(Request(code, 5));
        EXPECT_FALSE(answer.Packet);
        EXPECT_EQ(answer.Note, "");
    }
}

TEST(SimAccountTest, CostCenterRecordsArePaddedWithZerosAndCarryTheirIdLittleEndian)
{
    TSimAccount account;
    account.SetCostCenter(0x01020304, u"IT");
    const TSimAnswer answer = account.Answer(Request(cmdGetCostCenters));
    ASSERT_TRUE(answer.Packet);
    // Four leading bytes and one 34-byte record: a 4-byte id and 30 bytes of name, room for 15
    // UTF-16 code units.
    ASSERT_EQ(answer.Packet->Header.Size, 4u + 34u);
    // The id 0x01020304 is written low byte first as 4, 3, 2, 1, then "IT" as UTF-16LE, and resize
    // fills the rest of the name with zeros.
    TBytes expected = {0, 0, 0, 1, 4, 3, 2, 1, 'I', 0, 'T', 0};
    expected.resize(4 + 34, 0);
    EXPECT_EQ(answer.Packet->Payload, expected);
}

TEST(SimAccountTest, DeletedJobIsNoLongerListedAndAChosenCostCenterIsKept)
{
    TSimAccount account = SmallAccount();
    // Deleting a job and setting its details change the account but send nothing back.
    const TSimAnswer deleted = account.Answer(Request(cmdDeletePrintJob, 5));
    EXPECT_FALSE(deleted.Packet);
    EXPECT_EQ(deleted.Note, "");
    EXPECT_EQ(Decoded<TKarvexPrintJobList>(account.Answer(Request(cmdGetPrintJobList))),
              (TKarvexPrintJobList{{6}}));

    // Charges job 6 to cost center 1, replacing the customer's default 2 that it fell back to.
    const TSimAnswer charged = account.Answer(Request(cmdSetPrintJobDetails, 6, 1));
    EXPECT_FALSE(charged.Packet);
    EXPECT_EQ(charged.Note, "");
    EXPECT_EQ(Decoded<TKarvexPrintJobDetails>(account.Answer(Request(cmdGetPrintJobDetails, 6)))
                  .CostCenterID,
              1);
}

TEST(SimAccountTest, RequestForAJobOrCostCenterTheAccountDoesNotHoldGetsANoteAndNoAnswer)
{
    struct TCase
    {
        TSimClientRequest Request;
        const char* Note;
    };
    // Each note names either the request's code and command or what was not done, plus the id the
    // account lacks. The last case names a job that is held but a cost center that is not.
    const TCase cases[] = {
        {Request(cmdGetPrintJobDetails, 99),
         "no answer to 3 GetPrintJobDetails: the account holds no job 99"},
        {Request(cmdGetPrintJobPreview, 99),
         "no answer to 8 GetPrintJobPreview: the account holds no job 99"},
        {Request(cmdDeletePrintJob, 99), "nothing deleted: the account holds no job 99"},
        {Request(cmdSetPrintJobDetails, 99, 1), "nothing changed: the account holds no job 99"},
        {Request(cmdSetPrintJobDetails, 5, 77),
         "nothing changed: the account holds no cost center 77"},
    };
    TSimAccount account = SmallAccount();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Note);
        const TSimAnswer answer = account.Answer(c.Request);
        EXPECT_FALSE(answer.Packet);
        EXPECT_EQ(answer.Note, c.Note);
    }
    // Nothing of it changed the account.
    EXPECT_EQ(account.Jobs().size(), 2u);
    EXPECT_EQ(account.Jobs().at(5).CostCenterID, 1);
}

TEST(SimAccountTest, TenThousandGeneratedJobsFitIntoOneJobList)
{
    TSimAccount account = SmallAccount();
    // With jobs 5 and 6 already held, the ten thousand generated jobs take ids 7 to 10006, 10002
    // jobs in all.
    account.AddGeneratedJobs(10000);
    ASSERT_EQ(account.Jobs().size(), 10002u);

    const TSimAnswer answer = account.Answer(Request(cmdGetPrintJobList));
    ASSERT_TRUE(answer.Packet);
    // The payload is 4 + 4 × 10002 = 40012 bytes: one four-byte field plus one four-byte id per
    // job.
    EXPECT_EQ(answer.Packet->Header.HeaderSize, 4u);
    EXPECT_EQ(answer.Packet->Header.Size, 4u + 4u * 10002u);
    const auto ids = Decoded<TKarvexPrintJobList>(answer).PrintJobIDs;
    ASSERT_EQ(ids.size(), 10002u);
    // Numbered on from the highest job, each once, in order.
    EXPECT_EQ(ids[0], 5);
    EXPECT_EQ(ids[1], 6);
    EXPECT_EQ(ids[2], 7);
    EXPECT_EQ(ids.back(), 10006);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::set<std::int32_t>(ids.begin(), ids.end()).size(), ids.size());

    // Every generated job answers with details of its own, which the client takes uncut.
    std::set<std::u16string> documents;
    // 7 and 8 are the first generated ids, 5006 lies in the middle and 10006 is the last; each
    // must fall back to the default cost center 2.
    for (const std::int32_t id : {7, 8, 5006, 10006}) {
        SCOPED_TRACE(id);
        const auto details =
            Decoded<TKarvexPrintJobDetails>(account.Answer(Request(cmdGetPrintJobDetails, id)));
        EXPECT_EQ(details.PrintJobID, id);
        EXPECT_EQ(details.CostCenterID, 2);
        for (const std::u16string* text :
             {&details.DocumentName, &details.PrinterName, &details.Status, &details.Submitted,
              &details.Price, &details.PaperItems})
            EXPECT_FALSE(text->empty());
        documents.insert(details.DocumentName);
    }
    // Four distinct document names show that the generated details differ from job to job.
    EXPECT_EQ(documents.size(), 4u);
}

TEST(SimAccountTest, ChangesTheAccountCannotTakeAreRefusedAndChangeNothing)
{
    TSimAccount account = SmallAccount();
    // A duplicate id throws and leaves the name of the job already held untouched.
    EXPECT_THROW(account.AddJob(NamedJob(5, u"again")), ESimAccountError);
    EXPECT_EQ(account.Jobs().at(5).DocumentName, u"C:\\a\\one.pdf");
    EXPECT_THROW(account.RemoveJob(99), ESimAccountError);
    EXPECT_THROW(account.SetCostCenter(3, u"Sixteen chars!!!"), ESimAccountError);
    EXPECT_EQ(account.CostCenters().size(), 2u);
    // With two jobs held, MaxSimJobs - 1 more would make MaxSimJobs + 1, one past the limit, so
    // not one of them is added.
    EXPECT_THROW(account.AddGeneratedJobs(MaxSimJobs - 1), ESimAccountError);
    EXPECT_EQ(account.Jobs().size(), 2u);

    // Numbering on from the highest id must not run past the largest id a command carries.
    TSimAccount high;
    high.AddJob(NamedJob(std::numeric_limits<std::int32_t>::max() - 1, u"last but one"));
    // The one generated job takes the id INT32_MAX itself; a second would need INT32_MAX + 1 and
    // is refused.
    high.AddGeneratedJobs(1);
    EXPECT_THROW(high.AddGeneratedJobs(1), ESimAccountError);
    EXPECT_EQ(high.Jobs().size(), 2u);

    // A renamed cost center keeps its place.
    account.SetCostCenter(1, u"Field sales");
    ASSERT_EQ(account.CostCenters().size(), 2u);
    // Index 0 still holds cost center 1, now under its new name.
    EXPECT_EQ(account.CostCenters()[0].ShortName, u"Field sales");
}

TEST(SimAccountTest, DemoAccountHasBalancesCostCentersAndJobsWithPreviews)
{
    TSimAccount account = DemoSimAccount();
    const auto customer = Decoded<TKarvexCustomerInfo>(account.Answer(Request(cmdGetCustomerInfo)));
    EXPECT_FALSE(customer.PersonalBalance.empty());
    EXPECT_FALSE(customer.BudgetBalance.empty());
    const auto centers =
        Decoded<TKarvexCostCenterList>(account.Answer(Request(cmdGetCostCenters))).CostCenters;
    // The demo account holds three cost centers, and the customer's default must be one of them.
    EXPECT_EQ(centers.size(), 3u);
    EXPECT_TRUE(std::any_of(centers.begin(), centers.end(), [&](const auto& ACenter) {
        return ACenter.CostCenterID == customer.DefaultCostCenterID;
    }));
    const auto ids = Decoded<TKarvexPrintJobList>(account.Answer(Request(cmdGetPrintJobList)));
    EXPECT_EQ(ids.PrintJobIDs, (TKarvexClientJobIDList{7, 8, 9, 10}));
    std::set<std::uint8_t> firstBytes;
    for (const std::int32_t id : ids.PrintJobIDs) {
        const TBytes preview =
            Decoded<TKarvexPreview>(account.Answer(Request(cmdGetPrintJobPreview, id))).Preview;
        EXPECT_TRUE(IsPreviewPicture(preview)) << id;
        // at(0) throws on an empty preview instead of reading past its end.
        firstBytes.insert(preview.at(0));
    }
    // Both kinds of picture: 'B' of a BMP and 0x89 of a PNG.
    EXPECT_EQ(firstBytes, (std::set<std::uint8_t>{'B', 0x89}));
}

} // namespace

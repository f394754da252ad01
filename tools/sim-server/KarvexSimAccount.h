#pragma once

// The account the simulator answers the client's requests from: the customer's info (12 -> 1012),
// the held print jobs (6 -> 1006, 3 -> 1003, 8 -> 1008, 10 deletes, 5 charges a job to a cost
// center) and the cost centers (4 -> 1004). One account serves every client; it lives on the
// simulator's network thread.

#include "KarvexSimPicture.h"
#include "KarvexSimProtocol.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A change the account cannot take (a job it holds already, a job it does not hold, too many
// jobs); the message says why, for the person who asked.
class ESimAccountError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// More jobs than a client lists in one window are of no use; 1006 for all of them stays far below
// the largest packet a client accepts.
inline constexpr std::size_t MaxSimJobs = 100000;

struct TSimJob
{
    std::int32_t PrintJobID = 0;
    // None: charged to the customer's default cost center.
    std::optional<std::int32_t> CostCenterID;
    std::u16string DocumentName;
    std::u16string PrinterName;
    std::u16string Status;
    std::u16string Submitted;
    std::u16string Price;
    std::u16string PaperItems;
    // The file a preview request is answered with; empty: a picture drawn for the job in
    // PreviewFormat.
    std::vector<std::uint8_t> Preview;
    TSimPictureFormat PreviewFormat = spfBmp;
};

struct TSimCustomer
{
    std::int32_t CustomerID = 0;
    std::int32_t DefaultCostCenterID = 0;
    std::u16string PersonalBalance;
    std::u16string BudgetBalance;
    std::u16string LanguageCode;
};

// What the account makes of one request of a client.
struct TSimAnswer
{
    // The command to send back, if any.
    std::optional<TSimPacket> Packet;
    // Why a request that needs a job or a cost center the account does not hold went without
    // answer or change ("no answer to 3 GetPrintJobDetails: the account holds no job 99").
    std::string Note;
};

class TSimAccount
{
public:
    TSimCustomer Customer;

    // Raises ESimAccountError for a job id the account holds already, or one job too many.
    void AddJob(TSimJob AJob);
    // ACount jobs with made-up names, prices and times, numbered on from the highest id held.
    // Raises ESimAccountError when they would pass MaxSimJobs.
    void AddGeneratedJobs(std::size_t ACount);
    // Raises ESimAccountError for a job the account does not hold.
    void RemoveJob(std::int32_t APrintJobID);
    // Adds the cost center, or renames the one with that id. Raises ESimAccountError for a name
    // of more than 15 UTF-16 code units.
    void SetCostCenter(std::int32_t ACostCenterID, const std::u16string& AShortName);

    const std::map<std::int32_t, TSimJob>& Jobs() const { return FJobs; }
    const std::vector<TSimCostCenter>& CostCenters() const { return FCostCenters; }

    // The answer to ARequest: 12, 6, 3, 8 and 4 are answered; 10 deletes the job and 5 charges it
    // to the cost center, both without answer; every other request is left alone.
    TSimAnswer Answer(const TSimClientRequest& ARequest);

private:
    const TSimJob* FindJob(std::int32_t APrintJobID) const;
    bool HasCostCenter(std::int32_t ACostCenterID) const;

    std::map<std::int32_t, TSimJob> FJobs;
    std::vector<TSimCostCenter> FCostCenters;
};

// A small sample account for demos: a customer with both balances, three cost centers, and four
// held jobs (7 to 10) with pictures as previews, one of them a PNG.
TSimAccount DemoSimAccount();

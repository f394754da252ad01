#pragma once

// The command set of the BusinessServer protocol: codes 1 to 12 go from the client to the server,
// 1001 to 1012 from the server to the client, and the list payloads of the server's commands.

#include <array>
#include <cstdint>
#include <vector>

enum TKarvexClientCommandCode : std::uint32_t
{
    cmdLogin = 1,
    cmdPrintJobMessageReaction = 2,
    cmdGetPrintJobDetails = 3,
    cmdGetCostCenters = 4,
    cmdSetPrintJobDetails = 5,
    cmdGetPrintJobList = 6,
    cmdGetCustomization = 7,
    cmdGetPrintJobPreview = 8,
    cmdSetUserDetails = 9,
    cmdDeletePrintJob = 10,
    cmdKeepAlive = 11,
    cmdGetCustomerInfo = 12,

    cmdSimplePopup = 1001,
    cmdPrintJobMessageAction = 1002,
    cmdPrintJobDetails = 1003,
    cmdCostCenterList = 1004,
    cmdPrintJobDetailsRequired = 1005,
    cmdPrintJobList = 1006,
    cmdCustomization = 1007,
    cmdPreview = 1008,
    cmdUserDetailsRequired = 1009,
    // 1010 is not part of this client's command set: it is ignored like any unknown code.
    cmdJobCode = 1011,
    cmdCustomerInfo = 1012,
};

// Bytes of one cost center record of command 1004.
inline constexpr std::int64_t CostCenterRecordSize = 34;

// One cost center of command 1004. On the wire a record of 34 bytes: the id in 4 bytes, then the
// short name in 15 UTF-16 code units. Unlike every other payload integer the id arrives
// little-endian; the short name is kept as it came, unread (the server decides how it is padded
// or terminated).
struct TKarvexClientCostcenter
{
    std::int32_t CostCenterID = 0;
    std::array<char16_t, 15> ShortName{};

    bool operator==(const TKarvexClientCostcenter&) const = default;
};
using TKarvexClientCostCenters = std::vector<TKarvexClientCostcenter>;

// Print job ids of command 1006, in wire order.
using TKarvexClientJobIDList = std::vector<std::int32_t>;

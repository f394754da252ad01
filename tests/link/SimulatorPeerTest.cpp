// The server interface against the server simulator running as a program of its own, as a
// workstation meets its server: a real login with the installation's key and greeting, and the
// answers the simulator's demo account gives by itself, decoded on the client's side.
//
// Run through with-simulator.sh, which starts the simulator and names it in the environment:
// KARVEX_SIM_PEER (HOST:PORT), KARVEX_SIM_PRE_SHARED_KEY (32 hexadecimal digits) and
// KARVEX_SIM_GREETING (16 hexadecimal digits). Without them every test fails.

#include "LinkTestSupport.h"
#include "WaitUntil.h"
#include "link/BusinessServerInterface.h"
#include "platform/TextConv.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;

namespace {

struct TSimulatorPeer
{
    std::u16string Host;
    std::uint16_t Port = 0;
    TAESDataBlock PreSharedKey{};
    TKarvexGreeting Greeting{};
};

template <std::size_t N>
bool ParseHex(std::string_view AText, std::array<std::uint8_t, N>& ABytes)
{
    if (AText.size() != 2 * N)
        return false;
    for (std::size_t i = 0; i < N; ++i) {
        const int high = HexDigitValue(static_cast<char16_t>(AText[2 * i]));
        const int low = HexDigitValue(static_cast<char16_t>(AText[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        ABytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

// The simulator the wrapper started, or why the environment does not name one.
std::optional<TSimulatorPeer> PeerFromEnvironment(std::string& AError)
{
    const char* address = std::getenv("KARVEX_SIM_PEER");
    const char* key = std::getenv("KARVEX_SIM_PRE_SHARED_KEY");
    const char* greeting = std::getenv("KARVEX_SIM_GREETING");
    if (address == nullptr || key == nullptr || greeting == nullptr) {
        AError = "KARVEX_SIM_PEER, KARVEX_SIM_PRE_SHARED_KEY and KARVEX_SIM_GREETING are not all "
                 "set: run this test through with-simulator.sh";
        return std::nullopt;
    }
    TSimulatorPeer peer;
    const std::string_view text(address);
    const auto colon = text.rfind(':');
    std::string_view host = text.substr(0, colon == std::string_view::npos ? 0 : colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string_view port = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), peer.Port);
    if (host.empty() || port.empty() || parsed.ec != std::errc() ||
        parsed.ptr != port.data() + port.size() || peer.Port == 0) {
        AError = "KARVEX_SIM_PEER is not HOST:PORT: \"" + std::string(text) + "\"";
        return std::nullopt;
    }
    peer.Host = Utf8ToUtf16(host);
    if (!ParseHex(key, peer.PreSharedKey) || !ParseHex(greeting, peer.Greeting)) {
        AError = "KARVEX_SIM_PRE_SHARED_KEY or KARVEX_SIM_GREETING is not hexadecimal digits of "
                 "the right length";
        return std::nullopt;
    }
    return peer;
}

// What the simulator's demo account holds (see its README): the customer, the cost centers and
// the held jobs, each charged to the default cost center 2.
const std::string DemoCustomerInfo = "customerinfo 4711|2|12.50 EUR|40.00 EUR|en";
const std::string DemoCostCenters = "costcenters 1:Sales 2:Marketing 3:Research";
const std::string DemoJobList = "joblist 7 8 9 10";

struct TDemoJob
{
    std::int32_t ID;
    std::string Details;
};

const std::vector<TDemoJob> DemoJobs = {
    {7, "details 7|2|C:\\Users\\demo\\Documents\\Quarterly report.docx|Floor 2 colour|Held|"
        "2026-12-14 09:12|0.20 EUR|3 x A4"},
    {8, "details 8|2|C:\\Users\\demo\\Documents\\Budget 2025.xlsx|Floor 2 mono|Held|"
        "2026-12-14 09:40|0.10 EUR|1 x A4"},
    {9, "details 9|2|C:\\Users\\demo\\Pictures\\Poster draft.pdf|Plotter|Held|2026-12-14 10:05|"
        "2.40 EUR|1 x A1"},
    {10, "details 10|2|C:\\Users\\demo\\Documents\\Travel expenses.pdf|Floor 1 colour|Held|"
         "2026-12-14 11:30|0.60 EUR|6 x A4"},
};

// The simulator draws every preview 170 x 240 pixels.
constexpr std::uint32_t PreviewWidth = 170;
constexpr std::uint32_t PreviewHeight = 240;

std::uint32_t Little32(const TBytes& ABytes, std::size_t AAt)
{
    return static_cast<std::uint32_t>(ABytes[AAt]) |
           static_cast<std::uint32_t>(ABytes[AAt + 1]) << 8 |
           static_cast<std::uint32_t>(ABytes[AAt + 2]) << 16 |
           static_cast<std::uint32_t>(ABytes[AAt + 3]) << 24;
}

std::uint32_t Big32(const TBytes& ABytes, std::size_t AAt)
{
    return static_cast<std::uint32_t>(ABytes[AAt]) << 24 |
           static_cast<std::uint32_t>(ABytes[AAt + 1]) << 16 |
           static_cast<std::uint32_t>(ABytes[AAt + 2]) << 8 |
           static_cast<std::uint32_t>(ABytes[AAt + 3]);
}

std::uint32_t Crc32(const TBytes& ABytes, std::size_t AFrom, std::size_t ATo)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = AFrom; i < ATo; ++i) {
        crc ^= ABytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A 24-bit bottom-up BMP of the preview's size, exactly as long as its header says, every row
// padded with zeros to four bytes.
::testing::AssertionResult IsWholeBmp(const TBytes& ABytes)
{
    constexpr std::size_t HeadersSize = 14 + 40;
    constexpr std::size_t RowSize = (std::size_t{PreviewWidth} * 3 + 3) / 4 * 4;
    if (ABytes.size() < HeadersSize || ABytes[0] != 'B' || ABytes[1] != 'M')
        return ::testing::AssertionFailure() << "no BMP header in " << ABytes.size() << " bytes";
    if (Little32(ABytes, 2) != ABytes.size())
        return ::testing::AssertionFailure() << "the header says " << Little32(ABytes, 2)
                                             << " bytes, " << ABytes.size() << " came";
    if (Little32(ABytes, 10) != HeadersSize || Little32(ABytes, 18) != PreviewWidth ||
        Little32(ABytes, 22) != PreviewHeight || ABytes[28] != 24 ||
        ABytes.size() != HeadersSize + RowSize * PreviewHeight)
        return ::testing::AssertionFailure() << "not a 24-bit picture of 170 x 240 pixels";
    for (std::size_t row = 0; row < PreviewHeight; ++row)
        for (std::size_t at = HeadersSize + row * RowSize + std::size_t{PreviewWidth} * 3;
             at < HeadersSize + (row + 1) * RowSize; ++at)
            if (ABytes[at] != 0)
                return ::testing::AssertionFailure() << "row " << row << " has padding bytes";
    return ::testing::AssertionSuccess();
}

// A PNG of the preview's size whose chunks follow each other up to IEND at the very end, each
// with a matching CRC: a byte lost, doubled or changed anywhere in the transfer breaks one.
::testing::AssertionResult IsWholePng(const TBytes& ABytes)
{
    const TBytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (ABytes.size() < signature.size() ||
        !std::equal(signature.begin(), signature.end(), ABytes.begin()))
        return ::testing::AssertionFailure() << "no PNG signature in " << ABytes.size() << " bytes";
    std::vector<std::string> chunks;
    std::size_t at = signature.size();
    while (at + 12 <= ABytes.size()) {
        const std::size_t length = Big32(ABytes, at);
        if (length > ABytes.size() - at - 12)
            return ::testing::AssertionFailure() << "a chunk at " << at << " runs past the end";
        const std::string type(ABytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               ABytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
        if (Crc32(ABytes, at + 4, at + 8 + length) != Big32(ABytes, at + 8 + length))
            return ::testing::AssertionFailure() << "the CRC of chunk " << type << " differs";
        if (type == "IHDR" && (length != 13 || Big32(ABytes, at + 8) != PreviewWidth ||
                               Big32(ABytes, at + 12) != PreviewHeight))
            return ::testing::AssertionFailure() << "not a picture of 170 x 240 pixels";
        chunks.push_back(type);
        at += 12 + length;
    }
    if (at != ABytes.size() || chunks.empty() || chunks.front() != "IHDR" ||
        chunks.back() != "IEND")
        return ::testing::AssertionFailure() << "the chunks do not end with IEND at the end";
    return ::testing::AssertionSuccess();
}

class SimulatorPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        const auto peer = PeerFromEnvironment(error);
        ASSERT_TRUE(peer) << error;
        FHost = U8(peer->Host);
        FAddress = FHost + ":" + std::to_string(peer->Port);

        // The product's waits and back-off; only the customer info is asked for at login, as
        // the tray does.
        TBusinessServerInterfaceOptions options;
        options.PreSharedKey = peer->PreSharedKey;
        options.Greeting = peer->Greeting;
        options.Port = peer->Port;
        options.AskCustomerInfo = true;
        FInterface = std::make_unique<TBusinessServerInterface>(options);
        FInterface->SetServerAddress(peer->Host);
        auto& bsi = *FInterface;
        bsi.OnConnectionEstablished = [this] { FEvents.Add("established"); };
        bsi.OnConnectionRestored = [this] { FEvents.Add("restored"); };
        bsi.OnConnectionLost = [this] { FEvents.Add("lost"); };
        bsi.OnCustomerInfo = [this](std::int32_t AID, std::int32_t ADefaultCostCenterID,
                                    const std::u16string& APersonal, const std::u16string& ABudget,
                                    const std::u16string& ALanguage) {
            FEvents.Add("customerinfo " + std::to_string(AID) + "|" +
                        std::to_string(ADefaultCostCenterID) + "|" + U8(APersonal) + "|" +
                        U8(ABudget) + "|" + U8(ALanguage));
        };
        bsi.OnCostCenterList = [this](const TKarvexClientCostCenters& ACostCenters) {
            FEvents.Add(CostCentersEvent(ACostCenters));
        };
        bsi.OnPrintJobList = [this](const TKarvexClientJobIDList& AIDs) {
            FEvents.Add(JobListEvent(AIDs));
        };
        bsi.OnPrintJobDetails =
            [this](std::int32_t AID, std::int32_t ACostCenterID,
                   const std::u16string& ADocumentName, const std::u16string& APrinterName,
                   const std::u16string& AStatus, const std::u16string& ASubmitted,
                   const std::u16string& APrice, const std::u16string& APaperItems) {
                FEvents.Add("details " + std::to_string(AID) + "|" + std::to_string(ACostCenterID) +
                            "|" + U8(ADocumentName) + "|" + U8(APrinterName) + "|" + U8(AStatus) +
                            "|" + U8(ASubmitted) + "|" + U8(APrice) + "|" + U8(APaperItems));
            };
        bsi.OnPreview = [this](std::span<const std::uint8_t> APreview) {
            {
                std::lock_guard lock(FPreviewLock);
                FPreviews.emplace_back(APreview.begin(), APreview.end());
            }
            FEvents.Add("preview");
        };

        ASSERT_TRUE(FInterface->Connect());
        ASSERT_TRUE(WaitFor("established")) << "no login at the simulator on " << FAddress;
    }

    // A clean stop: the interface ends its threads and closes the connection, which stayed up
    // through the whole exchange.
    void TearDown() override
    {
        FInterface.reset();
        EXPECT_EQ(FEvents.Count("lost"), 0u) << "the simulator closed the connection";
        EXPECT_EQ(FEvents.Count("restored"), 0u);
    }

    bool WaitFor(const std::string& AEvent, std::size_t ACount = 1)
    {
        return WaitUntil([&] { return FEvents.Count(AEvent) >= ACount; });
    }
    // The events that start with APrefix, once ACount of them have come (or what came until the
    // wait ran out), in their order.
    std::vector<std::string> WaitForEvents(const std::string& APrefix, std::size_t ACount = 1)
    {
        std::vector<std::string> found;
        WaitUntil([&] {
            found.clear();
            for (auto& event : FEvents.Events())
                if (event.starts_with(APrefix))
                    found.push_back(std::move(event));
            return found.size() >= ACount;
        });
        return found;
    }

    TBytes Preview(std::size_t AIndex)
    {
        std::lock_guard lock(FPreviewLock);
        return FPreviews.at(AIndex);
    }

    TLogCapture FLog;
    std::string FHost;
    std::string FAddress;
    TEventRecorder FEvents;
    std::mutex FPreviewLock;
    std::vector<TBytes> FPreviews;
    std::unique_ptr<TBusinessServerInterface> FInterface;
};

} // namespace

TEST_F(SimulatorPeerTest, LogsInAndGetsTheCustomerInfoOfTheAccount)
{
    EXPECT_TRUE(FInterface->IsConnected());
    EXPECT_EQ(WaitForEvents("customerinfo "), std::vector{DemoCustomerInfo});
    EXPECT_EQ(FLog.LinesWith("Connection to BusinessServer").size(), 1u);
    EXPECT_EQ(
        FLog.LinesWith("Connection to BusinessServer " + FHost + " is successfully established.")
            .size(),
        1u);
}

TEST_F(SimulatorPeerTest, ListsTheHeldJobsWithTheirDetailsAndTheCostCenters)
{
    FInterface->GetPrintJobList();
    FInterface->GetCostCenters();
    for (const auto& job : DemoJobs)
        FInterface->GetPrintJobDetails(job.ID);

    EXPECT_EQ(WaitForEvents("joblist"), std::vector{DemoJobList});
    EXPECT_EQ(WaitForEvents("costcenters"), std::vector{DemoCostCenters});
    std::vector<std::string> details;
    details.reserve(DemoJobs.size());
    for (const auto& job : DemoJobs)
        details.push_back(job.Details);
    EXPECT_EQ(WaitForEvents("details ", DemoJobs.size()), details);
}

TEST_F(SimulatorPeerTest, PreviewsArriveWhole)
{
    // Job 7 is drawn as a BMP, job 8 as a PNG: about 120 kB each, far more than one read.
    FInterface->GetPrintJobPreview(7);
    FInterface->GetPrintJobPreview(8);
    ASSERT_TRUE(WaitFor("preview", 2));
    EXPECT_TRUE(IsWholeBmp(Preview(0)));
    EXPECT_TRUE(IsWholePng(Preview(1)));
}

// Changes the account (job 10 is gone afterwards): the last test of the program.
TEST_F(SimulatorPeerTest, ChargesAndDeletesJobsInTheAccount)
{
    FInterface->SetPrintJobDetails(9, 3);
    FInterface->GetPrintJobDetails(9);
    EXPECT_EQ(WaitForEvents("details "),
              std::vector<std::string>{"details 9|3|C:\\Users\\demo\\Pictures\\Poster draft.pdf|"
                                       "Plotter|Held|2026-12-14 10:05|2.40 EUR|1 x A1"});

    // The simulator answers in order and answers nothing for a job it does not hold: by the
    // time the list comes, the details of the deleted job would have come before it.
    FInterface->DeletePrintJob(10);
    FInterface->GetPrintJobDetails(10);
    FInterface->GetPrintJobList();
    EXPECT_EQ(WaitForEvents("joblist"), std::vector<std::string>{"joblist 7 8 9"});
    EXPECT_EQ(WaitForEvents("details ").size(), 1u);
}

/*
 * Drives TBusinessServerInterface against TKarvexTestPeer listening on loopback. The fixture
 * points the options at the peer, records every event as one text line, serves the login and
 * checks each packet's header, its payload bytes and their zero padding. The tests cover how
 * requests are encoded, queuing while disconnected, decoding of server commands and dropping
 * malformed ones with a log line, keep-alives driven by a clock that only the test moves,
 * reconnect logging, a full send queue, stopping in every state of the link, and answers sent
 * around sessions the server drops. The extra peers each run a thread that accepts in 50 ms slices
 * until a stop flag set in their destructor.
 */
#include "link/BusinessServerInterface.h"

#include "KarvexTestPeer.h"
#include "LinkTestKeys.h"
#include "LinkTestSupport.h"
#include "TestPayload.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;

namespace {

// A clock that stands still until the test moves it, and counts how often it was read, so a test
// knows when the keep-alive thread has looked at the moved time and run its handler.
class TCountingClock final : public TClock
{
public:
    // Every read is counted and announced, so AdvanceAndWaitForTurn can tell when the keep-alive
    // thread has looked at the clock again.
    TDateTime Now() const override
    {
        std::lock_guard lock(FLock);
        ++FReads;
        FRead.notify_all();
        return FNow;
    }
    // Moves the time on, which wakes the keep-alive thread, and waits until the clock has been
    // read twice more: the first read sees the new time, the second comes after the handler it
    // triggered has returned.
    bool AdvanceAndWaitForTurn(std::chrono::milliseconds ADelta)
    {
        std::uint64_t target = 0;
        {
            std::lock_guard lock(FLock);
            FNow = IncMilliSecond(FNow, ADelta.count());
            // The target is taken under the same lock as the time change, so reads made before the
            // move never count. With 10 reads so far, the wait ends at 12.
            target = FReads + 2;
        }
        NotifySet();
        std::unique_lock lock(FLock);
        // This is false if the keep-alive thread has not read the clock twice within 5 s, and
        // every caller asserts it.
        return FRead.wait_for(lock, 5s, [&] { return FReads >= target; });
    }

private:
    mutable std::mutex FLock;
    mutable std::condition_variable FRead;
    mutable std::uint64_t FReads = 0;
    // A fixed start time keeps the keep-alive decisions apart from the wall clock.
    TDateTime FNow = EncodeDateTime(2015, 6, 1, 9, 15, 1);
};

std::string Hex(std::span<const std::uint8_t> ABytes)
{
    std::string text;
    char digits[3];
    for (const auto byte : ABytes) {
        // The buffer holds two lowercase digits and the terminator: {1, 2, 3} gives "010203".
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// This matches the address Create sets, which the connection log lines name.
const std::string HostLine = "Connection to BusinessServer 127.0.0.1";

class ServerInterfaceTest : public ::testing::Test
{
protected:
    ServerInterfaceTest() { FClock = std::make_shared<TCountingClock>(); }

    TBusinessServerInterfaceOptions Options()
    {
        TBusinessServerInterfaceOptions options;
        options.PreSharedKey = PreSharedKey;
        options.Greeting = Greeting;
        options.Port = FPeer.Port();
        // A short connect timeout keeps a failed attempt from stalling the test.
        options.ConnectTimeout = 2s;
        // A long handshake wait: the client keeps its first attempt open until the peer serves it.
        options.ReceiveTimings = {5s, 100ms, 300ms, 20ms};
        options.QueuePopTimeout = 50ms;
        options.KeepAliveClock = FClock;
        // Every session counts as one that lived, so a loss reconnects at once and is logged;
        // the back-off has tests of its own.
        options.Reconnect.Backoff.StableSession = 0ms;
        options.Reconnect.Backoff.First = 100ms;
        options.Reconnect.Backoff.ReconnectWindow = 0ms;
        // QueuePopTimeout and the backoff values are short so that workers and reconnects react
        // within test time.
        return options;
    }
    // Creates the interface with every event recorded.
    void Create(const TBusinessServerInterfaceOptions& AOptions)
    {
        FInterface = std::make_unique<TBusinessServerInterface>(AOptions);
        // The address is set before any Connect, so the first attempt already goes to the peer.
        FInterface->SetServerAddress(u"127.0.0.1");
        auto& bsi = *FInterface;
        bsi.OnConnectionEstablished = [this] { FEvents.Add("established"); };
        bsi.OnConnectionRestored = [this] { FEvents.Add("restored"); };
        bsi.OnConnectionLost = [this] { FEvents.Add("lost"); };
        bsi.OnSimplePopup = [this](const std::u16string& AMessage) {
            FEvents.Add("popup " + U8(AMessage));
        };
        bsi.OnPrintJobMessageAction = [this](std::int32_t AID, const std::u16string& AMessage,
                                             std::uint8_t AType) {
            FEvents.Add("action " + std::to_string(AID) + " " + U8(AMessage) + " " +
                        std::to_string(AType));
        };
        bsi.OnPrintJobDetails =
            [this](std::int32_t AID, std::int32_t ACostCenterID,
                   const std::u16string& ADocumentName, const std::u16string& APrinterName,
                   const std::u16string& AStatus, const std::u16string& ASubmitted,
                   const std::u16string& APrice, const std::u16string& APaperItems) {
                FEvents.Add("details " + std::to_string(AID) + " " + std::to_string(ACostCenterID) +
                            " " + U8(ADocumentName) + " " + U8(APrinterName) + " " + U8(AStatus) +
                            " " + U8(ASubmitted) + " " + U8(APrice) + " " + U8(APaperItems));
            };
        // Cost center and job list events are turned into text by helpers, so the inbound cases
        // can compare plain strings.
        bsi.OnCostCenterList = [this](const TKarvexClientCostCenters& ACostCenters) {
            FEvents.Add(CostCentersEvent(ACostCenters));
        };
        bsi.OnPrintJobDetailsRequired = [this](std::int32_t AID) {
            FEvents.Add("detailsrequired " + std::to_string(AID));
        };
        bsi.OnPrintJobList = [this](const TKarvexClientJobIDList& AIDs) {
            FEvents.Add(JobListEvent(AIDs));
        };
        bsi.OnUserDetailsRequired = [this](std::int32_t AID, const std::u16string& ADocument) {
            FEvents.Add("userdetails " + std::to_string(AID) + " " + U8(ADocument));
        };
        bsi.OnJobCode = [this](std::int32_t AID, const std::u16string& ADocumentName,
                               const std::u16string& AJobCode, const std::u16string& APrice,
                               std::int32_t APages) {
            FEvents.Add("jobcode " + std::to_string(AID) + " " + U8(ADocumentName) + " " +
                        U8(AJobCode) + " " + U8(APrice) + " " + std::to_string(APages));
        };
        bsi.OnCustomization = [this](const std::u16string& ALinkText, const std::u16string& AURL,
                                     const std::u16string& ACustomText,
                                     std::span<const std::uint8_t> ALogo, bool AAlwaysShow,
                                     bool AShowBalance) {
            FEvents.Add("customization " + U8(ALinkText) + " " + U8(AURL) + " " + U8(ACustomText) +
                        " logo=" + Hex(ALogo) + (AAlwaysShow ? " true" : " false") +
                        (AShowBalance ? " true" : " false"));
        };
        bsi.OnPreview = [this](std::span<const std::uint8_t> APreview) {
            FEvents.Add("preview " + Hex(APreview));
        };
        bsi.OnCustomerInfo = [this](std::int32_t AID, std::int32_t ADefaultCostCenterID,
                                    const std::u16string& APersonal, const std::u16string& ABudget,
                                    const std::u16string& ALanguage) {
            FEvents.Add("customerinfo " + std::to_string(AID) + " " +
                        std::to_string(ADefaultCostCenterID) + " " + U8(APersonal) + " " +
                        U8(ABudget) + " " + U8(ALanguage));
        };
    }
    // Serves the login of the next connection; the interface then asks for the customization.
    void ServeSession(const TAESDataBlock& ASessionKey, const std::string& AEvent,
                      std::size_t ACount = 1)
    {
        // ACount lets a caller wait for the n-th occurrence, because the recorder keeps events
        // from earlier sessions and earlier interfaces.
        ASSERT_TRUE(FPeer.Accept());
        FPeer.ServeLogin(PreSharedKey, Greeting, ASessionKey);
        ASSERT_TRUE(FEvents.WaitFor(AEvent, ACount));
        // Each new session asks for the customization right after the login, so this is always the
        // first request the peer reads.
        ExpectPacket(cmdGetCustomization, 0, 0, {});
    }
    void StartSession()
    {
        Create(Options());
        ASSERT_TRUE(FInterface->Connect());
        ServeSession(FirstSessionKey, "established");
    }
    // The next packet the server gets: its header and the payload's Size bytes, the padding
    // behind them zero.
    void ExpectPacket(std::uint32_t ACommand, std::uint32_t ASize, std::uint32_t AHeaderSize,
                      const TBytes& APayload)
    {
        // The peer decrypts the packet under the session key it served, so a packet sent under
        // another key fails here.
        const TTestPeerPacket packet = FPeer.ReceivePacket();
        EXPECT_EQ(packet.Header,
                  (TKarvexClientPacketHeader{ClientPacketMagic, ACommand, ASize, AHeaderSize}));
        // The length is asserted before slicing, so begin() + ASize stays inside the payload,
        // which arrives in whole 16-byte blocks.
        ASSERT_EQ(packet.Payload.size(), PayloadBlockCount(ASize) * 16);
        EXPECT_EQ(TBytes(packet.Payload.begin(), packet.Payload.begin() + ASize), APayload)
            << "command " << ACommand;
        EXPECT_EQ(TBytes(packet.Payload.begin() + ASize, packet.Payload.end()),
                  TBytes(packet.Payload.size() - ASize, 0));
    }

    TKarvexTestPeer FPeer;
    std::shared_ptr<TCountingClock> FClock;
    TEventRecorder FEvents;
    std::unique_ptr<TBusinessServerInterface> FInterface;
};

// Request makes one call on the interface. Command, Size and HeaderSize are the header the peer
// must see, and Payload is the first Size bytes.
struct TOutboundCase
{
    const char* Name;
    std::function<void(TBusinessServerInterface&)> Request;
    std::uint32_t Command;
    std::uint32_t Size;
    std::uint32_t HeaderSize;
    TBytes Payload;
};

} // namespace

TEST_F(ServerInterfaceTest, EveryRequestGoesOutWithItsHeaderAndPayloadBytes)
{
    // SetUserDetails sends the id, the byte lengths of both texts (3 units give 6, 2 give 4), the
    // cancel flag and then the UTF-16LE texts: 16 + 10 = 26 bytes behind a 16-byte header. The
    // euro sign leaves as AC 20, low byte first. The preview id 0x01020304 leaves as 1, 2, 3, 4,
    // most significant byte first.
    const std::vector<TOutboundCase> cases = {
        {"user details 7, 3 and 2 code units",
         [](auto& ABsi) { ABsi.SetUserDetails(7, u"abc", u"xy", false); }, 9, 26, 16,
         TTestPayload()
             .Int(7)
             .Int(6)
             .Int(4)
             .Int(0)
             .Raw({'a', 0, 'b', 0, 'c', 0, 'x', 0, 'y', 0})
             .Bytes()},
        {"user details, both texts empty, cancelled",
         [](auto& ABsi) { ABsi.SetUserDetails(8, u"", u"", true); }, 9, 16, 16,
         TTestPayload().Int(8).Int(0).Int(0).Int(1).Bytes()},
        {"user details beyond Latin-1",
         [](auto& ABsi) { ABsi.SetUserDetails(1, u"\u20AC", u"", false); }, 9, 18, 16,
         TTestPayload().Int(1).Int(2).Int(0).Int(0).Raw({0xAC, 0x20}).Bytes()},
        {"message reaction", [](auto& ABsi) { ABsi.SendPrintJobMessageReaction(5, 4); }, 2, 8, 8,
         TTestPayload().Int(5).Int(4).Bytes()},
        {"print job details", [](auto& ABsi) { ABsi.GetPrintJobDetails(-3); }, 3, 4, 4,
         TTestPayload().Int(-3).Bytes()},
        {"cost centers", [](auto& ABsi) { ABsi.GetCostCenters(); }, 4, 0, 0, {}},
        {"set print job details", [](auto& ABsi) { ABsi.SetPrintJobDetails(9, 258); }, 5, 8, 8,
         TTestPayload().Int(9).Int(258).Bytes()},
        {"print job list", [](auto& ABsi) { ABsi.GetPrintJobList(); }, 6, 0, 0, {}},
        {"customization", [](auto& ABsi) { ABsi.GetCustomization(); }, 7, 0, 0, {}},
        {"preview", [](auto& ABsi) { ABsi.GetPrintJobPreview(0x01020304); }, 8, 4, 4,
         TBytes{1, 2, 3, 4}},
        {"delete", [](auto& ABsi) { ABsi.DeletePrintJob(10); }, 10, 4, 4,
         TTestPayload().Int(10).Bytes()},
        {"customer info", [](auto& ABsi) { ABsi.GetCustomerInfo(); }, 12, 0, 0, {}},
    };
    StartSession();
    // All cases share one session, and each packet is checked before the next request goes out, so
    // a packet out of place is traced to its case.
    for (const auto& request : cases) {
        SCOPED_TRACE(request.Name);
        request.Request(*FInterface);
        ExpectPacket(request.Command, request.Size, request.HeaderSize, request.Payload);
    }
}

TEST_F(ServerInterfaceTest, RequestsMadeWhileDisconnectedLeaveAfterTheHandshake)
{
    Create(Options());
    FInterface->GetCustomerInfo();
    FInterface->DeletePrintJob(4);
    // Both requests wait in the send queue, since there is no connection yet to write them to.
    EXPECT_EQ(FInterface->SendQueueCount(), 2u);
    ASSERT_TRUE(FInterface->Connect());
    ASSERT_TRUE(FPeer.Accept());
    FPeer.ServeLogin(PreSharedKey, Greeting, FirstSessionKey);
    // In queue order, under the new session's key, then the customization of the connection.
    ExpectPacket(cmdGetCustomerInfo, 0, 0, {});
    ExpectPacket(cmdDeletePrintJob, 4, 4, TTestPayload().Int(4).Bytes());
    ExpectPacket(cmdGetCustomization, 0, 0, {});
}

struct TInboundCase
{
    const char* Name;
    std::uint32_t Command;
    std::uint32_t HeaderSize;
    TBytes Payload;
    // Empty: the command raises no event.
    std::string Event;
};

TEST_F(ServerInterfaceTest, EveryServerCommandIsDecodedAndMalformedOnesAreDroppedWithOneLine)
{
    const std::vector<TInboundCase> cases = {
        {"1001", 1001, 4, TTestPayload().Int(10).Text(u"hello").Bytes(), "popup hello"},
        {"1001 odd length ignores the last byte", 1001, 4,
         TTestPayload().Int(5).Text(u"hi!").Bytes(), "popup hi"},
        {"1001 length beyond the data", 1001, 4, TTestPayload().Int(100).Text(u"hi").Bytes(), ""},
        {"1002 type 256 + 5", 1002, 12,
         TTestPayload().Int(12).Int(256 + 5).Int(8).Text(u"note").Bytes(), "action 12 note 5"},
        {"1002 length beyond the data", 1002, 12,
         TTestPayload().Int(12).Int(1).Int(40).Text(u"note").Bytes(), ""},
        {"1003", 1003, 32,
         TTestPayload()
             .Int(3)
             .Int(4)
             .Int(2)
             .Int(2)
             .Int(2)
             .Int(2)
             .Int(4)
             .Int(4)
             .Text(u"dpstprpa")
             .Bytes(),
         "details 3 4 d p s t pr pa"},
        {"1003 fixed part cut short", 1003, 32, TTestPayload().Int(3).Int(4).Bytes(), ""},
        {"1004 count 0", 1004, 4, TTestPayload().Int(0).Bytes(), "costcenters"},
        {"1004 records little-endian", 1004, 4,
         TTestPayload().Int(2).Record(5, u"Sales").Record(256, u"R&D").Bytes(),
         "costcenters 5:Sales 256:R&D"},
        {"1004 count beyond the records", 1004, 4, TTestPayload().Int(1000).Record(5, u"A").Bytes(),
         ""},
        {"1004 negative count", 1004, 4, TTestPayload().Int(-1).Record(5, u"A").Bytes(), ""},
        {"1005", 1005, 4, TTestPayload().Int(77).Bytes(), "detailsrequired 77"},
        {"1005 empty payload", 1005, 4, {}, ""},
        {"1006 ids big-endian in wire order", 1006, 4,
         TTestPayload().Int(3).Int(1).Int(0x01020304).Int(-1).Bytes(), "joblist 1 16909060 -1"},
        {"1006 count beyond the ids", 1006, 4, TTestPayload().Int(5).Int(1).Int(2).Bytes(), ""},
        {"1007 flags 0 and 2", 1007, 24,
         TTestPayload()
             .Int(8)
             .Int(18)
             .Int(3)
             .Int(4)
             .Int(0)
             .Int(2)
             .Text(u"Homehttps://x")
             .Raw({1, 2, 3})
             .Text(u"Hi")
             .Bytes(),
         "customization Home https://x Hi logo=010203 false true"},
        {"1007 empty logo", 1007, 24,
         TTestPayload().Int(2).Int(2).Int(0).Int(2).Int(1).Int(0).Text(u"abc").Bytes(),
         "customization a b c logo= true false"},
        {"1007 logo beyond the data", 1007, 24,
         TTestPayload().Int(0).Int(0).Int(1 << 30).Int(0).Int(0).Int(0).Raw({1, 2}).Bytes(), ""},
        {"1008", 1008, 4, TTestPayload().Int(4).Raw({0xDE, 0xAD, 0xBE, 0xEF}).Bytes(),
         "preview deadbeef"},
        {"1008 negative count", 1008, 4, TTestPayload().Int(-4).Raw({1, 2, 3, 4}).Bytes(), ""},
        {"1009 name from offset 8 whatever HeaderSize says", 1009, 14,
         TTestPayload().Int(9).Int(6).Text(u"docXYZ").Bytes(), "userdetails 9 doc"},
        {"1009 length beyond the data", 1009, 8,
         TTestPayload().Int(9).Int(200).Text(u"doc").Bytes(), ""},
        {"1011 texts at 20, 40 and 52", 1011, 20,
         TTestPayload()
             .Int(7)
             .Int(20)
             .Int(12)
             .Int(3)
             .Int(8)
             .Text(u"Report.pdf")
             .Text(u"A1B2C3")
             .Text(u"1,25")
             .Bytes(),
         "jobcode 7 Report.pdf A1B2C3 1,25 3"},
        {"1011 document name beyond the data", 1011, 20,
         TTestPayload().Int(7).Int(100).Int(12).Int(3).Int(8).Text(u"Report.pdf").Bytes(), ""},
        {"1011 HeaderSize beyond the data", 1011, 4000,
         TTestPayload().Int(7).Int(0).Int(0).Int(3).Int(0).Bytes(), ""},
        {"1012", 1012, 20,
         TTestPayload().Int(5).Int(10).Int(8).Int(4).Int(6).Text(u"12.503.00de").Bytes(),
         "customerinfo 5 6 12.50 3.00 de"},
        {"1012 negative length", 1012, 20,
         TTestPayload().Int(5).Int(0).Int(0).Int(-2).Int(6).Text(u"de").Bytes(), ""},
        {"1010 is not in the command set", 1010, 4, TTestPayload().Int(1).Bytes(), ""},
        {"an unknown code", 4242, 0, {}, ""},
    };
    StartSession();
    TLogCapture log;
    std::vector<std::string> expected;
    std::vector<std::string> expectedDrops;
    for (const auto& command : cases) {
        // Only cases without an event expect a drop line, except 1010 and 4242, which leave
        // neither an event nor a log line.
        FPeer.SendCommand(command.Command, command.HeaderSize, command.Payload);
        if (!command.Event.empty())
            expected.push_back(command.Event);
        else if (command.Command != 1010 && command.Command != 4242)
            expectedDrops.push_back("CMD: (" + std::to_string(command.Command) + ")");
    }
    // Commands are handled in arrival order: once the last one is through, all are.
    FPeer.SendCommand(1005, 4, TTestPayload().Int(999).Bytes());
    ASSERT_TRUE(FEvents.WaitFor("detailsrequired 999"));
    expected.emplace_back("detailsrequired 999");

    auto events = FEvents.Events();
    // The first recorded event is the session's own "established", which is no part of the cases.
    events.erase(events.begin()); // established
    EXPECT_EQ(events, expected);

    const auto lines = log.Lines();
    // Exactly one line per malformed command, in the order sent, each ending with that command's
    // code.
    ASSERT_EQ(lines.size(), expectedDrops.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find("ERR 00002| TBusinessServerInterface --> Malformed command "
                                "dropped"),
                  std::string::npos)
            << lines[i];
        EXPECT_TRUE(lines[i].ends_with(expectedDrops[i])) << lines[i];
    }
}

TEST_F(ServerInterfaceTest, AFailingHandlerCostsOnlyItsOwnCommandAndIsNoMalformedCommand)
{
    Create(Options());
    // A range error of the handler's own is the handler's failure, not a malformed payload.
    FInterface->OnJobCode = [](std::int32_t, const std::u16string&, const std::u16string&,
                               const std::u16string&,
                               std::int32_t) { throw EPayloadRangeError("handler failed"); };
    ASSERT_TRUE(FInterface->Connect());
    ServeSession(FirstSessionKey, "established");
    TLogCapture log;
    // Zero lengths over a 20-byte fixed part decode cleanly, so the only failure is the handler's
    // throw.
    FPeer.SendCommand(1011, 20, TTestPayload().Int(1).Int(0).Int(0).Int(0).Int(0).Bytes());
    // This command still reaching its handler shows that the consumer thread survived the throw.
    FPeer.SendCommand(1005, 4, TTestPayload().Int(2).Bytes());
    ASSERT_TRUE(FEvents.WaitFor("detailsrequired 2"));
    const auto lines = log.Lines();
    // The handler's exception is logged once by the consumer thread, and no "Malformed command
    // dropped" line follows it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        "ERR 00002| TKarvexClientCommandConsumerThread.Execute --> Exception: handler failed"))
        << lines[0];
}

TEST_F(ServerInterfaceTest, ALongPrintJobListReachesItsEventCutWithOneErrorLine)
{
    Create(Options());
    std::size_t received = 0;
    std::int32_t last = 0;
    FInterface->OnPrintJobList = [&](const TKarvexClientJobIDList& AIDs) {
        received = AIDs.size();
        last = AIDs.empty() ? 0 : AIDs.back();
    };
    ASSERT_TRUE(FInterface->Connect());
    ServeSession(FirstSessionKey, "established");
    TLogCapture log;
    TTestPayload list;
    // The expected log line names 100003 and 100000, so the test holds only while
    // MaxPrintJobListLength is 100000.
    const auto count = static_cast<std::int32_t>(MaxPrintJobListLength + 3);
    list.Int(count);
    for (std::int32_t id = 1; id <= count; ++id)
        list.Int(id);
    FPeer.SendCommand(1006, 4, list.Bytes());
    // Commands are handled in arrival order.
    FPeer.SendCommand(1005, 4, TTestPayload().Int(2).Bytes());
    ASSERT_TRUE(FEvents.WaitFor("detailsrequired 2"));
    // The cut keeps the first ids in wire order: ids count up from 1, so the last one kept equals
    // the limit.
    EXPECT_EQ(received, MaxPrintJobListLength);
    EXPECT_EQ(last, static_cast<std::int32_t>(MaxPrintJobListLength));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with("ERR 00002| TBusinessServerInterface --> Print job list cut from "
                           "100003 to 100000 ids. CMD: (1006)"))
        << lines[0];
}

TEST_F(ServerInterfaceTest, KeepAliveIsQueuedOnlyWhileConnected)
{
    Create(Options());
    ASSERT_TRUE(FInterface->Connect());
    // Not connected yet: the tick passes without a command.
    ASSERT_TRUE(FClock->AdvanceAndWaitForTurn(31s));
    EXPECT_FALSE(FInterface->IsConnected());
    EXPECT_EQ(FInterface->SendQueueCount(), 0u);

    ServeSession(FirstSessionKey, "established");
    EXPECT_TRUE(FInterface->IsConnected());
    ASSERT_TRUE(FClock->AdvanceAndWaitForTurn(31s));
    // 31 s past the last keep-alive is more than thirty, so one is queued and written.
    ExpectPacket(cmdKeepAlive, 0, 0, {});
    // Thirty whole seconds are not more than thirty. The turn has run its handler, so a
    // keep-alive queued there would reach the server before this request.
    ASSERT_TRUE(FClock->AdvanceAndWaitForTurn(30s));
    FInterface->GetCostCenters();
    ExpectPacket(cmdGetCostCenters, 0, 0, {});
    ASSERT_TRUE(FClock->AdvanceAndWaitForTurn(1s));
    // The cost center request one clock second earlier did not put the keep-alive off: 31 s have
    // passed since the last keep-alive.
    ExpectPacket(cmdKeepAlive, 0, 0, {});

    FPeer.CloseConnection();
    ASSERT_TRUE(FEvents.WaitFor("lost"));
    EXPECT_FALSE(FInterface->IsConnected());
    // After the loss a due tick queues nothing, so no stale keep-alive waits for the next session.
    ASSERT_TRUE(FClock->AdvanceAndWaitForTurn(31s));
    EXPECT_EQ(FInterface->SendQueueCount(), 0u);
    // The first packet of the restored session is its customization request, no keep-alive.
    ServeSession(SecondSessionKey, "restored");
}

TEST_F(ServerInterfaceTest, EstablishedLostAndRestoredAreLoggedAndEachSessionAsksForCustomization)
{
    TLogCapture log;
    StartSession();
    FPeer.CloseConnection();
    ASSERT_TRUE(FEvents.WaitFor("lost"));
    ServeSession(SecondSessionKey, "restored");
    // The restored session speaks under its own key.
    FInterface->GetCostCenters();
    ExpectPacket(cmdGetCostCenters, 0, 0, {});

    // Each connection change raises exactly one event, in this order.
    EXPECT_EQ(FEvents.Events(), (std::vector<std::string>{"established", "lost", "restored"}));
    const auto lines = log.LinesWith("Connection to BusinessServer");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("| " + HostLine + " is successfully established.")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("| " + HostLine + " is lost, trying to reconnect.")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("| " + HostLine + " is successfully restored.")) << lines[2];
    for (const auto& line : lines)
        EXPECT_NE(line.find("|MSG"), std::string::npos) << line;
}

TEST_F(ServerInterfaceTest, WithAskCustomerInfoEverySessionAsksForItRightBehindTheCustomization)
{
    std::size_t round = 0;
    // round counts the sessions of each kind so far, because FEvents is shared by both interfaces
    // of the loop.
    for (const bool ask : {false, true}) {
        SCOPED_TRACE(ask ? "asks" : "does not ask");
        ++round;
        auto options = Options();
        options.AskCustomerInfo = ask;
        Create(options);
        ASSERT_TRUE(FInterface->Connect());
        for (const auto& [sessionKey, event] :
             {std::pair{FirstSessionKey, "established"}, std::pair{SecondSessionKey, "restored"}}) {
            // The customer info request comes only after the customization that ServeSession has
            // already checked.
            ServeSession(sessionKey, event, round);
            if (ask)
                ExpectPacket(cmdGetCustomerInfo, 0, 0, {});
            // Nothing else came behind them: the next packet is the one asked for now.
            FInterface->DeletePrintJob(3);
            ExpectPacket(cmdDeletePrintJob, 4, 4, TTestPayload().Int(3).Bytes());
            if (std::string(event) == "established") {
                FPeer.CloseConnection();
                ASSERT_TRUE(FEvents.WaitFor("lost", round));
            }
        }
        // The interface is destroyed before the next round, so the peer's one listener serves the
        // new interface alone.
        FInterface.reset();
    }
}

TEST_F(ServerInterfaceTest, AFullSendQueueTakesFiveAttemptsThenDropsWithOneCode7Line)
{
    auto options = Options();
    // A depth of 1 with the link never started means the one queued request is never popped.
    options.SendQueueDepth = 1;
    options.QueuePushTimeout = 40ms;
    Create(options);
    TLogCapture log;
    FInterface->GetCostCenters();
    ASSERT_EQ(FInterface->SendQueueCount(), 1u);

    // Nothing pops (the link is not started), so every attempt is refused.
    ASSERT_EQ(FInterface->SendQueueRefusedPushes(), 0u);
    FInterface->SetUserDetails(3, u"tag", u"secret-pw", false);
    // Five pushes of up to 40 ms each are tried and refused before the request is dropped.
    EXPECT_EQ(FInterface->SendQueueRefusedPushes(), 5u) << "five attempts, no sixth";
    EXPECT_EQ(FInterface->SendQueueCount(), 1u);

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The line ends with the command code, so no field of the request, the password included,
    // follows it.
    EXPECT_TRUE(lines[0].ends_with(
        "ERR 00007| TBusinessServerInterface --> The send queue is full. CMD: (9)"))
        << lines[0];
}

TEST_F(ServerInterfaceTest, WithoutAPreSharedKeyNothingIsStarted)
{
    auto options = Options();
    options.PreSharedKey.reset();
    Create(options);
    EXPECT_FALSE(FInterface->HasPreSharedKey());
    EXPECT_FALSE(FInterface->Connect());
    // Within 300 ms not even a connection attempt reaches the peer.
    EXPECT_FALSE(FPeer.Accept(300ms));
    EXPECT_FALSE(FInterface->IsConnected());
}

TEST_F(ServerInterfaceTest, ANewServerAddressLeavesTheLiveConnectionUp)
{
    StartSession();
    TLogCapture log;
    FInterface->SetServerAddress(u"printserver.invalid");
    // The new address is stored at once, while the live session stays up and keeps carrying
    // requests.
    EXPECT_EQ(FInterface->ServerAddress(), u"printserver.invalid");
    FInterface->GetPrintJobList();
    ExpectPacket(cmdGetPrintJobList, 0, 0, {});
    EXPECT_TRUE(FInterface->IsConnected());

    FPeer.CloseConnection();
    ASSERT_TRUE(FEvents.WaitFor("lost"));
    const auto lines = log.LinesWith("is lost");
    ASSERT_EQ(lines.size(), 1u);
    // The loss line already names the new host, although the lost session was with 127.0.0.1.
    EXPECT_TRUE(
        lines[0].ends_with("Connection to BusinessServer printserver.invalid is lost, trying to "
                           "reconnect."));
    // The next attempts go to the new host, which does not resolve: nothing reaches the peer.
    EXPECT_FALSE(FPeer.Accept(300ms));
}

TEST_F(ServerInterfaceTest, DisplayedTextsAreCutAtDecodeKeepingTheFileNameOfALongPath)
{
    std::vector<std::size_t> lengths;
    std::u16string documentName;
    std::u16string jobCode;
    Create(Options());
    FInterface->OnJobCode = [&](std::int32_t, const std::u16string& ADocumentName,
                                const std::u16string& AJobCode, const std::u16string& APrice,
                                std::int32_t) {
        documentName = ADocumentName;
        jobCode = AJobCode;
        lengths = {ADocumentName.size(), AJobCode.size(), APrice.size()};
        FEvents.Add("jobcode");
    };
    FInterface->OnCustomization = [&](const std::u16string& ALinkText, const std::u16string& AURL,
                                      const std::u16string& ACustomText,
                                      std::span<const std::uint8_t> ALogo, bool, bool) {
        lengths = {ALinkText.size(), AURL.size(), ACustomText.size(), ALogo.size()};
        FEvents.Add("customization");
    };
    ASSERT_TRUE(FInterface->Connect());
    ServeSession(FirstSessionKey, "established");

    const std::u16string fileName = u"report.pdf";
    // The path is 414 units long, so it must be cut; the cut keeps its end.
    const std::u16string path = u"C:\\" + std::u16string(400, u'd') + u"\\" + fileName;
    // A print code of 299 units and a surrogate pair (U+1F600) on units 256 and 257.
    const std::u16string code = std::u16string(255, u'7') + u"\xD83D\xDE00" + u"77";
    const std::u16string price(300, u'9');
    FPeer.SendCommand(1011, 20,
                      TTestPayload()
                          .Int(5)
                          .Int(static_cast<std::int32_t>(path.size() * 2))
                          .Int(static_cast<std::int32_t>(code.size() * 2))
                          .Int(1)
                          .Int(static_cast<std::int32_t>(price.size() * 2))
                          .Text(path)
                          .Text(code)
                          .Text(price)
                          .Bytes());
    ASSERT_TRUE(FEvents.WaitFor("jobcode"));
    // Names and prices of 414 and 300 units keep 256. The code's high surrogate sits at index 255,
    // inside the 256 kept, and is dropped with its partner, leaving 255 units.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{256, 255, 256}))
        << "names, codes and prices keep 256 units; a pair across the cut goes whole";
    EXPECT_TRUE(documentName.ends_with(u"\\" + fileName)) << "the file name the window shows";
    EXPECT_EQ(jobCode, std::u16string(255, u'7'));

    const std::u16string custom(5000, u'c');
    const std::u16string url = u"https://example.org/" + std::u16string(3000, u'u');
    const std::u16string linkText(100, u'l');
    FPeer.SendCommand(1007, 24,
                      TTestPayload()
                          .Int(static_cast<std::int32_t>(linkText.size() * 2))
                          .Int(static_cast<std::int32_t>(url.size() * 2))
                          .Int(3)
                          .Int(static_cast<std::int32_t>(custom.size() * 2))
                          .Int(0)
                          .Int(0)
                          .Text(linkText)
                          .Text(url)
                          .Raw({1, 2, 3})
                          .Text(custom)
                          .Bytes());
    ASSERT_TRUE(FEvents.WaitFor("customization"));
    // The URL of 3020 units keeps 2048 and the custom text of 5000 keeps 4096, so the limits
    // differ per field. The logo behind the cut URL is still read from its place.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{100, 2048, 4096, 3}))
        << "a short text stays whole, the fields behind a cut one are read from their places";
}

namespace {

// A peer that accepts a connection and then says nothing: the client waits for its key block.
class TSilentPeer
{
public:
    TSilentPeer()
    {
        // Accept waits at most 50 ms, so the destructor's stop flag is seen within about one
        // slice.
        FThread = std::thread([this] {
            while (!FStop)
                FPeer.Accept(50ms);
        });
    }
    ~TSilentPeer()
    {
        // The thread is joined before the members it uses are destroyed, because the destructor
        // body runs first.
        FStop = true;
        FThread.join();
    }
    std::uint16_t Port() const { return FPeer.Port(); }

private:
    TKarvexTestPeer FPeer;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Accepts and closes at once, as fast as the client comes back.
class TSlammingPeer
{
public:
    TSlammingPeer()
    {
        FThread = std::thread([this] {
            while (!FStop)
                if (FPeer.Accept(50ms)) {
                    // The count lets a test wait until a given number of client attempts have come
                    // and been closed.
                    ++FAccepted;
                    FPeer.CloseConnection();
                }
        });
    }
    ~TSlammingPeer()
    {
        FStop = true;
        FThread.join();
    }
    std::uint16_t Port() const { return FPeer.Port(); }
    int Accepted() const { return FAccepted; }

private:
    TKarvexTestPeer FPeer;
    std::atomic<bool> FStop{false};
    std::atomic<int> FAccepted{0};
    std::thread FThread;
};

} // namespace

// The product's own waits (5 s connect, 10 s handshake, 2 s pops, a back-off of seconds): the
// stop must not sit any of them out.
TEST(ServerInterfaceStopTest, StoppingReturnsAtOnceInEveryStateOfTheLink)
{
    THangingListener hanging;
    // Only a filled backlog can make a loopback connect hang; without it that case is not run.
    const bool canHang = hanging.FillBacklog();
    TSilentPeer silent;
    TSlammingPeer slamming;
    TKarvexTestPeer refusing;
    // With the listener stopped, every connect is refused and the client goes from failure to
    // back-off wait.
    refusing.StopListening();

    struct Case
    {
        const char* Name;
        std::uint16_t Port;
        // A storm is ready to stop in once the peer saw many attempts; the other states are
        // reached within a few hundred milliseconds of the start.
        bool Storm;
    };
    std::vector<Case> cases = {{"waiting for the key block", silent.Port(), false},
                               {"in a back-off wait", refusing.Port(), false},
                               {"in a reconnect storm", slamming.Port(), true}};
    // The hanging case is put first, so it runs while the backlog is still full.
    if (canHang)
        cases.insert(cases.begin(),
                     {"connecting to a host that does not answer", hanging.Port(), false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBusinessServerInterfaceOptions options;
        options.PreSharedKey = PreSharedKey;
        options.Greeting = Greeting;
        options.Port = c.Port;
        if (c.Storm) {
            // No back-off at all: the storm the back-off prevents.
            options.Reconnect.Backoff.First = 0ms;
            options.Reconnect.Backoff.Longest = 0ms;
            options.Reconnect.Backoff.ReconnectWindow = 0ms;
        }
        auto bsi = std::make_unique<TBusinessServerInterface>(options);
        bsi->SetServerAddress(u"127.0.0.1");
        // The baseline is taken before Connect, so the wait counts only the attempts of this
        // interface.
        const int accepted = slamming.Accepted();
        ASSERT_TRUE(bsi->Connect());
        if (c.Storm)
            ASSERT_TRUE(WaitForCondition([&] { return slamming.Accepted() >= accepted + 20; }));
        else
            std::this_thread::sleep_for(300ms);
        const auto start = std::chrono::steady_clock::now();
        // Destroying the interface is the stop being timed; it must return in under 1 s in every
        // state.
        bsi.reset();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_LT(took, 1s);
        std::cout << "stop " << c.Name << ": " << took.count() << " ms" << std::endl;
    }
    // The skip comes after the loop, so the other states have been tested and a missing hang still
    // shows as a skip.
    if (!canHang)
        GTEST_SKIP() << "this network stack never lets a loopback connect hang";
}

namespace {

// Serves session after session, records every answer (command 9) by its print job id, and drops
// the session when the test says so. Before it closes it reads what has arrived, so the only
// answer it can miss is one written in the moment between that read and the close.
class TDroppingPeer
{
public:
    TDroppingPeer()
    {
        FThread = std::thread([this] { Serve(); });
    }
    ~TDroppingPeer()
    {
        FStop = true;
        FThread.join();
    }
    std::uint16_t Port() const { return FPeer.Port(); }
    int Sessions() const { return FSessions; }
    int Drops() const { return FDrops; }
    void DropIn(std::chrono::milliseconds AWait)
    {
        std::lock_guard lock(FLock);
        FDropAt = std::chrono::steady_clock::now() + AWait;
    }
    std::vector<std::int32_t> Answers() const
    {
        std::lock_guard lock(FLock);
        return FAnswers;
    }

private:
    void Serve()
    {
        while (!FStop) {
            if (!FPeer.Accept(50ms))
                continue;
            try {
                FPeer.ServeLogin(PreSharedKey, Greeting, FirstSessionKey);
                ++FSessions;
                // Packets are read in 1 ms polls until DropIn's deadline passes or the peer is
                // stopped.
                while (!FStop && !DropDue())
                    if (FPeer.Readable(1ms))
                        Take(FPeer.ReceivePacket(1s));
                // Anything that has already arrived is read before the close, so only a write
                // racing the close can be missed.
                while (FPeer.Readable(0ms))
                    Take(FPeer.ReceivePacket(1s));
            } catch (const ETestPeerError&) {
                // The client closed first; the next connection follows.
            }
            FPeer.CloseConnection();
            // Drops counts every closed session, including those the client closed first.
            ++FDrops;
        }
    }
    bool DropDue()
    {
        std::lock_guard lock(FLock);
        // The deadline is cleared once it fires, so each DropIn causes exactly one drop.
        if (!FDropAt || std::chrono::steady_clock::now() < *FDropAt)
            return false;
        FDropAt.reset();
        return true;
    }
    void Take(const TTestPeerPacket& APacket)
    {
        // Only answers are recorded, keyed by their first payload integer, which is the print job
        // id.
        if (APacket.Header.Command != cmdSetUserDetails)
            return;
        std::lock_guard lock(FLock);
        FAnswers.push_back(ReadPayloadInteger(APacket.Payload, 0));
    }

    TKarvexTestPeer FPeer;
    std::atomic<bool> FStop{false};
    std::atomic<int> FSessions{0};
    std::atomic<int> FDrops{0};
    mutable std::mutex FLock;
    // FDropAt and FAnswers are shared with the test thread and guarded by FLock; the counters are
    // atomic instead.
    std::optional<std::chrono::steady_clock::time_point> FDropAt;
    std::vector<std::int32_t> FAnswers;
    std::thread FThread;
};

} // namespace

// Answers to credential requests queued at random moments around sessions that the server drops:
// half of them shortly before the drop, half right after it, while the client has not yet noticed
// the loss. None may be lost for want of a connection, none may arrive twice.
TEST_F(ServerInterfaceTest, AnswersAroundDroppedSessionsArriveOnceAndNoneIsLostUnwritten)
{
    constexpr int rounds = 60;
    TDroppingPeer peer;
    auto options = Options();
    options.Port = peer.Port();
    TLogCapture log;
    Create(options);
    ASSERT_TRUE(FInterface->Connect());
    // A fixed seed makes the random waits the same on every run.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> beforeDrop(0, 300);
    std::uniform_int_distribution<int> afterDrop(0, 3);
    for (int round = 1; round <= rounds; ++round) {
        // Each round starts only once its session is up, so the round-th session is the live one.
        ASSERT_TRUE(WaitForCondition([&] { return peer.Sessions() >= round; })) << round;
        // Even rounds queue the answer and drop 0 to 300 ms later, so the answer may go out before
        // the drop or race it. Odd rounds drop first and queue the answer 0 to 3 ms after the
        // close, before the client has seen the loss.
        if (round % 2 == 0) {
            FInterface->SetUserDetails(round, u"4711", u"secret", false);
            peer.DropIn(std::chrono::milliseconds(beforeDrop(random)));
        } else {
            peer.DropIn(0ms);
            ASSERT_TRUE(WaitForCondition([&] { return peer.Drops() >= round; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(afterDrop(random)));
            FInterface->SetUserDetails(round, u"4711", u"secret", false);
        }
        // Every round ends with its drop, so round n + 1 waits for a new session.
        ASSERT_TRUE(WaitForCondition([&] { return peer.Drops() >= round; })) << round;
    }
    // The last answers go out in the session after the last drop.
    WaitForCondition([&] { return peer.Answers().size() >= rounds; }, 3s);
    auto answers = peer.Answers();
    FInterface.reset();

    std::sort(answers.begin(), answers.end());
    // After sorting, a repeated id would sit next to its copy.
    EXPECT_EQ(std::adjacent_find(answers.begin(), answers.end()), answers.end())
        << "an answer arrived twice";
    answers.erase(std::unique(answers.begin(), answers.end()), answers.end());
    // At most one answer may be lost, the one written between the peer's last read and its close.
    EXPECT_GE(answers.size(), static_cast<std::size_t>(rounds - 1))
        << "more than one answer lost in flight";
    // No "Not connected" line shows that no answer was refused for want of a connection.
    EXPECT_TRUE(log.LinesWith("Not connected").empty());
    std::cout << "answers sent " << rounds << ", arrived " << answers.size() << std::endl;
}

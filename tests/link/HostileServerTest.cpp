// Fault injection over real loopback sockets: a hostile server breaks the protocol in one way per
// case, against the whole server interface with its four threads. After each case the client has
// logged exactly the lines it promises, a credential answer given while the connection was down
// goes out after the reconnect, and the next good print code reaches its handler. Under
// AddressSanitizer the same run shows that nothing was read out of bounds or leaked.

#include "KarvexHostilePeer.h"
#include "LinkTestSupport.h"
#include "TestPayload.h"
#include "WaitUntil.h"
#include "link/BusinessServerInterface.h"
#include "link/KarvexClientReceiveThread.h"
#include "link/KarvexCommandQueue.h"
#include "platform/TcpClient.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string_view>
#include <thread>

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;

namespace {

const TAESDataBlock PreSharedKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const TAESDataBlock SessionKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const TKarvexGreeting Greeting = {'h', 'o', 's', 't', 'i', 'l', 'e', '!'};
// Waits that only bound a failing test; a passing one goes on as soon as the event is there.
constexpr auto Patience = 20s;

std::int32_t ByteLength(const std::u16string& AText)
{
    return static_cast<std::int32_t>(AText.size() * 2);
}

TBytes JobCodePayload(std::int32_t APrintJobID, const std::u16string& AJobCode)
{
    const std::u16string document = u"Report.pdf";
    const std::u16string price = u"1,25";
    return TTestPayload()
        .Int(APrintJobID)
        .Int(ByteLength(document))
        .Int(ByteLength(AJobCode))
        .Int(3)
        .Int(ByteLength(price))
        .Text(document)
        .Text(AJobCode)
        .Text(price)
        .Bytes();
}

TBytes UserDetailsRequiredPayload(std::int32_t APrintJobID, const std::u16string& ADocument)
{
    return TTestPayload().Int(APrintJobID).Int(ByteLength(ADocument)).Text(ADocument).Bytes();
}

// The credential answer the tests give while the connection is down.
constexpr std::int32_t AnswerJobID = 77;
const std::u16string AnswerTagData = u"tag";
const std::u16string AnswerPassword = u"pw";

TBytes AnswerPayload()
{
    return TTestPayload()
        .Int(AnswerJobID)
        .Int(ByteLength(AnswerTagData))
        .Int(ByteLength(AnswerPassword))
        .Int(0)
        .Text(AnswerTagData)
        .Text(AnswerPassword)
        .Bytes();
}

// Holds a handler until the test opens it.
class TGate
{
public:
    void Close()
    {
        std::lock_guard lock(FLock);
        FOpen = false;
    }
    void Open()
    {
        {
            std::lock_guard lock(FLock);
            FOpen = true;
        }
        FChanged.notify_all();
    }
    void Pass()
    {
        std::unique_lock lock(FLock);
        FChanged.wait_for(lock, Patience * TestWaitScale(), [this] { return FOpen; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FOpen = true;
};

// An error line the case must log ACount times: the level column with the code, then the text.
struct TExpectedLine
{
    std::string Text;
    std::size_t Count = 1;
};

class HostileServerTest;

struct THostileCase
{
    const char* Name;
    // What the server does to the live session.
    std::function<void(HostileServerTest&)> Inflict;
    // Whether that costs the session: then the test answers a credential request while the
    // connection is down and lets the client reconnect.
    bool LosesSession;
    // What the server does to the client's next connection attempts before it serves one.
    std::function<void(HostileServerTest&)> DuringReconnect;
    // Checks once the session is back, before the next good print code.
    std::function<void(HostileServerTest&)> AfterReconnect;
    std::vector<TExpectedLine> ErrorLines;
    std::chrono::milliseconds QueuePushTimeout = TKarvexClientCommandQueue::DefaultPushTimeout;
    // The flood's own accounting: its dropped commands are counted, not listed.
    bool Flood = false;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const THostileCase& ACase, std::ostream* AOut)
{
    *AOut << ACase.Name;
}

class HostileServerTest : public ::testing::TestWithParam<THostileCase>
{
public:
    // The flood: far more commands than the receive queue holds (the product's 1000).
    static constexpr std::int32_t FloodCount = 5000;
    static constexpr std::size_t ReceiveQueueDepth = 1000;

    TKarvexHostilePeer FPeer;
    TEventRecorder FEvents;
    std::unique_ptr<TBusinessServerInterface> FInterface;
    TGate FConsumerGate;
    std::atomic<std::int32_t> FFloodHandled{0};

    void StartSession(std::chrono::milliseconds AQueuePushTimeout)
    {
        TBusinessServerInterfaceOptions options;
        options.PreSharedKey = PreSharedKey;
        options.Greeting = Greeting;
        options.Port = FPeer.Port();
        options.ConnectTimeout = 2s;
        // A short handshake wait, an idle read shorter than the trickle's 100 ms, a payload wait
        // longer than it.
        options.ReceiveTimings = {300ms, 50ms, 400ms, 5ms};
        options.ReceiveQueueDepth = ReceiveQueueDepth;
        options.QueuePushTimeout = AQueuePushTimeout;
        options.QueuePopTimeout = 50ms;
        options.KeepAliveAfterSeconds = 1000000;
        // Each broken session is followed by one that works: it counts as lived and is logged.
        options.Reconnect.Backoff.StableSession = 0ms;
        options.Reconnect.Backoff.First = 100ms;
        options.Reconnect.Backoff.ReconnectWindow = 0ms;
        FInterface = std::make_unique<TBusinessServerInterface>(options);
        FInterface->SetServerAddress(u"127.0.0.1");
        FInterface->OnConnectionEstablished = [this] { FEvents.Add("established"); };
        FInterface->OnConnectionRestored = [this] { FEvents.Add("restored"); };
        FInterface->OnConnectionLost = [this] { FEvents.Add("lost"); };
        FInterface->OnJobCode = [this](std::int32_t AID, const std::u16string&,
                                       const std::u16string& AJobCode, const std::u16string&,
                                       std::int32_t) {
            if (AJobCode == u"FLOOD") {
                FConsumerGate.Pass();
                ++FFloodHandled;
                return;
            }
            FEvents.Add("jobcode " + std::to_string(AID) + " " + Utf16ToUtf8(AJobCode));
        };
        FInterface->OnUserDetailsRequired = [this](std::int32_t AID,
                                                   const std::u16string& ADocument) {
            FEvents.Add("userdetails " + std::to_string(AID) + " " + Utf16ToUtf8(ADocument));
        };
        ASSERT_TRUE(FInterface->Connect());
        FPeer.AcceptAndServeLogin(PreSharedKey, Greeting, SessionKey);
        ASSERT_TRUE(FEvents.WaitFor("established", 1, Patience));
        EXPECT_EQ(FPeer.ReceivePacket().Header.Command, 7u);
    }

    void TearDown() override
    {
        FConsumerGate.Open();
        FInterface.reset();
    }
};

std::size_t CountWith(const std::vector<std::string>& ALines, const std::string& AText)
{
    return static_cast<std::size_t>(
        std::count_if(ALines.begin(), ALines.end(), [&](const std::string& ALine) {
            return ALine.find(AText) != std::string::npos;
        }));
}

TBytes Head(const TBytes& ABytes, std::size_t ACount)
{
    return TBytes(ABytes.begin(), ABytes.begin() + static_cast<std::ptrdiff_t>(ACount));
}

const std::string InvalidMagic =
    "ERR 00002| TKarvexClientReceiveThread.Execute --> Invalid magic. (";

const TBytes Garbage = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                        0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Stands for the signed magic that the garbage's first block decrypts to under the session key,
// as the error line shows it.
const std::string GarbageMagicMark = "<garbage magic>";

std::string GarbageMagic(TKarvexHostilePeer& APeer)
{
    TAESDataBlock block{};
    std::copy_n(Garbage.begin(), block.size(), block.begin());
    const auto magic = BlockToHeader(APeer.Decrypt(block)).Magic;
    EXPECT_NE(magic, ClientPacketMagic);
    return std::to_string(static_cast<std::int32_t>(magic));
}

const THostileCase Cases[] = {
    {"ClosesMidHeader",
     [](HostileServerTest& T) {
         T.FPeer.SendRaw(Head(T.FPeer.FrameCommand(1011, 20, JobCodePayload(11, u"HALF")), 7));
         T.FPeer.CloseConnection();
     },
     true,
     nullptr,
     nullptr,
     {}},
    {"ClosesMidPayload",
     [](HostileServerTest& T) {
         // Header and the first of four payload blocks.
         T.FPeer.SendRaw(Head(T.FPeer.FrameCommand(1011, 20, JobCodePayload(12, u"HALF")), 32));
         T.FPeer.CloseConnection();
     },
     true,
     nullptr,
     nullptr,
     {}},
    {"OneByteEvery100ms",
     [](HostileServerTest& T) {
         // Each byte comes within the payload wait but the header takes many idle read time-outs:
         // the bytes already there are kept across them.
         T.FPeer.SendSlowly(T.FPeer.FrameCommand(1009, 8, UserDetailsRequiredPayload(31, u"Memo")),
                            100ms);
         EXPECT_TRUE(T.FEvents.WaitFor("userdetails 31 Memo", 1, Patience));
     },
     false,
     nullptr,
     nullptr,
     {}},
    {"FloodOf5000WhileTheConsumerIsSlow",
     [](HostileServerTest& T) {
         // The consumer holds the first command until the whole flood has been read; what does
         // not fit into the receive queue is dropped, each with one line. A bad header after the
         // flood closes the connection: once the client reconnects it has read all of it.
         T.FConsumerGate.Close();
         TBytes wire;
         for (std::int32_t i = 1; i <= HostileServerTest::FloodCount; ++i) {
             const auto packet = T.FPeer.FrameCommand(1011, 20, JobCodePayload(i, u"FLOOD"));
             wire.insert(wire.end(), packet.begin(), packet.end());
         }
         const auto fence = T.FPeer.FramePacket({0x0BADF00D, 1011, 0, 0}, {});
         wire.insert(wire.end(), fence.begin(), fence.end());
         T.FPeer.SendRaw(wire);
     },
     true,
     nullptr,
     [](HostileServerTest& T) {
         T.FConsumerGate.Open();
         ASSERT_TRUE(WaitForCondition(
             [&] {
                 return T.FFloodHandled.load() >= static_cast<std::int32_t>(T.ReceiveQueueDepth);
             },
             Patience));
     },
     // Checked against the number handled in the test body.
     {{InvalidMagic + "195948557) Closing connection"}},
     0ms,
     true},
    {"Size7FFFFFFF",
     [](HostileServerTest& T) {
         T.FPeer.SendRaw(T.FPeer.FramePacket({ClientPacketMagic, 1011, 0x7FFFFFFF, 20}, {}));
     },
     true,
     nullptr,
     nullptr,
     {{"ERR 00002| TKarvexClientReceiveThread.Execute --> Invalid size. (2147483647) Closing "
       "connection"}}},
    {"Size80000000",
     [](HostileServerTest& T) {
         // A negative size: the header alone, queued with an empty payload, which the decoder
         // drops; the stream stays in step.
         T.FPeer.SendRaw(T.FPeer.FramePacket({ClientPacketMagic, 1011, 0x80000000, 20}, {}));
     },
     false,
     nullptr,
     nullptr,
     {{"ERR 00002| TBusinessServerInterface --> Malformed command dropped"}}},
    {"GarbageAfterAValidPacket",
     [](HostileServerTest& T) {
         auto wire = T.FPeer.FrameCommand(1011, 20, JobCodePayload(41, u"VALID"));
         wire.insert(wire.end(), Garbage.begin(), Garbage.end());
         T.FPeer.SendRaw(wire);
         EXPECT_TRUE(T.FEvents.WaitFor("jobcode 41 VALID", 1, Patience));
     },
     true,
     nullptr,
     nullptr,
     {{InvalidMagic + GarbageMagicMark + ") Closing connection"}}},
    {"AcceptsAndNeverAnswers",
     [](HostileServerTest& T) { T.FPeer.CloseConnection(); },
     true,
     [](HostileServerTest& T) {
         // The next attempt gets its greeting read and nothing back: the client gives up after
         // its handshake wait, quietly, and tries again.
         ASSERT_TRUE(T.FPeer.Accept());
         T.FPeer.ReceiveGreeting();
         EXPECT_TRUE(T.FPeer.WaitForClose(Patience));
     },
     nullptr,
     {}},
    {"ResetsDuringTheHandshake",
     [](HostileServerTest& T) { T.FPeer.CloseConnection(); },
     true,
     [](HostileServerTest& T) {
         ASSERT_TRUE(T.FPeer.Accept());
         T.FPeer.ReceiveGreeting();
         T.FPeer.Reset();
     },
     nullptr,
     {}},
};

} // namespace

TEST_P(HostileServerTest, ClientLogsWhatItPromisesKeepsTheAnswerAndHandlesTheNextPrintCode)
{
    const THostileCase& c = GetParam();
#ifdef _WIN32
    // Under Wine the connection's loss after this flood is not reported within the wait: to be
    // found out there (docs/windows.md); on Linux the case runs.
    if (std::string_view(c.Name) == "FloodOf5000WhileTheConsumerIsSlow")
        GTEST_SKIP() << "the loss after a flood of 5,000 is not seen under Wine yet";
#endif
    StartSession(c.QueuePushTimeout);
    if (HasFatalFailure())
        return;
    TLogCapture log;
    std::vector<TExpectedLine> expected = c.ErrorLines;
    for (auto& line : expected)
        if (const auto at = line.Text.find(GarbageMagicMark); at != std::string::npos)
            line.Text.replace(at, GarbageMagicMark.size(), GarbageMagic(FPeer));

    c.Inflict(*this);
    if (HasFatalFailure())
        return;
    if (c.LosesSession) {
        ASSERT_TRUE(FEvents.WaitFor("lost", 1, Patience));
        EXPECT_FALSE(FInterface->IsConnected());
        FInterface->SetUserDetails(AnswerJobID, AnswerTagData, AnswerPassword, false);
        if (c.DuringReconnect)
            c.DuringReconnect(*this);
        if (HasFatalFailure())
            return;
        FPeer.AcceptAndServeLogin(PreSharedKey, Greeting, SessionKey, Patience);
        ASSERT_TRUE(FEvents.WaitFor("restored", 1, Patience));
        // The answer waited in the send queue and leaves first, then the customization request.
        const TTestPeerPacket answer = FPeer.ReceivePacket();
        EXPECT_EQ(answer.Header, (TKarvexClientPacketHeader{ClientPacketMagic, 9, 26, 16}));
        EXPECT_EQ(Head(answer.Payload, 26), AnswerPayload());
        EXPECT_EQ(FPeer.ReceivePacket().Header.Command, 7u);
    }
    if (c.AfterReconnect)
        c.AfterReconnect(*this);
    if (HasFatalFailure())
        return;

    FPeer.SendCommand(1011, 20, JobCodePayload(500, u"NEXT"));
    ASSERT_TRUE(FEvents.WaitFor("jobcode 500 NEXT", 1, Patience));
    EXPECT_EQ(FEvents.Count("lost"), c.LosesSession ? 1u : 0u);
    EXPECT_EQ(FEvents.Count("restored"), c.LosesSession ? 1u : 0u);
    for (const auto& event : FEvents.Events())
        EXPECT_EQ(event.find("HALF"), std::string::npos) << "a cut-off command was handled";

    const auto lines = log.Lines();
    std::vector<std::string> errors;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(errors),
                 [](const std::string& ALine) { return ALine.find("|ERR ") != std::string::npos; });
    std::size_t promised = 0;
    for (const auto& line : expected) {
        EXPECT_EQ(CountWith(errors, line.Text), line.Count) << line.Text;
        promised += line.Count;
    }
    if (c.Flood) {
        // Every command of the flood was either handled or dropped with its line, and the queue
        // was full: at least its depth got through, at most one more (the one the consumer held).
        const std::size_t dropped = CountWith(
            errors,
            "ERR 00007| TSpoolerInterface --> System load is too high! The receive queue is "
            "full. CMD: (1011)");
        const auto handled = static_cast<std::size_t>(FFloodHandled.load());
        EXPECT_EQ(handled + dropped, static_cast<std::size_t>(FloodCount));
        EXPECT_GE(handled, ReceiveQueueDepth);
        EXPECT_LE(handled, ReceiveQueueDepth + 1);
        promised += dropped;
    }
    EXPECT_EQ(errors.size(), promised) << "unexpected error lines";
    const std::string host = "| Connection to BusinessServer 127.0.0.1 ";
    EXPECT_EQ(CountWith(lines, host + "is lost, trying to reconnect."), c.LosesSession ? 1u : 0u);
    EXPECT_EQ(CountWith(lines, host + "is successfully restored."), c.LosesSession ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileServerTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<THostileCase>& AInfo) {
                             return std::string(AInfo.param.Name);
                         });

// A server that sends faster than the client takes commands in (here: not at all, the receive
// queue stays full) is held back by TCP's flow control: the client keeps at most a bounded amount
// of unread input, the rest stays in the kernel's buffers and then with the server.
TEST(HostileServerFloodTest, AFloodThatOutrunsTheClientIsNotPulledIntoItsMemory)
{
    TKarvexHostilePeer peer;
    TTcpClient client;
    client.SetHost(u"127.0.0.1");
    client.SetPort(peer.Port());
    client.SetConnectTimeout(std::chrono::milliseconds(2000));
    // Nobody takes from the queue: every command after the tenth costs five push waits.
    TKarvexClientCommandQueue queue(10, 20ms, 50ms);
    TKarvexClientReceiveThread thread(client, queue, PreSharedKey, u"user", u"PC", Greeting,
                                      {2s, 50ms, 400ms, 5ms});
    thread.Start();
    peer.AcceptAndServeLogin(PreSharedKey, Greeting, SessionKey);

    constexpr std::size_t MiB = std::size_t{1024} * 1024;
    const auto packet = peer.FrameCommand(1005, 4, TTestPayload().Int(1).Bytes());
    const std::size_t sent = peer.Flood(packet, 24 * MiB, 500ms);
    EXPECT_LE(client.InputBufferSize(), 2 * MiB) << sent << " bytes sent";
    EXPECT_LT(sent, 24 * MiB) << "the client never stopped reading";
    thread.Terminate();
}

/*
 * Drives a TKarvexClientReceiveThread against a scripted peer over loopback sockets. The fixture
 * points a TCP client at the peer, builds a command queue and the thread, and records each thread
 * event as a string in FEvents. The thread connects on its own, so a test starts it first and then
 * lets the peer accept and serve a login under a chosen session key. The peer then sends packets,
 * cuts them short or stays silent. The test stops the thread before it checks the events, the
 * queue and the captured log lines, so the thread adds nothing after the check.
 */
#include "link/KarvexClientReceiveThread.h"

#include "KarvexTestPeer.h"
#include "LinkTestKeys.h"
#include "LinkTestSupport.h"
#include "link/KarvexCommandQueue.h"

#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;

namespace {

// Short waits, so the tests see time-outs without sleeping through the product's.
const TKarvexReceiveTimings ShortTimings{300ms, 100ms, 300ms, 20ms};
// A short first back-off wait, so that the reconnect tests do not wait a second.
const TKarvexReconnectSettings QuickReconnect = [] {
    TKarvexReconnectSettings settings;
    settings.Backoff.First = 100ms;
    // A zero reconnect window, so a restored session follows the 100 ms back-off without any added
    // spread.
    settings.Backoff.ReconnectWindow = 0ms;
    return settings;
}();

// Turns the two test session keys into short names, so that whole event sequences compare as
// readable strings; any other key gives "key?", which no expected sequence contains.
std::string KeyName(const TAESDataBlock& AKey)
{
    return AKey == FirstSessionKey ? "key1" : AKey == SecondSessionKey ? "key2" : "key?";
}

class ReceiveThreadTest : public ::testing::Test
{
protected:
    ReceiveThreadTest()
    {
        // The peer is declared before the client, so its listening port is known here; a test that
        // needs another target changes host or port before StartThread.
        FClient.SetHost(u"127.0.0.1");
        FClient.SetPort(FPeer.Port());
        FClient.SetConnectTimeout(std::chrono::milliseconds(2000));
    }
    // Stops the thread first, so that no handler still writes into FEvents or FQueue while the
    // fixture is torn down.
    ~ReceiveThreadTest() override { StopThread(); }

    // Replaces the queue before the thread, so it must only be called while no thread runs: an old
    // thread would still hold the queue being destroyed. The pop wait is fixed at 50 ms.
    void StartThread(std::size_t AQueueDepth = 1000, std::chrono::milliseconds APushTimeout = 250ms)
    {
        FQueue = std::make_unique<TKarvexClientCommandQueue>(AQueueDepth, APushTimeout, 50ms);
        FThread = std::make_unique<TKarvexClientReceiveThread>(
            FClient, *FQueue, PreSharedKey, u"bob", u"PC1", Greeting, ShortTimings, QuickReconnect);
        // Each handler appends one string, so FEvents keeps the order in which the thread raised
        // them.
        FThread->OnKeyNegotiated = [this](const TAESDataBlock& AKey) {
            FEvents.Add("negotiated " + KeyName(AKey));
        };
        FThread->OnConnectionEstablished = [this] { FEvents.Add("established"); };
        FThread->OnConnectionRestored = [this] { FEvents.Add("restored"); };
        FThread->OnConnectionLost = [this] { FEvents.Add("lost"); };
        FThread->Start();
    }
    // Destroying the thread is how each test stops it; several tests time this call to show that
    // no blocking step holds it up.
    void StopThread() { FThread.reset(); }

    // Accepts the client's connection and serves its login.
    TTestPeerLogin ServeSession(const TAESDataBlock& ASessionKey)
    {
        // EXPECT rather than ASSERT, because this helper returns a value and a fatal assertion
        // could not end it.
        EXPECT_TRUE(FPeer.Accept());
        return FPeer.ServeLogin(PreSharedKey, Greeting, ASessionKey);
    }
    void StartUpSession()
    {
        StartThread();
        ServeSession(FirstSessionKey);
        // A failed ASSERT here only leaves this helper; the calling test goes on.
        ASSERT_TRUE(FEvents.WaitFor("established"));
    }
    // A header the client cannot trust: one error line with ALine.
    void ExpectProtocolError(const TKarvexClientPacketHeader& AHeader, const std::string& ALine)
    {
        StartUpSession();
        // The capture starts once the session is up, so only lines caused by the bad header are
        // counted.
        TLogCapture log;
        FPeer.SendPacket(AHeader, {});
        // The client closing the socket shows that it dropped the session over the header alone,
        // with no payload sent.
        EXPECT_TRUE(FPeer.WaitForClose(2s));
        ServeSession(SecondSessionKey);
        ASSERT_TRUE(FEvents.WaitFor("restored"));
        // Stopped before the checks, so the captured lines and the single loss are final.
        StopThread();
        EXPECT_EQ(FEvents.Count("lost"), 1u);
        EXPECT_EQ(FQueue->Count(), 0u);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(ALine), std::string::npos) << lines[0];
    }
    std::unique_ptr<TKarvexClientCommand> PopCommand()
    {
        // Each Pop waits up to the queue's 50 ms pop wait, so this polls for up to five seconds
        // and returns null if nothing arrives.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline)
            if (auto command = FQueue->Pop())
                return command;
        return nullptr;
    }

    TKarvexTestPeer FPeer;
    TTcpClient FClient;
    TEventRecorder FEvents;
    std::unique_ptr<TKarvexClientCommandQueue> FQueue;
    std::unique_ptr<TKarvexClientReceiveThread> FThread;
};

} // namespace

TEST_F(ReceiveThreadTest, HandshakeAndLoginEstablishTheSession)
{
    TLogCapture log;
    StartThread();
    const TTestPeerLogin login = ServeSession(FirstSessionKey);
    EXPECT_EQ(login.Header, (TKarvexClientPacketHeader{ClientPacketMagic, 1, 24, 12}));
    EXPECT_EQ(login.ComputerName, u"PC1");
    EXPECT_EQ(login.UserName, u"bob");
    // The 24-byte login payload is padded to two 16-byte blocks: 32 bytes, of which the last 8 are
    // zero.
    ASSERT_EQ(login.Payload.size(), 32u);
    EXPECT_EQ(TBytes(login.Payload.begin() + 24, login.Payload.end()), TBytes(8, 0));

    ASSERT_TRUE(FEvents.WaitFor("established"));
    EXPECT_EQ(FEvents.Events(), (std::vector<std::string>{"negotiated key1", "established"}));

    // The bytes 0, 0, 0, 42 read back as 42, so payload integers are sent most significant byte
    // first.
    FPeer.SendCommand(1011, 4, {0, 0, 0, 42});
    const auto command = PopCommand();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->CommandHeader(), (TKarvexClientPacketHeader{ClientPacketMagic, 1011, 4, 4}));
    EXPECT_EQ(ReadPayloadInteger(command->Data(), 0), 42);
    StopThread();
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ReceiveThreadTest, PeerClosingAnUpSessionGivesOneLossThenRestoredAfterTheNextLogin)
{
    StartUpSession();
    // The close comes after the login, so the client reports one loss, and after the next login it
    // reports restored rather than established.
    FPeer.CloseConnection();
    ServeSession(SecondSessionKey);
    ASSERT_TRUE(FEvents.WaitFor("restored"));
    EXPECT_EQ(FEvents.Events(), (std::vector<std::string>{"negotiated key1", "established", "lost",
                                                          "negotiated key2", "restored"}));

    // Decodes only if the thread switched to the second session key at the new login.
    FPeer.SendCommand(1005, 4, {0, 0, 0, 7});
    const auto command = PopCommand();
    ASSERT_NE(command, nullptr) << "the new session reads under the new key";
    EXPECT_EQ(command->CommandHeader().Command, 1005u);
}

TEST_F(ReceiveThreadTest, NoKeyBlockMakesTheClientReconnectWithoutEventAndWithOneStreakLine)
{
    TLogCapture log;
    StartThread();
    // Two accepted attempts that each get the greeting but no key block, then a third accept; a
    // loss is only raised for a session that was up, so no event appears.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(FPeer.Accept());
        EXPECT_EQ(FPeer.ReceiveGreeting(), Greeting);
        // No key block: the client gives up after its handshake read time-out.
        EXPECT_TRUE(FPeer.WaitForClose(2s));
    }
    ASSERT_TRUE(FPeer.Accept());
    EXPECT_EQ(FPeer.ReceiveGreeting(), Greeting);
    StopThread();
    EXPECT_TRUE(FEvents.Events().empty());
    const auto lines = log.Lines();
    // The whole streak of failed handshakes writes a single line, not one per attempt.
    ASSERT_EQ(lines.size(), 1u) << "one line for the streak, none per attempt";
    EXPECT_TRUE(lines[0].ends_with("| Connection to BusinessServer 127.0.0.1 ends before the login "
                                   "(Read timed out.), trying again at growing intervals of up to "
                                   "60 s. Check the pre-shared key and the greeting in the machine "
                                   "file."))
        << lines[0];
}

TEST_F(ReceiveThreadTest, ServerDownAtStartIsRetriedWithOneLineUntilTheFirstLogin)
{
    TLogCapture log;
    TKarvexTestPeer down;
    // The second peer only lends a port; once it stops listening, connects to that port are
    // refused.
    const std::uint16_t upPort = FPeer.Port();
    FClient.SetPort(down.Port());
    down.StopListening();
    StartThread();
    // A refused attempt, then the back-off.
    ASSERT_TRUE(WaitForCondition(
        [&] { return FThread->ReconnectCause() == TKarvexReconnectCause::Unreachable; }));
    FClient.SetHost(u"127.0.0.1");
    FClient.SetPort(upPort);
    ServeSession(FirstSessionKey);
    ASSERT_TRUE(FEvents.WaitFor("established"));
    StopThread();
    EXPECT_EQ(FEvents.Events(), (std::vector<std::string>{"negotiated key1", "established"}));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| Connection to BusinessServer 127.0.0.1 cannot be made (" +
                            RefusedSocketError),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" Check the server address and that the BusinessServer is "
                                   "running."))
        << lines[0];
}

TEST_F(ReceiveThreadTest, HeaderSplitAcrossReadsKeepsTheStreamPosition)
{
    StartUpSession();
    TLogCapture log;
    TBytes payload(20);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i + 1);
    const TBytes wire = FPeer.FramePacket({ClientPacketMagic, 1011, 20, 20}, payload);
    // Seven bytes are less than the 16-byte header block, so the thread must keep them over the
    // idle time-outs and complete the header from the rest.
    FPeer.SendRaw(std::span(wire).first(7));
    std::this_thread::sleep_for(350ms); // more than three idle read time-outs
    FPeer.SendRaw(std::span(wire).subspan(7));

    const auto command = PopCommand();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->CommandHeader().Command, 1011u);
    // The 20-byte payload travels as two whole blocks, so the queued data is 32 bytes: the 20 sent
    // plus 12 zero bytes of padding.
    payload.resize(32, 0);
    EXPECT_EQ(command->Data(), payload);
    StopThread();
    EXPECT_EQ(FEvents.Count("lost"), 0u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ReceiveThreadTest, QuietSessionStaysUpAndReadsThePacketThatEndsTheQuiet)
{
    StartUpSession();
    TLogCapture log;
    // Longer than several idle read time-outs: the idle wait has no limit of its own.
    std::this_thread::sleep_for(350ms);
    FPeer.SendPacket({ClientPacketMagic, 1005, 4, 4}, {0, 0, 0, 9});
    const auto command = PopCommand();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->CommandHeader().Command, 1005u);
    EXPECT_EQ(ReadPayloadInteger(command->Data(), 0), 9);
    // A stop ends the idle wait at once.
    const auto start = std::chrono::steady_clock::now();
    StopThread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(FEvents.Count("lost"), 0u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ReceiveThreadTest, PayloadSizesAreReadAsWholeBlocks)
{
    StartUpSession();
    TBytes padded(32);
    for (std::size_t i = 0; i < padded.size(); ++i)
        padded[i] = static_cast<std::uint8_t>(0xA0 + i);
    struct Case
    {
        const char* name;
        std::uint32_t size;
        TBytes sent;
        TBytes queued;
    };
    // A negative size (top bit set) is read as no payload: the header is queued with empty data
    // and the size exactly as sent, and the next packet still lines up.
    const Case cases[] = {
        {"empty", 0, {}, {}},
        {"20 bytes with the sender's padding", 20, padded, padded},
        {"negative size", 0x80000010, {}, {}},
        {"exactly one block", 16, TBytes(16, 9), TBytes(16, 9)},
    };
    std::uint32_t code = 1001;
    // The commands are numbered 1001 to 1004, so the second loop can check that each case was
    // queued in sending order.
    for (const auto& c : cases)
        FPeer.SendPacket({ClientPacketMagic, code++, c.size, 0}, c.sent);
    // Reset so that the checks below expect the same numbers the sends used.
    code = 1001;
    for (const auto& c : cases) {
        const auto command = PopCommand();
        ASSERT_NE(command, nullptr) << c.name;
        EXPECT_EQ(command->CommandHeader().Command, code++) << c.name;
        EXPECT_EQ(command->CommandHeader().Size, c.size) << c.name;
        EXPECT_EQ(command->Data(), c.queued) << c.name;
    }
    EXPECT_EQ(FEvents.Count("lost"), 0u);
}

// Headers the client cannot trust: one error line, the connection closed, exactly one loss,
// nothing queued, and the next session restored.
struct TProtocolErrorCase
{
    const char* Name;
    TKarvexClientPacketHeader Header;
    const char* Line;
};

class ReceiveThreadProtocolErrorTest : public ReceiveThreadTest,
                                       public testing::WithParamInterface<TProtocolErrorCase>
{
};

TEST_P(ReceiveThreadProtocolErrorTest, LogsClosesAndLosesTheSessionOnce)
{
    ExpectProtocolError(GetParam().Header, GetParam().Line);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ReceiveThreadProtocolErrorTest,
    testing::Values(
        // The magic is logged signed.
        TProtocolErrorCase{"wrong_magic",
                           {0xFFFFFFFE, 1011, 0, 0},
                           "ERR 00002| TKarvexClientReceiveThread.Execute --> Invalid magic. (-2) "
                           "Closing connection"},
        TProtocolErrorCase{"size_above_16_MiB",
                           {ClientPacketMagic, 1008, 16 * 1024 * 1024 + 1, 4},
                           "ERR 00002| TKarvexClientReceiveThread.Execute --> Invalid size. "
                           "(16777217) Closing connection"}),
    [](const testing::TestParamInfo<TProtocolErrorCase>& AInfo) { return AInfo.param.Name; });

TEST_F(ReceiveThreadTest, PayloadThatStopsHalfWayDropsTheConnection)
{
    StartUpSession();
    TLogCapture log;
    // A 32-byte size needs two payload blocks; sending the first 32 bytes gives the 16-byte header
    // and only the first block.
    const TBytes wire = FPeer.FramePacket({ClientPacketMagic, 1011, 32, 20}, TBytes(32, 1));
    FPeer.SendRaw(std::span(wire).first(32)); // header and one of two blocks
    EXPECT_TRUE(FPeer.WaitForClose(2s));
    ServeSession(SecondSessionKey);
    ASSERT_TRUE(FEvents.WaitFor("restored"));
    StopThread();
    EXPECT_EQ(FEvents.Count("lost"), 1u);
    EXPECT_EQ(FQueue->Count(), 0u);
    // Unlike a bad header, a payload that ends early writes no line.
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ReceiveThreadTest, FullReceiveQueueDropsTheCommandWithACode7LineAndReadsOn)
{
    // No thread is running yet, so the queue can go before StartThread builds its two-slot one
    // with 20 ms push waits.
    FQueue.reset();
    StartThread(2, 20ms);
    ServeSession(FirstSessionKey);
    ASSERT_TRUE(FEvents.WaitFor("established"));
    TLogCapture log;
    for (std::uint32_t code : {1001u, 1002u, 1003u})
        FPeer.SendCommand(code, 0, {});
    // The third push fails five times, 20 ms each.
    ASSERT_TRUE(WaitForCondition([&] { return FQueue->RefusedPushes() >= 5; }));
    // Sent only after 1003 was dropped; it fits once PopCommand frees a slot, which shows reading
    // went on after the drop.
    FPeer.SendCommand(1004, 0, {});
    for (std::uint32_t code : {1001u, 1002u, 1004u}) {
        const auto command = PopCommand();
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->CommandHeader().Command, code);
    }
    StopThread();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERR 00007| TSpoolerInterface --> System load is too high! The "
                            "receive queue is full. CMD: (1003)"),
              std::string::npos)
        << lines[0];
}

TEST_F(ReceiveThreadTest, RaisingEventHandlerIsLoggedAndTheSessionGoesOn)
{
    // Built without reconnect settings and with only the throwing handler, so the one expected
    // line comes from that exception.
    FQueue = std::make_unique<TKarvexClientCommandQueue>(10, 50ms, 50ms);
    FThread = std::make_unique<TKarvexClientReceiveThread>(FClient, *FQueue, PreSharedKey, u"bob",
                                                           u"PC1", Greeting, ShortTimings);
    FThread->OnConnectionEstablished = [] { throw std::runtime_error("handler failed"); };
    TLogCapture log;
    FThread->Start();
    ServeSession(FirstSessionKey);
    // A command still reaching the queue shows that the session outlived the exception.
    FPeer.SendCommand(1005, 4, {0, 0, 0, 1});
    ASSERT_NE(PopCommand(), nullptr);
    StopThread();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERR 00002| TKarvexClientReceiveThread.Execute --> Exception: "
                            "handler failed"),
              std::string::npos)
        << lines[0];
}

TEST_F(ReceiveThreadTest, StopsWithinTheBlockingStepUnderWay)
{
    struct Case
    {
        const char* name;
        bool serverUp;
    };
    // The fixture is reused: the first case's StopThread leaves no thread, so StartThread can
    // build a new queue and thread for the second case.
    for (const Case c : {Case{"while idle", true}, Case{"while connecting", false}}) {
        if (c.serverUp) {
            StartUpSession();
        } else {
            // The peer stops listening, so every connect of the second case is refused and the
            // thread spends its time in back-off.
            FClient.Disconnect();
            FPeer.StopListening();
            StartThread();
            ASSERT_TRUE(WaitForCondition(
                [&] { return FThread->ReconnectCause() == TKarvexReconnectCause::Unreachable; }));
        }
        const auto start = std::chrono::steady_clock::now();
        StopThread();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name;
    }
}

TEST_F(ReceiveThreadTest, StoppingDuringAHangingConnectEndsTheAttemptAtOnce)
{
    THangingListener server;
    // A loopback connect only hangs once the listener's backlog is full; some network stacks never
    // let it fill.
    if (!server.FillBacklog())
        GTEST_SKIP() << "this network stack never lets a loopback connect hang";
    FClient.SetPort(server.Port());
    FClient.SetConnectTimeout(std::chrono::milliseconds(5000));
    TLogCapture log;
    StartThread();
    std::this_thread::sleep_for(200ms); // inside the first attempt
    const auto start = std::chrono::steady_clock::now();
    // As the server interface stops: the flag first, then the disconnect that wakes the connect.
    FThread->Terminate();
    FClient.Disconnect();
    StopThread();
    // Under a second against a five-second connect time-out, so the disconnect cut the connect
    // short instead of letting it time out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(FClient.Connected());
    EXPECT_TRUE(FEvents.Events().empty()) << "an attempt that is cut short raises no event";
    EXPECT_TRUE(log.Lines().empty()) << "a stop writes no streak line";
}

#include "link/KarvexClientThreads.h"

#include "KarvexTestPeer.h"
#include "LinkTestKeys.h"
#include "LinkTestSupport.h"
#include "link/KarvexCommandQueue.h"
#include "platform/TcpClient.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif
#include <thread>

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;

namespace {

std::unique_ptr<TKarvexClientCommand> Command(std::uint32_t ACode, TBytes APayload,
                                              std::uint32_t AHeaderSize = 0)
{
    auto command = std::make_unique<TKarvexClientCommand>();
    command->SetCommandHeader(
        {ClientPacketMagic, ACode, static_cast<std::uint32_t>(APayload.size()), AHeaderSize});
    command->SetData(std::move(APayload));
    return command;
}

void Push(TKarvexClientCommandQueue& AQueue, std::unique_ptr<TKarvexClientCommand> ACommand)
{
    ASSERT_TRUE(AQueue.Push(ACommand));
}

// How the next encryption fails: not at all, with a standard exception, or with something that
// is no std::exception at all.
enum class TEncryptFailure
{
    None,
    Standard,
    NotStandard
};

// The next payload it is given fails to encrypt with an error that is not a transport error; an
// optional delay stands for a slow encryption.
class TTestSendThread : public TKarvexClientSendThread
{
public:
    using TKarvexClientSendThread::TKarvexClientSendThread;
    std::atomic<TEncryptFailure> FailNext{TEncryptFailure::None};
    std::chrono::milliseconds Delay{0};
    std::atomic<bool> Encrypting{false};
    std::atomic<bool> Encrypted{false};

protected:
    void EncryptPayload(std::vector<std::uint8_t>& AData, const TAESDataBlock& AKey) override
    {
        switch (FailNext.exchange(TEncryptFailure::None)) {
        case TEncryptFailure::Standard:
            throw std::runtime_error("cipher failed");
        case TEncryptFailure::NotStandard:
            throw 42;
        case TEncryptFailure::None:
            break;
        }
        Encrypting = true;
        std::this_thread::sleep_for(Delay);
        TKarvexClientSendThread::EncryptPayload(AData, AKey);
        Encrypted = true;
    }
};

// A clock that stands still until the test moves it.
class TTestClock final : public TClock
{
public:
    TDateTime Now() const override
    {
        std::lock_guard lock(FLock);
        return FNow;
    }
    // Moving the clock is a set: it wakes the sleepers, as the system clock's sets do.
    void Advance(std::chrono::milliseconds ADelta)
    {
        {
            std::lock_guard lock(FLock);
            FNow = IncMilliSecond(FNow, ADelta.count());
        }
        NotifySet();
    }

private:
    mutable std::mutex FLock;
    TDateTime FNow = EncodeDateTime(2024, 3, 1, 12, 0, 0);
};

class SendThreadTest : public ::testing::Test
{
protected:
    SendThreadTest()
    {
        FClient.SetHost(u"127.0.0.1");
        FClient.SetPort(FPeer.Port());
        FClient.SetConnectTimeout(std::chrono::milliseconds(2000));
        FClient.Connect();
        EXPECT_TRUE(FPeer.Accept());
        FPeer.SetSessionKey(FirstSessionKey);
        FThread = std::make_unique<TTestSendThread>(FClient, FQueue);
    }
    // Marks the session up the way the server interface does: key first, then the flag.
    void Connect(const TAESDataBlock& AKey)
    {
        FThread->SetSessionKey(AKey);
        FThread->SetConnected(true);
    }

    TKarvexTestPeer FPeer;
    TTcpClient FClient;
    TKarvexClientCommandQueue FQueue{100, 250ms, 100ms};
    std::unique_ptr<TTestSendThread> FThread;
};

} // namespace

TEST_F(SendThreadTest, CommandsQueuedWhileDisconnectedLeaveInOrderOnceConnected)
{
    Push(FQueue, Command(3, {0, 0, 0, 7}, 4));
    Push(FQueue, Command(4, {}));
    TBytes seventeen(17);
    for (std::size_t i = 0; i < seventeen.size(); ++i)
        seventeen[i] = static_cast<std::uint8_t>(i + 1);
    Push(FQueue, Command(9, seventeen, 16));
    FThread->Start();
    EXPECT_TRUE(FPeer.ReceiveRaw(1, 300ms).empty()) << "nothing leaves while disconnected";
    EXPECT_EQ(FQueue.Count(), 3u);

    Connect(FirstSessionKey);
    // 16 + 16, then 16 alone for the empty payload, then 16 + 32 for 17 bytes.
    const TBytes wire = FPeer.ReceiveRaw(96);
    ASSERT_EQ(wire.size(), 96u);
    EXPECT_TRUE(FPeer.ReceiveRaw(1, 100ms).empty());

    TKarvexIPCrypt crypt;
    TBytes plain = wire;
    crypt.CryptAndAlignBuffer(cmDecrypt, plain, FirstSessionKey);
    auto header = [&](std::size_t AAt) {
        TAESDataBlock block;
        std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(AAt), 16, block.begin());
        return BlockToHeader(block);
    };
    EXPECT_EQ(header(0), (TKarvexClientPacketHeader{ClientPacketMagic, 3, 4, 4}));
    EXPECT_EQ(ReadPayloadInteger(plain, 16), 7);
    EXPECT_EQ(header(32), (TKarvexClientPacketHeader{ClientPacketMagic, 4, 0, 0}));
    EXPECT_EQ(header(48), (TKarvexClientPacketHeader{ClientPacketMagic, 9, 17, 16}))
        << "Size still says 17";
    seventeen.resize(32, 0);
    EXPECT_EQ(TBytes(plain.begin() + 64, plain.end()), seventeen);
}

TEST_F(SendThreadTest, TransportErrorLogsOnceClosesAndTheFailedCommandLeadsTheNextSession)
{
    FThread->Start();
    Connect(FirstSessionKey);
    TLogCapture log;
    FPeer.CloseConnection();
    // The first writes after the close may still be taken by the kernel; the reset makes a later
    // one fail.
    for (int i = 0; i < 50 && FThread->Connected(); ++i) {
        Push(FQueue, Command(11, {}));
        WaitForCondition([this] { return FQueue.Count() == 0; });
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(FThread->Connected());
    EXPECT_FALSE(FClient.Connected()) << "the send thread closed the connection";
    EXPECT_EQ(FClient.InputBufferSize(), 0u);

    // The keep-alive whose write failed goes first, then the one queued meanwhile, both under the
    // new key; nothing more.
    Push(FQueue, Command(7, {}));
    FClient.Connect();
    ASSERT_TRUE(FPeer.Accept());
    FPeer.SetSessionKey(SecondSessionKey);
    Connect(SecondSessionKey);
    EXPECT_EQ(FPeer.ReceivePacket().Header.Command, 11u);
    EXPECT_EQ(FPeer.ReceivePacket().Header.Command, 7u);
    EXPECT_TRUE(FPeer.ReceiveRaw(1, 200ms).empty()) << "no command goes out twice";
    FThread.reset();

    const auto lines = log.LinesWith("TKarvexClientSendThread");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERR 00002| TKarvexClientSendThread.Execute --> Exception writing "
                            "TCP data: "),
              std::string::npos)
        << lines[0];
}

TEST_F(SendThreadTest, OtherErrorsAreLoggedButLeaveTheSessionUpAndPutNothingOnTheWire)
{
    struct Case
    {
        TEncryptFailure failure;
        const char* message;
    };
    const Case cases[] = {{TEncryptFailure::Standard, "cipher failed"},
                          {TEncryptFailure::NotStandard, "unknown exception"}};
    FThread->Start();
    Connect(FirstSessionKey);
    TLogCapture log;
    std::int32_t next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FThread->FailNext = c.failure;
        Push(FQueue, Command(9, TBytes(20, 1), 16));
        TBytes jobID(4);
        WritePayloadInteger(jobID, 0, ++next);
        Push(FQueue, Command(3, jobID, 4));
        const TTestPeerPacket packet = FPeer.ReceivePacket();
        EXPECT_EQ(packet.Header.Command, 3u) << "the failed command left no lone header behind";
        EXPECT_EQ(ReadPayloadInteger(packet.Payload, 0), next);
        EXPECT_TRUE(FThread->Connected());
        EXPECT_TRUE(FClient.Connected());
    }
    FThread.reset();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with(
            std::string("ERR 00002| TKarvexClientSendThread.Execute --> Exception writing TCP "
                        "data: ") +
            cases[i].message))
            << lines[i];
}

TEST_F(SendThreadTest, ClearingConnectedWaitsForTheCommandBeingWritten)
{
    FThread->Delay = 200ms;
    FThread->Start();
    Connect(FirstSessionKey);
    Push(FQueue, Command(3, {0, 0, 0, 1}, 4));
    ASSERT_TRUE(WaitForCondition([this] { return FThread->Encrypting.load(); }));
    FThread->SetConnected(false);
    EXPECT_TRUE(FThread->Encrypted) << "SetConnected(false) returned in the middle of a write";
    EXPECT_EQ(FPeer.ReceivePacket().Header.Command, 3u) << "the write in progress completes";

    Push(FQueue, Command(4, {}));
    EXPECT_TRUE(FPeer.ReceiveRaw(1, 300ms).empty()) << "nothing leaves once the loss is known";
    FThread->SetConnected(true);
    EXPECT_EQ(FPeer.ReceivePacket().Header.Command, 4u);
}

// The receive thread has seen the server close and let go of the socket, but has not yet
// reported the loss: a command written now finds no connection. Not a byte of it went out, so it
// is kept for the next session, without an error line.
TEST_F(SendThreadTest, CommandThatFindsTheConnectionGoneIsKeptForTheNextSessionWithoutALine)
{
    FThread->Start();
    Connect(FirstSessionKey);
    TLogCapture log;
    FClient.Disconnect();
    TBytes answer(20, 0);
    WritePayloadInteger(answer, 0, 42);
    Push(FQueue, Command(9, answer, 16));
    ASSERT_TRUE(WaitForCondition([this] { return !FThread->Connected(); }));
    EXPECT_EQ(FQueue.Count(), 0u);

    FClient.Connect();
    ASSERT_TRUE(FPeer.Accept());
    FPeer.SetSessionKey(SecondSessionKey);
    Connect(SecondSessionKey);
    const TTestPeerPacket packet = FPeer.ReceivePacket();
    EXPECT_EQ(packet.Header, (TKarvexClientPacketHeader{ClientPacketMagic, 9, 20, 16}));
    EXPECT_EQ(ReadPayloadInteger(packet.Payload, 0), 42) << "sent as it was queued";
    EXPECT_TRUE(FPeer.ReceiveRaw(1, 200ms).empty()) << "sent once";
    FThread.reset();
    EXPECT_TRUE(log.Lines().empty());
}

TEST(SendThreadHoldTest, CommandPoppedJustBeforeALossIsHeldForTheNextSession)
{
    TKarvexTestPeer peer;
    TTcpClient client;
    client.SetHost(u"127.0.0.1");
    client.SetPort(peer.Port());
    client.Connect();
    ASSERT_TRUE(peer.Accept());
    peer.SetSessionKey(FirstSessionKey);
    // A long pop time-out keeps the thread waiting on the queue when the loss comes.
    TKarvexClientCommandQueue queue(100, 250ms, 1000ms);
    TKarvexClientSendThread thread(client, queue);
    thread.Start();
    thread.SetSessionKey(FirstSessionKey);
    thread.SetConnected(true);
    std::this_thread::sleep_for(200ms);

    thread.SetConnected(false);
    Push(queue, Command(9, {0, 0, 0, 1}, 4)); // an answer queued right after the loss
    EXPECT_TRUE(peer.ReceiveRaw(1, 300ms).empty()) << "nothing leaves while the session is down";
    EXPECT_EQ(queue.Count(), 0u);

    thread.SetConnected(true);
    EXPECT_EQ(peer.ReceivePacket().Header.Command, 9u) << "the command was not dropped";
}

TEST(ConsumerThreadTest, WithoutAHandlerNothingIsTakenFromTheQueue)
{
    TKarvexClientCommandQueue queue(10, 50ms, 50ms);
    Push(queue, Command(1011, {}));
    TKarvexClientCommandConsumerThread thread(queue);
    thread.Start();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(queue.Count(), 1u);
}

TEST(ConsumerThreadTest, HandlesCommandsInOrderAndARaisingHandlerCostsOnlyItsCommand)
{
    TLogCapture log;
    TKarvexClientCommandQueue queue(10, 50ms, 50ms);
    TEventRecorder handled;
    {
        TKarvexClientCommandConsumerThread thread(queue);
        thread.OnCommandReceived = [&handled](const TKarvexClientPacketHeader& AHeader,
                                              std::span<const std::uint8_t> AData) {
            handled.Add(std::to_string(AHeader.Command) + "/" + std::to_string(AData.size()));
            if (AHeader.Command == 1002)
                throw std::runtime_error("decoder failed\r\non 1002");
            if (AHeader.Command == 1003)
                throw 42; // no std::exception: the thread must survive it all the same
        };
        for (std::uint32_t code : {1001u, 1002u, 1003u, 1004u})
            Push(queue, Command(code, TBytes(code - 1000, 0)));
        thread.Start();
        ASSERT_TRUE(handled.WaitFor("1004/4"));
    }
    EXPECT_EQ(handled.Events(), (std::vector<std::string>{"1001/1", "1002/2", "1003/3", "1004/4"}));
    EXPECT_EQ(queue.Count(), 0u);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("ERR 00002| TKarvexClientCommandConsumerThread.Execute --> "
                                   "Exception: decoder failed, on 1002"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("ERR 00002| TKarvexClientCommandConsumerThread.Execute --> "
                                   "Exception: unknown exception"))
        << lines[1];
}

TEST(KeepAliveThreadTest, RaisesAfterMoreThan30WholeSecondsByTheInjectedClock)
{
    TLogCapture log;
    auto clock = std::make_shared<TTestClock>();
    TEventRecorder ticks;
    int raised = 0;
    TKarvexClientKeepAliveThread thread(clock);
    thread.OnKeepAlive = [&] {
        ticks.Add("tick");
        ++raised;
        if (raised == 1)
            throw std::runtime_error("queue refused");
        if (raised == 2)
            throw 42;
    };
    thread.Start();
    ASSERT_TRUE(WaitForCondition([&] { return thread.Turns() >= 1; }))
        << "the start is noted and the first check made";
    // Each move of the clock wakes the thread for one more check; once that check is counted its
    // keep-alive, if one was due, has been raised.
    auto quiet = [&](std::chrono::milliseconds AMove, std::size_t ACount) {
        const std::uint64_t seen = thread.Turns();
        clock->Advance(AMove);
        return WaitForCondition([&] { return thread.Turns() > seen; }) &&
               ticks.Count("tick") == ACount;
    };
    EXPECT_TRUE(quiet(30s, 0)) << "30 whole seconds are not more than 30";
    EXPECT_TRUE(quiet(1s, 1));
    EXPECT_TRUE(quiet(30999ms, 1)) << "the raising handler did not shift the schedule";
    EXPECT_TRUE(quiet(1ms, 2));
    EXPECT_TRUE(quiet(-40s, 3)) << "a clock set back counts as well";
    EXPECT_TRUE(quiet(0ms, 3));

    const auto start = std::chrono::steady_clock::now();
    thread.Terminate();
    thread.WaitFor();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(
        "ERR 00002| TKarvexClientKeepAliveThread.Execute --> Exception: queue refused"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(
        "ERR 00002| TKarvexClientKeepAliveThread.Execute --> Exception: unknown exception"))
        << lines[1];
}

namespace {

// The calling thread's scheduling level: its niceness on POSIX, its priority on Windows (where
// one step below normal is THREAD_PRIORITY_BELOW_NORMAL); -100 when the system does not tell.
int CurrentThreadLevel()
{
#ifdef _WIN32
    const int priority = ::GetThreadPriority(::GetCurrentThread());
    return priority == THREAD_PRIORITY_ERROR_RETURN ? -100 : priority;
#else
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadID()));
    return errno == 0 ? value : -100;
#endif
}

} // namespace

TEST(KeepAliveThreadTest, RunsOneStepBelowNormalPriority)
{
    auto clock = std::make_shared<TTestClock>();
    std::atomic<int> level{-100};
    TKarvexClientKeepAliveThread thread(clock);
    thread.OnKeepAlive = [&level] { level = CurrentThreadLevel(); };
    const int normal = CurrentThreadLevel();
    thread.Start();
    ASSERT_TRUE(WaitForCondition([&] { return thread.Turns() >= 1; }));
    clock->Advance(31s);
    ASSERT_TRUE(WaitForCondition([&level] { return level != -100; }));
#ifdef _WIN32
    EXPECT_EQ(normal, THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(level, THREAD_PRIORITY_BELOW_NORMAL);
#else
    EXPECT_EQ(level, normal + TKarvexClientKeepAliveThread::LowerPriorityNice);
#endif
}

TEST(KeepAliveThreadTest, SleepsUntilTheNextCheckIsDueInsteadOfPolling)
{
    auto clock = std::make_shared<TTestClock>();
    std::atomic<int> raised{0};
    TKarvexClientKeepAliveThread thread(clock);
    thread.OnKeepAlive = [&raised] { ++raised; };
    thread.Start();
    ASSERT_TRUE(WaitForCondition([&] { return thread.Turns() >= 1; }));
    // A clock that stands still leaves the thread asleep: the next check is 31 s away.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(thread.Turns(), 1u) << "no check without a reason";
    clock->Advance(31s);
    ASSERT_TRUE(WaitForCondition([&raised] { return raised == 1; }));
    EXPECT_TRUE(WaitForCondition([&] { return thread.Turns() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(thread.Turns(), 2u);
}

TEST(KeepAliveThreadTest, NextCheckFallsOnTheNextWholeSecondPastTheInterval)
{
    const TDateTime tick = EncodeDateTime(2024, 3, 1, 12, 0, 0);
    struct Case
    {
        std::int64_t offsetMs; // now minus the last tick
        std::int64_t waitMs;
    };
    const Case cases[] = {
        {0, 31000},     // just ticked
        {30999, 1},     // 30 whole seconds: one millisecond to go
        {12345, 18655}, // on a steady clock
        {-5000, 36000}, // set back a little: first back to the tick, then 31 s on
        {31000, 1},     // due now (the check raises first; the wait never drops below 1 ms)
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            TKarvexClientKeepAliveThread::UntilNextCheck(IncMilliSecond(tick, c.offsetMs), tick, 30)
                .count(),
            c.waitMs)
            << c.offsetMs;
}

TEST(SendThreadWakeTest, MarkingTheSessionUpSendsAtOnceWithoutWaitingOutThePause)
{
    TKarvexTestPeer peer;
    TTcpClient client;
    client.SetHost(u"127.0.0.1");
    client.SetPort(peer.Port());
    client.SetConnectTimeout(std::chrono::milliseconds(2000));
    client.Connect();
    ASSERT_TRUE(peer.Accept());
    peer.SetSessionKey(FirstSessionKey);
    TKarvexClientCommandQueue queue(10);
    // A pause far longer than the wait below: only the wake-up can get the command out in time.
    TKarvexClientSendThread thread(client, queue, std::chrono::hours(1));
    thread.Start();
    Push(queue, Command(7, {}));
    EXPECT_TRUE(peer.ReceiveRaw(1, 100ms).empty()) << "nothing leaves while disconnected";
    thread.SetSessionKey(FirstSessionKey);
    thread.SetConnected(true);
    const auto packet = peer.ReceivePacket(5s);
    EXPECT_EQ(packet.Header, (TKarvexClientPacketHeader{ClientPacketMagic, 7, 0, 0}));
    // Waiting for work no longer wakes every pop time-out, and a stop still ends it at once.
    const auto start = std::chrono::steady_clock::now();
    thread.Terminate();
    thread.WaitFor();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(LinkThreadStopTest, EachThreadEndsWithinItsBound)
{
    TKarvexClientCommandQueue queue(10, 50ms, 200ms);
    TTcpClient client;
    struct Case
    {
        const char* name;
        std::function<std::unique_ptr<TThread>()> make;
        std::chrono::milliseconds bound;
    };
    const Case cases[] = {
        {"send, disconnected",
         [&] { return std::make_unique<TKarvexClientSendThread>(client, queue); }, 150ms},
        {"send, waiting on the queue",
         [&] {
             auto thread = std::make_unique<TKarvexClientSendThread>(client, queue);
             thread->SetConnected(true);
             return thread;
         },
         400ms},
        {"consumer, waiting on the queue",
         [&] {
             auto thread = std::make_unique<TKarvexClientCommandConsumerThread>(queue);
             thread->OnCommandReceived = [](const TKarvexClientPacketHeader&,
                                            std::span<const std::uint8_t>) {};
             return thread;
         },
         400ms},
        {"keep-alive", [] { return std::make_unique<TKarvexClientKeepAliveThread>(); }, 150ms},
    };
    for (const auto& c : cases) {
        auto thread = c.make();
        thread->Start();
        std::this_thread::sleep_for(50ms);
        const auto start = std::chrono::steady_clock::now();
        thread->Terminate();
        thread->WaitFor();
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound) << c.name;
    }
}

#include "LogTestSupport.h"

#include <atomic>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

class LogWriterThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FWriter = std::make_unique<TLogWriterThread>(FCache, FClock, FastTimings());
        FWriter->SetOnLogMessages([this](const TLogMessages* ABatch) {
            ++FFlushes;
            std::lock_guard lock(FReceivedLock);
            for (int i = 0; i < ABatch->Count(); ++i)
                FReceived.push_back(ABatch->Items(i).LogMessage());
        });
        FWriter->SetOnUpdateSettings([this](void* ASender) {
            EXPECT_EQ(ASender, nullptr);
            ++FReloads;
            if (FFailReload)
                throw std::runtime_error("reload failed");
        });
        FWriter->SetOnCleanup([this](void* ASender) {
            EXPECT_EQ(ASender, nullptr);
            ++FCleanups;
        });
    }

    void TearDown() override
    {
        FWriter->Terminate();
        FWriter->WaitFor();
    }

    void Queue(const std::u16string& AText)
    {
        auto record = std::make_unique<TLogMessage>();
        record->SetLogMessage(AText);
        std::lock_guard lock(LogCacheLock);
        FCache.Add(std::move(record));
    }

    // Moves the clock on and lets the writer look at it.
    void Advance(std::chrono::milliseconds ADelta)
    {
        FClock->Advance(ADelta);
        WaitForPasses(*FWriter);
    }

    std::vector<std::u16string> Received()
    {
        std::lock_guard lock(FReceivedLock);
        return FReceived;
    }

    TLogMessages FCache;
    std::shared_ptr<TManualClock> FClock =
        std::make_shared<TManualClock>(EncodeDateTime(2024, 2, 28, 23, 59, 30));
    std::unique_ptr<TLogWriterThread> FWriter;
    std::atomic<int> FFlushes{0}, FReloads{0}, FCleanups{0};
    std::atomic<bool> FFailReload{false};
    std::mutex FReceivedLock;
    std::vector<std::u16string> FReceived;
};

} // namespace

TEST_F(LogWriterThreadTest, NothingHappensAtStartAndEachIntervalMustBeExceeded)
{
    FWriter->Start();
    Queue(u"early");
    WaitForPasses(*FWriter, 5);
    EXPECT_EQ(FFlushes, 0);
    EXPECT_EQ(FReloads, 0);
    EXPECT_EQ(FCleanups, 0);

    Advance(1000ms); // exactly the interval: not yet
    EXPECT_EQ(FFlushes, 0);
    Advance(1ms);
    EXPECT_EQ(FFlushes, 1);
    EXPECT_EQ(Received(), std::vector<std::u16string>{u"early"});

    Advance(59998ms); // 60.999 s since start: 60 whole seconds, not more
    EXPECT_EQ(FReloads, 0);
    Advance(1ms);
    EXPECT_EQ(FReloads, 1);
    EXPECT_EQ(FCleanups, 0);

    Advance(3539999ms); // 3600.999 s since start
    EXPECT_EQ(FCleanups, 0);
    EXPECT_EQ(FReloads, 2);
    Advance(1ms);
    EXPECT_EQ(FCleanups, 1);

    // The next of each counts from when it last ran.
    const int flushes = FFlushes;
    Advance(500ms);
    EXPECT_EQ(FFlushes, flushes);
    Advance(501ms);
    EXPECT_EQ(FFlushes, flushes + 1);
}

TEST_F(LogWriterThreadTest, ClockSetBackCountsAsElapsed)
{
    FWriter->Start();
    WaitForPasses(*FWriter);
    Advance(-1001ms);
    EXPECT_EQ(FFlushes, 1);
    Advance(-61s);
    EXPECT_EQ(FReloads, 1);
}

TEST_F(LogWriterThreadTest, AFailedPassIsDroppedAndTheLoopGoesOn)
{
    FFailReload = true;
    FWriter->Start();
    WaitForPasses(*FWriter);
    Advance(61s); // flush and reload in the same pass; the reload throws
    EXPECT_EQ(FReloads, 1);
    EXPECT_EQ(FFlushes, 1);
    Queue(u"after the failure");
    Advance(1001ms);
    EXPECT_EQ(FFlushes, 2);
    EXPECT_EQ(Received(), std::vector<std::u16string>{u"after the failure"});
    Advance(61s);
    EXPECT_EQ(FReloads, 2);
}

TEST_F(LogWriterThreadTest, TerminationFlushesEverythingQueued)
{
    FWriter->Start();
    WaitForPasses(*FWriter);
    std::vector<std::u16string> expected;
    for (int i = 0; i < 1000; ++i) {
        expected.push_back(u"record " + std::u16string(1, char16_t(u'a' + i % 26)));
        Queue(expected.back());
    }
    FWriter->Terminate();
    FWriter->WaitFor();
    EXPECT_EQ(Received(), expected);
    EXPECT_EQ(FCache.Count(), 0);
}

TEST_F(LogWriterThreadTest, UnassignedCallbacksAreSkipped)
{
    TLogMessages cache;
    TLogWriterThread bare(cache, FClock, FastTimings());
    bare.Start();
    WaitForPasses(bare);
    FClock->Advance(3601s);
    WaitForPasses(bare);
    {
        std::lock_guard lock(LogCacheLock);
        cache.Add(std::make_unique<TLogMessage>());
    }
    bare.Terminate();
    bare.WaitFor();
    EXPECT_TRUE(bare.Finished());
    EXPECT_EQ(cache.Count(), 0);
}

namespace {

// A writer without a cap on its waits, whose every wait is recorded: long intervals, so that no
// wait can run out in real time while the test runs, and the clock moves only by hand.
class IdleWriterTest : public LogWriterThreadTest
{
protected:
    void SetUp() override
    {
        LogWriterThreadTest::SetUp();
        TLogWriterTimings timings;
        timings.FlushInterval = 10min;
        timings.ReloadInterval = 1h;
        timings.CleanupInterval = 2h;
        FWriter = std::make_unique<TLogWriterThread>(FCache, FClock, timings);
        FWriter->SetOnLogMessages([this](const TLogMessages* ABatch) {
            ++FFlushes;
            std::lock_guard lock(FReceivedLock);
            for (int i = 0; i < ABatch->Count(); ++i)
                FReceived.push_back(ABatch->Items(i).LogMessage());
        });
        FWriter->SetOnUpdateSettings([this](void*) { ++FReloads; });
        FWriter->SetOnCleanup([this](void*) { ++FCleanups; });
        FWriter->SetHasPendingLines([this] { return FPendingLines.load(); });
        FWriter->SetOnWait([this](std::chrono::milliseconds AWait) {
            std::lock_guard lock(FWaitsLock);
            FWaits.push_back(AWait);
        });
    }

    // Waits until the writer has begun its AIndex-th wait (from 1) and returns its length.
    std::chrono::milliseconds WaitNumber(std::size_t AIndex)
    {
        const bool begun = WaitUntil([&] {
            std::lock_guard lock(FWaitsLock);
            return FWaits.size() >= AIndex;
        });
        if (!begun) {
            ADD_FAILURE() << "the writer never began wait " << AIndex;
            return {};
        }
        std::lock_guard lock(FWaitsLock);
        return FWaits[AIndex - 1];
    }

    // Queues a record as the manager does: the first one into an empty cache wakes the writer.
    void QueueAndSignal(const std::u16string& AText)
    {
        bool first = false;
        {
            std::lock_guard lock(LogCacheLock);
            first = FCache.Count() == 0;
        }
        Queue(AText);
        if (first)
            FWriter->WakeSignal()->Notify();
    }

    std::atomic<bool> FPendingLines{false};
    std::mutex FWaitsLock;
    std::vector<std::chrono::milliseconds> FWaits;
};

} // namespace

// Every pass has a reason: the start, a first record, a deadline. Nothing queued means no flush
// deadline at all; a record gives one just over the flush interval after the last flush; the
// flush comes exactly then, and afterwards the writer sleeps until the reload again.
TEST_F(IdleWriterTest, EachWaitLastsUntilTheNextDeadline)
{
    using std::chrono::milliseconds;
    FWriter->Start();
    EXPECT_EQ(WaitNumber(1), milliseconds(3601000)); // the reload, 3601 s after the start

    FClock->Advance(5min);
    QueueAndSignal(u"first");
    EXPECT_EQ(WaitNumber(2), milliseconds(300001)); // 600.001 s after the start
    QueueAndSignal(u"second"); // the flush deadline is set already: no pass for it
    FClock->Advance(300001ms);
    FWriter->Wake(); // stands in for the wait running out
    EXPECT_EQ(WaitNumber(3), milliseconds(3000999));
    EXPECT_EQ(Received(), (std::vector<std::u16string>{u"first", u"second"}));
    EXPECT_EQ(FFlushes, 1);
    EXPECT_EQ(FWriter->Passes(), 3u);

    // Lines that wait for the files keep the flush deadline alive without a record.
    FPendingLines = true;
    FClock->Advance(1s);
    FWriter->Wake();
    EXPECT_EQ(WaitNumber(4), milliseconds(599001));
    FPendingLines = false;

    // The reload and the clean-up keep their own deadlines.
    FClock->Advance(2999999ms); // 3601 s after the start
    FWriter->Wake();
    EXPECT_EQ(WaitNumber(5), milliseconds(3600000)); // now the clean-up comes first
    EXPECT_EQ(FReloads, 1);
    FClock->Advance(3600s);
    FWriter->Wake();
    WaitNumber(6);
    EXPECT_EQ(FCleanups, 1);
    EXPECT_EQ(FReloads, 1); // 3600 s since the last reload: not more than that
    EXPECT_EQ(FWriter->Passes(), 6u);
}

// With the real clock and a short flush interval the wait runs out by itself and the record is
// handed on without any other wake-up; termination wakes a writer that sleeps for an hour.
TEST(LogWriterWakeTest, TheWaitRunsOutAtTheFlushDeadlineAndTerminationEndsIt)
{
    TLogMessages cache;
    TLogWriterTimings timings;
    timings.FlushInterval = 20ms;
    timings.ReloadInterval = 1h;
    TLogWriterThread writer(cache, std::make_shared<TSystemClock>(), timings);
    std::atomic<int> received{0};
    writer.SetOnLogMessages([&](const TLogMessages* ABatch) { received += ABatch->Count(); });
    writer.Start();
    WaitForPassCount(writer, 1);
    {
        std::lock_guard lock(LogCacheLock);
        cache.Add(std::make_unique<TLogMessage>());
    }
    writer.Wake();
    EXPECT_TRUE(WaitUntil([&] { return received != 0; }));
    EXPECT_EQ(received, 1);

    const auto before = std::chrono::steady_clock::now();
    writer.Terminate();
    writer.WaitFor();
    EXPECT_TRUE(writer.Finished());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

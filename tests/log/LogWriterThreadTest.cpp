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

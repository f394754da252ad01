/*
 * Tests TThread through TSleeper, whose Execute counts passes and sleeps ten minutes each. A
 * thread does nothing until Start and runs on an operating system thread of its own. Terminate
 * cuts the sleep short so that WaitFor returns. The destructor stops and joins the thread, so a
 * test may end while it still runs.
 */
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class TSleeper : public TThread
{
public:
    ~TSleeper() override
    {
        Terminate();
        WaitFor();
    }
    std::atomic<int> Passes{0};
    std::atomic<bool> SleepCutShort{false};
    std::atomic<std::uint32_t> Id{0};

protected:
    void Execute() override
    {
        Id = GetCurrentThreadID();
        while (!Terminated()) {
            ++Passes;
            // With ten minutes asked, the tests only end in time when Terminate wakes this sleep
            // early.
            if (!Sleep(10min))
                SleepCutShort = true;
        }
    }
};

} // namespace

TEST(ThreadTest, IsCreatedSuspendedAndRunsOnlyAfterStart)
{
    TSleeper thread;
    EXPECT_FALSE(thread.Started());
    EXPECT_EQ(thread.Passes, 0);
    thread.Start();
    while (thread.Passes == 0)
        std::this_thread::yield();
    EXPECT_TRUE(thread.Started());
    EXPECT_FALSE(thread.Finished());
}

TEST(ThreadTest, TerminateWakesALongSleepAndWaitForReturns)
{
    TSleeper thread;
    thread.Start();
    while (thread.Passes == 0)
        std::this_thread::yield();
    thread.Terminate();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    EXPECT_TRUE(thread.SleepCutShort);
    // Exactly one pass: the woken loop sees Terminated and leaves without sleeping again.
    EXPECT_EQ(thread.Passes, 1);
}

TEST(ThreadTest, RunsOnItsOwnOperatingSystemThread)
{
    TSleeper thread;
    thread.Start();
    while (thread.Id == 0)
        std::this_thread::yield();
    EXPECT_NE(thread.Id, GetCurrentThreadID());
}

TEST(ThreadTest, WaitForOnANeverStartedThreadReturnsAtOnce)
{
    TSleeper thread;
    thread.Terminate();
    thread.WaitFor();
    // Never started, the thread has nothing to wait for and does not count as finished.
    EXPECT_FALSE(thread.Finished());
}

/*
 * Exercises a bounded queue that hands owned commands between threads. Push takes a unique_ptr by
 * reference and empties it only when the command is accepted. Push waits up to its time-out for a
 * free slot, and Pop waits up to its own time-out for a command. Only pushes that give up are
 * counted as refusals. PopWhenAvailable keeps waiting across pop time-outs until a command arrives
 * or InterruptPops is called.
 */
#include "link/KarvexCommandQueue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The header holds only a code, and the tests read it back to check the order of the commands.
std::unique_ptr<TKarvexClientCommand> Command(std::uint32_t ACode)
{
    auto command = std::make_unique<TKarvexClientCommand>();
    command->SetCommandHeader({ClientPacketMagic, ACode, 0, 0});
    return command;
}

} // namespace

TEST(KarvexCommandQueueTest, FirstInFirstOutAcrossTheRingsWrap)
{
    // Depth 3 with two pushes and two pops per round moves the queue's start by two slots each
    // round. The later rounds therefore push and pop across the end of the three slots.
    TKarvexClientCommandQueue queue(3, 10ms, 10ms);
    std::uint32_t next = 0;
    for (int round = 0; round < 4; ++round) {
        for (std::uint32_t i = 0; i < 2; ++i) {
            auto command = Command(100 + round * 2 + i);
            ASSERT_TRUE(queue.Push(command));
            EXPECT_EQ(command, nullptr) << "the queue owns a pushed command";
        }
        for (int i = 0; i < 2; ++i) {
            auto command = queue.Pop();
            ASSERT_NE(command, nullptr);
            EXPECT_EQ(command->CommandHeader().Command, 100 + next++);
        }
    }
    EXPECT_EQ(queue.Count(), 0u);
}

TEST(KarvexCommandQueueTest, FullQueueTimesOutAndLeavesTheCommandWithTheCaller)
{
    TKarvexClientCommandQueue queue(2, 30ms, 30ms);
    for (std::uint32_t i = 0; i < 2; ++i) {
        auto command = Command(i);
        ASSERT_TRUE(queue.Push(command));
    }
    auto extra = Command(99);
    const auto start = std::chrono::steady_clock::now();
    // Both slots are taken, so the push waits out its full 30 ms, returns false and leaves the
    // command with the caller.
    EXPECT_FALSE(queue.Push(extra));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->CommandHeader().Command, 99u);
    EXPECT_EQ(queue.Count(), 2u);
    EXPECT_EQ(queue.RefusedPushes(), 1u) << "only the refused push counts";
    // Pushing the same command again is refused again and counts as a second refusal.
    EXPECT_FALSE(queue.Push(extra));
    EXPECT_EQ(queue.RefusedPushes(), 2u);
}

TEST(KarvexCommandQueueTest, EmptyQueuePopTimesOutWithNothing)
{
    TKarvexClientCommandQueue queue(2, 30ms, 30ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(KarvexCommandQueueTest, WaitingPushAndPopAreWokenByTheOtherSide)
{
    // With depth 1, every push after the first must wait for the consumer's pop. The 5 s time-outs
    // are far longer than the hand-off needs, so a refusal here would mean a waiting side was not
    // woken.
    TKarvexClientCommandQueue queue(1, 5s, 5s);
    std::thread consumer([&queue] {
        for (std::uint32_t i = 0; i < 50; ++i) {
            auto command = queue.Pop();
            ASSERT_NE(command, nullptr);
            EXPECT_EQ(command->CommandHeader().Command, i);
        }
    });
    for (std::uint32_t i = 0; i < 50; ++i) {
        auto command = Command(i);
        ASSERT_TRUE(queue.Push(command));
    }
    consumer.join();
    EXPECT_EQ(queue.RefusedPushes(), 0u) << "a push that waited and then got a slot is no refusal";
}

TEST(KarvexCommandQueueTest, DefaultsAreTheLinksTimeOuts)
{
    TKarvexClientCommandQueue queue(1000);
    EXPECT_EQ(queue.Depth(), 1000u);
    EXPECT_EQ(TKarvexClientCommandQueue::DefaultPushTimeout, 250ms);
    EXPECT_EQ(TKarvexClientCommandQueue::DefaultPopTimeout, 2000ms);
}

TEST(KarvexCommandQueueTest, PopWhenAvailableWaitsPastThePopTimeOutUntilWorkOrInterrupt)
{
    TKarvexClientCommandQueue queue(4, 50ms, 20ms);
    std::thread producer([&queue] {
        std::this_thread::sleep_for(150ms); // several pop time-outs
        auto command = std::make_unique<TKarvexClientCommand>();
        command->SetCommandHeader({ClientPacketMagic, 11, 0, 0});
        queue.Push(command);
    });
    // The 20 ms pop time-out runs out several times while the producer sleeps, so a command here
    // shows PopWhenAvailable kept waiting.
    const auto command = queue.PopWhenAvailable();
    producer.join();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->CommandHeader().Command, 11u);

    std::thread stopper([&queue] {
        std::this_thread::sleep_for(50ms);
        queue.InterruptPops();
    });
    // The queue is empty, so only the stopper's InterruptPops ends this wait, and PopWhenAvailable
    // then returns null.
    EXPECT_EQ(queue.PopWhenAvailable(), nullptr);
    stopper.join();
}

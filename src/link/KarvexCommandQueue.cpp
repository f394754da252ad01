/*
 * A fixed-depth ring buffer of owned commands, guarded by one mutex, with one condition variable
 * for waiting consumers and one for waiting producers. Push waits up to the push time-out for a
 * free slot and then wakes one consumer. Pop and PopWhenAvailable take the command at the head and
 * then wake one producer. The destructor's shut-down flag and InterruptPops release waiters
 * through flags that every wait predicate checks.
 */
#include "link/KarvexCommandQueue.h"

#include <stdexcept>

TKarvexClientCommandQueue::TKarvexClientCommandQueue(std::size_t ADepth,
                                                     std::chrono::milliseconds APushTimeout,
                                                     std::chrono::milliseconds APopTimeout)
    : FSlots(ADepth), FPushTimeout(APushTimeout), FPopTimeout(APopTimeout)
{
    // FSlots is already built when this runs; a zero depth must be refused, since every slot index
    // is taken modulo FSlots.size() and no push could ever find room.
    if (ADepth == 0)
        throw std::invalid_argument("A command queue needs at least one slot");
}

TKarvexClientCommandQueue::~TKarvexClientCommandQueue()
{
    {
        std::lock_guard lock(FLock);
        // The flag is set under the lock so that no waiter can test its predicate between the
        // change and the notify and then sleep past it.
        FShutDown = true;
    }
    FNotEmpty.notify_all();
    FNotFull.notify_all();
}

bool TKarvexClientCommandQueue::Push(std::unique_ptr<TKarvexClientCommand>& ACommand)
{
    {
        std::unique_lock lock(FLock);
        if (!FNotFull.wait_for(lock, FPushTimeout,
                               [this] { return FShutDown || FCount < FSlots.size(); })) {
            ++FRefusedPushes;
            return false;
        }
        if (FShutDown) {
            ACommand.reset();
            return true;
        }
        // The tail slot follows the head by the count. With depth 4, head 3 and count 2, the
        // command goes to (3 + 2) % 4 = 1.
        FSlots[(FHead + FCount) % FSlots.size()] = std::move(ACommand);
        ++FCount;
    }
    FNotEmpty.notify_one();
    return true;
}

std::unique_ptr<TKarvexClientCommand> TKarvexClientCommandQueue::TakeOldest()
{
    if (FCount == 0)
        return nullptr;
    auto command = std::move(FSlots[FHead]);
    FHead = (FHead + 1) % FSlots.size();
    --FCount;
    return command;
}

std::unique_ptr<TKarvexClientCommand> TKarvexClientCommandQueue::Pop()
{
    std::unique_ptr<TKarvexClientCommand> command;
    {
        std::unique_lock lock(FLock);
        if (!FNotEmpty.wait_for(lock, FPopTimeout,
                                [this] { return FShutDown || FPopsInterrupted || FCount > 0; }))
            return nullptr;
        command = TakeOldest();
    }
    // A producer is woken only when a slot was freed; an empty pop that ends by interruption or
    // shut-down frees none.
    if (command)
        FNotFull.notify_one();
    return command;
}

std::unique_ptr<TKarvexClientCommand> TKarvexClientCommandQueue::PopWhenAvailable()
{
    std::unique_ptr<TKarvexClientCommand> command;
    {
        std::unique_lock lock(FLock);
        FNotEmpty.wait(lock, [this] { return FShutDown || FPopsInterrupted || FCount > 0; });
        command = TakeOldest();
    }
    if (command)
        FNotFull.notify_one();
    return command;
}

void TKarvexClientCommandQueue::InterruptPops()
{
    {
        std::lock_guard lock(FLock);
        FPopsInterrupted = true;
    }
    FNotEmpty.notify_all();
}

std::size_t TKarvexClientCommandQueue::Count() const
{
    std::lock_guard lock(FLock);
    return FCount;
}

std::uint64_t TKarvexClientCommandQueue::RefusedPushes() const
{
    std::lock_guard lock(FLock);
    return FRefusedPushes;
}

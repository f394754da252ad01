#pragma once

// The bounded first-in first-out queue of framed commands between the link threads.

#include "link/KarvexClientTypes.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class TKarvexClientCommandQueue
{
public:
    static constexpr std::chrono::milliseconds DefaultPushTimeout{250};
    static constexpr std::chrono::milliseconds DefaultPopTimeout{2000};

    explicit TKarvexClientCommandQueue(std::size_t ADepth,
                                       std::chrono::milliseconds APushTimeout = DefaultPushTimeout,
                                       std::chrono::milliseconds APopTimeout = DefaultPopTimeout);
    // Shuts the queue down (waking every waiter) and frees the commands still in it.
    ~TKarvexClientCommandQueue();
    TKarvexClientCommandQueue(const TKarvexClientCommandQueue&) = delete;
    TKarvexClientCommandQueue& operator=(const TKarvexClientCommandQueue&) = delete;

    // Stores the command at the tail and empties ACommand. When the queue stays full for the
    // push time-out, returns false and leaves the command with the caller. A shut-down queue
    // takes the command (and frees it) and reports success.
    bool Push(std::unique_ptr<TKarvexClientCommand>& ACommand);
    // The oldest command, or nullptr when the queue stays empty for the pop time-out or is shut
    // down and empty.
    std::unique_ptr<TKarvexClientCommand> Pop();
    // The oldest command, waiting for one without the pop time-out: nullptr only once the queue
    // is shut down or its pops are interrupted. For a thread that has nothing else to do until
    // work or its stop request arrives.
    std::unique_ptr<TKarvexClientCommand> PopWhenAvailable();

    // From now on a pop of an empty queue returns nothing at once, and pops waiting now return:
    // the threads that pop can see their stop request without waiting out the pop time-out.
    // Pushes are not affected.
    void InterruptPops();

    std::size_t Depth() const { return FSlots.size(); }
    std::size_t Count() const;
    // Pushes that found the queue full for the whole push time-out, since the queue was made:
    // a measure of how often producers were held back.
    std::uint64_t RefusedPushes() const;

private:
    // Takes the oldest command under the held lock; nullptr when there is none.
    std::unique_ptr<TKarvexClientCommand> TakeOldest();

    std::vector<std::unique_ptr<TKarvexClientCommand>> FSlots;
    std::size_t FCount = 0;
    std::size_t FHead = 0;
    std::uint64_t FRefusedPushes = 0;
    mutable std::mutex FLock;
    std::condition_variable FNotEmpty;
    std::condition_variable FNotFull;
    bool FShutDown = false;
    bool FPopsInterrupted = false;
    const std::chrono::milliseconds FPushTimeout;
    const std::chrono::milliseconds FPopTimeout;
};

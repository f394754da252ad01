#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A worker thread that is created suspended and started later.
//
// Derived classes put their body into Execute() and poll Terminated(). Sleep() returns early
// when termination is requested, so no worker sleeps through a shut-down.
//
// Ownership: whoever starts a thread calls Terminate() and WaitFor() before destroying it. The
// destructor of a derived class must do so itself when its members are used by Execute(): the
// base destructor only runs after the derived members are gone.
class TThread
{
public:
    TThread() = default;
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts Execute() on a new thread; a second call does nothing.
    void Start();
    // Asks the body to end: sets Terminated(), wakes a Sleep() and calls Terminating().
    void Terminate();
    // Ends a Sleep() under way at once (it returns true), or the next one when none is under
    // way: work has arrived or a deadline has moved. Callable from any thread.
    void Wake();
    // Waits until the body has ended (returns at once when it never started).
    void WaitFor();

    bool Terminated() const { return FTerminated.load(); }
    bool Started() const { return FStarted; }
    bool Finished() const { return FFinished.load(); }

    // Niceness of the thread (0 normal, positive is lower), counted from the level the program
    // runs at; on Windows mapped onto the thread priorities. Applied when the thread starts, or
    // at once when it already runs.
    void SetPriority(int ANice);

protected:
    virtual void Execute() = 0;
    // Called by Terminate() on the terminating thread, after Terminated() is set: a body that
    // blocks somewhere other than in Sleep() (a queue, a socket) ends that wait here. Not called
    // once the derived object is being destroyed by the base destructor.
    virtual void Terminating() {}

    // Sleeps up to ADuration; returns false when it was cut short by Terminate(), true when it
    // ran out or was ended by Wake().
    bool Sleep(std::chrono::milliseconds ADuration);

private:
    void Run();

    std::thread FThread;
    bool FStarted = false;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<int> FNice{0};
    std::atomic<int> FNativeId{0};
    bool FWakeRequested = false;
    std::mutex FSleepLock;
    std::condition_variable FSleepWake;
};

// Operating-system identifier of the calling thread (the kernel's thread id on Linux).
std::uint32_t GetCurrentThreadID();

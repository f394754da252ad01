#pragma once

// Runs the work that needs the user's data protection key (opening the kept tag password,
// protecting a new one) on a thread of its own, one job after another in the order given: the
// key's store, the desktop's keyring, may take long or not answer at all, and neither the start
// nor the window may wait for it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TKeyStoreWorker
{
public:
    using TJob = std::function<void()>;

    TKeyStoreWorker() = default;
    // Finish, then the thread ends.
    ~TKeyStoreWorker();
    TKeyStoreWorker(const TKeyStoreWorker&) = delete;
    TKeyStoreWorker& operator=(const TKeyStoreWorker&) = delete;

    // Queues AJob; the thread starts with the first one.
    void Run(TJob AJob);
    // Whether a job waits or runs.
    bool Busy() const;
    // At the program's end: the keyring is no longer waited for (what still needs the key takes
    // it from the key file), and every job handed over has run when this returns.
    void Finish();

private:
    void Loop(const std::stop_token& AStop);

    mutable std::mutex FLock;
    std::condition_variable_any FWork;
    std::condition_variable FIdle;
    std::deque<TJob> FJobs;
    bool FRunning = false;
    std::jthread FThread;
};

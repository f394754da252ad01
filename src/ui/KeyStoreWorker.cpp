/*
 * Runs queued jobs one at a time, in order, on a thread that starts with the first job. FLock
 * guards the queue and FRunning; FWork wakes the loop for a new job, and FIdle wakes Finish once
 * the queue is empty and no job runs. A job's exception is logged and the loop goes on.
 */
#include "KeyStoreWorker.h"

#include "log/KarvexLog.h"
#include "platform/DataProtection.h"
#include "platform/TextConv.h"

#include <exception>
#include <utility>

TKeyStoreWorker::~TKeyStoreWorker()
{
    Finish();
    FThread.request_stop();
    // Wakes the loop so its wait sees the stop request and returns false, ending the thread.
    FWork.notify_all();
}

void TKeyStoreWorker::Run(TJob AJob)
{
    std::lock_guard hold(FLock);
    FJobs.push_back(std::move(AJob));
    if (!FThread.joinable())
        FThread = std::jthread([this](const std::stop_token& AStop) { Loop(AStop); });
    FWork.notify_one();
}

bool TKeyStoreWorker::Busy() const
{
    std::lock_guard hold(FLock);
    return FRunning || !FJobs.empty();
}

void TKeyStoreWorker::Finish()
{
    std::unique_lock hold(FLock);
    if (!FRunning && FJobs.empty())
        return;
    EndKeyStoreWaits();
    FIdle.wait(hold, [this] { return !FRunning && FJobs.empty(); });
}

void TKeyStoreWorker::Loop(const std::stop_token& AStop)
{
    std::unique_lock hold(FLock);
    while (FWork.wait(hold, AStop, [this] { return !FJobs.empty(); })) {
        TJob job = std::move(FJobs.front());
        FJobs.pop_front();
        FRunning = true;
        // Unlocked while the job runs, so Run and Busy never wait for a slow job.
        hold.unlock();
        try {
            job();
        } catch (const std::exception& error) {
            LogError(0, u"TKeyStoreWorker.Execute --> Exception: " + Utf8ToUtf16(error.what()));
        }
        hold.lock();
        FRunning = false;
        // Only when nothing is queued, since Finish waits for an empty queue, not for one job.
        if (FJobs.empty())
            FIdle.notify_all();
    }
}

#include "log/LogWriterThread.h"

#include "log/LogManager.h"

#include <algorithm>

void TLogWriterWake::Notify()
{
    {
        std::lock_guard lock(FLock);
        FPending = true;
    }
    FSignal.notify_one();
}

void TLogWriterWake::Clear()
{
    std::lock_guard lock(FLock);
    FPending = false;
}

void TLogWriterWake::Wait(std::chrono::milliseconds ATimeout, const std::function<bool()>& AStop)
{
    std::unique_lock lock(FLock);
    FSignal.wait_for(lock, ATimeout, [&] { return FPending || AStop(); });
}

TLogWriterThread::TLogWriterThread(TLogMessages& ALogCache, std::shared_ptr<const TClock> AClock,
                                   const TLogWriterTimings& ATimings)
    : FLogCache(ALogCache), FClock(AClock ? std::move(AClock) : TClock::Instance()),
      FTimings(ATimings)
{
}

TLogWriterThread::~TLogWriterThread()
{
    // The body uses this object's members: it must have ended before they go.
    Terminate();
    WaitFor();
}

namespace {

// Milliseconds until more than AAfter milliseconds lie between ALast and ANow; 0 when that is
// already so. Distances are absolute, so a clock set back counts as elapsed time too.
std::int64_t Remaining(TDateTime ANow, TDateTime ALast, std::int64_t AAfter)
{
    const std::int64_t elapsed = MilliSecondsBetween(ANow, ALast);
    return elapsed > AAfter ? 0 : AAfter + 1 - elapsed;
}

} // namespace

void TLogWriterThread::Execute()
{
    const TDateTime start = FClock->Now();
    TDateTime lastFlush = start;
    TDateTime lastReload = start;
    TDateTime lastCleanup = start;
    // "More than N whole seconds" is reached at N + 1 seconds.
    const std::int64_t flushAfter = FTimings.FlushInterval.count();
    const std::int64_t reloadAfter = (FTimings.ReloadInterval.count() + 1) * 1000 - 1;
    const std::int64_t cleanupAfter = (FTimings.CleanupInterval.count() + 1) * 1000 - 1;

    while (!Terminated()) {
        // A record queued from here on wakes the wait below.
        FWake->Clear();
        try {
            TDateTime now = FClock->Now();
            if (MilliSecondsBetween(now, lastFlush) > FTimings.FlushInterval.count()) {
                lastFlush = now;
                FlushLogCache();
            }
            now = FClock->Now();
            if (SecondsBetween(now, lastReload) > FTimings.ReloadInterval.count()) {
                lastReload = now;
                if (FOnUpdateSettings)
                    FOnUpdateSettings(nullptr);
            }
            now = FClock->Now();
            if (SecondsBetween(now, lastCleanup) > FTimings.CleanupInterval.count()) {
                lastCleanup = now;
                if (FOnCleanup)
                    FOnCleanup(nullptr);
            }
        } catch (...) {
            // The writer has nowhere to report its own failures; the next pass tries again.
        }
        FPasses.fetch_add(1);

        std::int64_t wait = 0;
        try {
            const TDateTime now = FClock->Now();
            wait = std::min(Remaining(now, lastReload, reloadAfter),
                            Remaining(now, lastCleanup, cleanupAfter));
            if (HasWork())
                wait = std::min(wait, Remaining(now, lastFlush, flushAfter));
        } catch (...) {
            wait = FTimings.FlushInterval.count();
        }
        if (FTimings.PassSleep.count() > 0)
            wait = std::min<std::int64_t>(wait, FTimings.PassSleep.count());
        if (FOnWait)
            FOnWait(std::chrono::milliseconds(wait));
        if (wait > 0)
            FWake->Wait(std::chrono::milliseconds(wait), [this] { return Terminated(); });
    }

    try {
        FlushLogCache();
    } catch (...) {
    }
}

bool TLogWriterThread::HasWork() const
{
    {
        std::lock_guard lock(LogCacheLock);
        if (FLogCache.Count() > 0)
            return true;
    }
    return FHasPendingLines && FHasPendingLines();
}

void TLogWriterThread::FlushLogCache()
{
    // The records change hands under the lock; producers never wait for more than that.
    TLogMessages batch;
    {
        std::lock_guard lock(LogCacheLock);
        batch.Swap(FLogCache);
    }
    DoLogMessages(&batch);
}

void TLogWriterThread::DoLogMessages(const TLogMessages* ALogMessages)
{
    if (FOnLogMessages)
        FOnLogMessages(ALogMessages);
}

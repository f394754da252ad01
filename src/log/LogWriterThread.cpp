#include "log/LogWriterThread.h"

#include "log/LogManager.h"

#include <mutex>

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

void TLogWriterThread::Execute()
{
    const TDateTime start = FClock->Now();
    TDateTime lastFlush = start;
    TDateTime lastReload = start;
    TDateTime lastCleanup = start;

    while (!Terminated()) {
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
        Sleep(FTimings.PassSleep);
    }

    try {
        FlushLogCache();
    } catch (...) {
    }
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

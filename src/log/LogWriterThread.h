#pragma once

#include "log/LogMessages.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// How often the log writer does what. The defaults are those of the product; tests cap the
// wait and move a fake clock on instead of waiting.
struct TLogWriterTimings
{
    // A flush when more than this lies between the last flush and now.
    std::chrono::milliseconds FlushInterval{1000};
    // A settings reload, and a history clean-up, when more than these whole seconds have passed.
    std::chrono::seconds ReloadInterval{60};
    std::chrono::seconds CleanupInterval{3600};
    // The longest one wait for the next deadline lasts, so that the writer looks at its clock
    // again at least that often (for a clock that is moved by hand); 0 waits for the deadline.
    std::chrono::milliseconds PassSleep{0};
};

// Wakes the log writer before its next deadline: the producers signal a record queued into an
// empty cache, Terminate() the end. Shared between the writer and its manager.
class TLogWriterWake
{
public:
    void Notify();

private:
    friend class TLogWriterThread;
    // Forgets the signals so far; the pass that follows sees everything queued before.
    void Clear();
    // Waits up to ATimeout for a signal or until AStop() holds.
    void Wait(std::chrono::milliseconds ATimeout, const std::function<bool()>& AStop);

    std::mutex FLock;
    std::condition_variable FSignal;
    bool FPending = false;
};

// The log writer: about once a second it takes the whole cache of queued records at once and
// hands the batch to OnLogMessages; about once a minute it raises OnUpdateSettings and about once
// an hour OnCleanup. A failure in a pass is dropped and the loop goes on; only Terminate() ends
// it, after a last flush that hands on everything still queued.
//
// Between passes it sleeps until the next thing is due: the next reload, the next clean-up, and
// the next flush only while records are queued or lines wait for the files (HasWork). A record
// queued into an empty cache wakes it (WakeSignal()), so an idle writer stays asleep and a flush
// still comes at the latest just over FlushInterval after the last one.
class TLogWriterThread : public TThread
{
public:
    // ALogCache is shared with the producers under LogCacheLock; it is not owned.
    TLogWriterThread(TLogMessages& ALogCache, std::shared_ptr<const TClock> AClock,
                     const TLogWriterTimings& ATimings = {});
    ~TLogWriterThread() override;

    // What the producers signal; stays valid as long as one holder keeps it.
    const std::shared_ptr<TLogWriterWake>& WakeSignal() const { return FWake; }
    // Wakes the writer for one pass, as a new record does.
    void Wake() { FWake->Notify(); }

    // Whether lines wait for the next flush besides the queued records (lines that found the
    // files held by other clients). Assign before Start(); unassigned means none.
    void SetHasPendingLines(std::function<bool()> AEvent) { FHasPendingLines = std::move(AEvent); }
    // Receives each wait the writer begins (how long at most) before it begins it. Assign before
    // Start(); for tests and figures.
    void SetOnWait(std::function<void(std::chrono::milliseconds)> AEvent)
    {
        FOnWait = std::move(AEvent);
    }

    // Assign before Start(); a callback that is not assigned is skipped.
    void SetOnLogMessages(TLogMessagesEvent AEvent) { FOnLogMessages = std::move(AEvent); }
    void SetOnUpdateSettings(TNotifyEvent AEvent) { FOnUpdateSettings = std::move(AEvent); }
    void SetOnCleanup(TNotifyEvent AEvent) { FOnCleanup = std::move(AEvent); }
    const TLogMessagesEvent& OnLogMessages() const { return FOnLogMessages; }
    const TNotifyEvent& OnUpdateSettings() const { return FOnUpdateSettings; }
    const TNotifyEvent& OnCleanup() const { return FOnCleanup; }

    // Passes of the loop completed so far; lets tests wait for the writer to see a new time.
    std::uint64_t Passes() const { return FPasses.load(); }

protected:
    void Execute() override;
    // Cuts the wait for the next deadline short, so Terminate() ends the loop at once.
    void Terminating() override { FWake->Notify(); }

private:
    void FlushLogCache();
    void DoLogMessages(const TLogMessages* ALogMessages);
    bool HasWork() const;

    TLogMessages& FLogCache;
    TLogMessagesEvent FOnLogMessages;
    TNotifyEvent FOnUpdateSettings;
    TNotifyEvent FOnCleanup;
    std::shared_ptr<const TClock> FClock;
    TLogWriterTimings FTimings;
    std::atomic<std::uint64_t> FPasses{0};
    std::function<bool()> FHasPendingLines;
    std::function<void(std::chrono::milliseconds)> FOnWait;
    std::shared_ptr<TLogWriterWake> FWake = std::make_shared<TLogWriterWake>();
};

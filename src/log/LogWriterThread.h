#pragma once

#include "log/LogMessages.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

// How often the log writer does what. The defaults are those of the product; tests shorten the
// pass sleep and move a fake clock on instead of waiting.
struct TLogWriterTimings
{
    // A flush when more than this lies between the last flush and now.
    std::chrono::milliseconds FlushInterval{1000};
    // A settings reload, and a history clean-up, when more than these whole seconds have passed.
    std::chrono::seconds ReloadInterval{60};
    std::chrono::seconds CleanupInterval{3600};
    // Sleep at the end of every pass.
    std::chrono::milliseconds PassSleep{100};
};

// The log writer: about once a second it takes the whole cache of queued records at once and
// hands the batch to OnLogMessages; about once a minute it raises OnUpdateSettings and about once
// an hour OnCleanup. A failure in a pass is dropped and the loop goes on; only Terminate() ends
// it, after a last flush that hands on everything still queued.
class TLogWriterThread : public TThread
{
public:
    // ALogCache is shared with the producers under LogCacheLock; it is not owned.
    TLogWriterThread(TLogMessages& ALogCache, std::shared_ptr<const TClock> AClock,
                     const TLogWriterTimings& ATimings = {});
    ~TLogWriterThread() override;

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

private:
    void FlushLogCache();
    void DoLogMessages(const TLogMessages* ALogMessages);

    TLogMessages& FLogCache;
    TLogMessagesEvent FOnLogMessages;
    TNotifyEvent FOnUpdateSettings;
    TNotifyEvent FOnCleanup;
    std::shared_ptr<const TClock> FClock;
    TLogWriterTimings FTimings;
    std::atomic<std::uint64_t> FPasses{0};
};

/*
 * Times the link's reconnects. It provides a clock interface with a real steady clock and a
 * manually advanced one, a random source of fractions between 0 and 1, and a backoff that draws
 * each delay uniformly between zero and a cap. The cap doubles with each failure and is kept
 * between a floor and Longest. ClassifySessionEnd decides from how a session ended whether the
 * next connect waits out such a delay, and names the cause.
 */
#include "link/KarvexReconnectBackoff.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

class TSteadyLinkClock final : public TKarvexLinkClock
{
public:
    time_point Now() const override { return std::chrono::steady_clock::now(); }
    bool WaitUntil(time_point ADeadline, const TSleep& ASleep) override
    {
        // ASleep may return before the time asked, so the loop rereads the clock and sleeps the
        // remainder. The remainder is rounded up so that a fraction of a millisecond is not lost.
        // A false result from ASleep ends the wait at once.
        for (auto now = Now(); now < ADeadline; now = Now())
            if (!ASleep(std::chrono::ceil<std::chrono::milliseconds>(ADeadline - now)))
                return false;
        return true;
    }
};

} // namespace

std::shared_ptr<TKarvexLinkClock> TKarvexLinkClock::Steady()
{
    // One shared instance, created on first use; initialisation of a function-local static is
    // thread-safe in C++.
    static const auto clock = std::make_shared<TSteadyLinkClock>();
    return clock;
}

TKarvexLinkClock::time_point TKarvexManualLinkClock::Now() const
{
    std::lock_guard lock(FLock);
    return FNow;
}

bool TKarvexManualLinkClock::WaitUntil(time_point ADeadline, const TSleep& ASleep)
{
    {
        std::lock_guard lock(FLock);
        // Time jumps forward to the deadline and never back: a deadline already passed leaves FNow
        // as it is.
        FNow = std::max(FNow, ADeadline);
    }
    // No real time passes, but a stopping thread still sees its request here.
    return ASleep(std::chrono::milliseconds(0));
}

void TKarvexManualLinkClock::Advance(std::chrono::milliseconds ADelta)
{
    std::lock_guard lock(FLock);
    FNow += ADelta;
}

std::chrono::milliseconds TKarvexManualLinkClock::Elapsed() const
{
    std::lock_guard lock(FLock);
    return std::chrono::duration_cast<std::chrono::milliseconds>(FNow - FStart);
}

TKarvexRandom SeededKarvexRandom(std::uint32_t ASeed)
{
    // The generator is held through shared_ptr, so every copy of the returned function draws from
    // one sequence.
    return [generator = std::make_shared<std::mt19937>(ASeed)] {
        return std::uniform_real_distribution<double>(0.0, 1.0)(*generator);
    };
}

TKarvexReconnectBackoff::TKarvexReconnectBackoff(const TKarvexBackoffSettings& ASettings,
                                                 TKarvexRandom ARandom)
    : FSettings(ASettings),
      FRandom(ARandom ? std::move(ARandom) : SeededKarvexRandom(std::random_device{}()))
{
}

std::chrono::milliseconds TKarvexReconnectBackoff::NextCap() const
{
    auto cap = FSettings.First;
    // For example, with First 1 s, Longest 30 s and 3 failures, the cap goes 1, 2, 4, 8 s.
    // Doubling stops once Longest is reached, so a long run of failures cannot overflow. The
    // result is then raised to FFloor and limited to Longest.
    for (int i = 0; i < FFailures && cap < FSettings.Longest; ++i)
        cap *= 2;
    return std::min(std::max(cap, FFloor), FSettings.Longest);
}

std::chrono::milliseconds TKarvexReconnectBackoff::NextDelay()
{
    const auto cap = NextCap();
    // The cap is taken with the count from before this failure, so the first delay is drawn under
    // First itself.
    ++FFailures;
    return Draw(cap);
}

std::chrono::milliseconds TKarvexReconnectBackoff::SpreadDelay()
{
    FFailures = 0;
    // The floor set here stays in place, so every later cap is at least ReconnectWindow.
    FFloor = FSettings.ReconnectWindow;
    return Draw(FSettings.ReconnectWindow);
}

std::chrono::milliseconds TKarvexReconnectBackoff::Draw(std::chrono::milliseconds ACap)
{
    // Clamping keeps a source that strays outside 0 to 1 from giving a negative delay or one above
    // the cap, and a negative cap counts as 0. For example, a cap of 4000 ms and a fraction of
    // 0.25 give 1000 ms.
    const double fraction = std::clamp(FRandom(), 0.0, 1.0);
    return std::chrono::milliseconds(
        std::llround(static_cast<double>(std::max<std::int64_t>(ACap.count(), 0)) * fraction));
}

TKarvexReconnectDecision ClassifySessionEnd(const TKarvexSessionEnd& AEnd,
                                            const TKarvexBackoffSettings& ASettings)
{
    if (!AEnd.Connected)
        return {true, TKarvexReconnectCause::Unreachable};
    if (!AEnd.LoggedIn)
        return {true, TKarvexReconnectCause::EndedBeforeLogin};
    // Sessions that never connected or never logged in always get a delay. A logged-in session
    // that lived at least StableSession gets the value-initialised decision. Among short sessions,
    // a protocol-error drop gets a delay with cause None, an unanswered one ClosedAfterLogin, and
    // a second short one in a row ClosedSoonAgain.
    const bool isShort = AEnd.Lived < ASettings.StableSession;
    if (!isShort)
        return {};
    if (AEnd.DroppedForProtocolError)
        return {true, TKarvexReconnectCause::None};
    if (!AEnd.Answered)
        return {true, TKarvexReconnectCause::ClosedAfterLogin};
    if (AEnd.PreviousShort)
        return {true, TKarvexReconnectCause::ClosedSoonAgain};
    return {};
}

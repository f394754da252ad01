#include "link/KarvexReconnectBackoff.h"

#include <algorithm>
#include <thread>

namespace {

class TSteadyLinkClock final : public TKarvexLinkClock
{
public:
    time_point Now() const override { return std::chrono::steady_clock::now(); }
    bool WaitUntil(time_point ADeadline, const TSleep& ASleep) override
    {
        for (auto now = Now(); now < ADeadline; now = Now())
            if (!ASleep(std::chrono::ceil<std::chrono::milliseconds>(ADeadline - now)))
                return false;
        return true;
    }
};

} // namespace

std::shared_ptr<TKarvexLinkClock> TKarvexLinkClock::Steady()
{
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

TKarvexReconnectBackoff::TKarvexReconnectBackoff(const TKarvexBackoffSettings& ASettings,
                                                 std::uint32_t ASeed)
    : FSettings(ASettings), FRandom(ASeed)
{
}

std::chrono::milliseconds TKarvexReconnectBackoff::NextDelay()
{
    auto nominal = FSettings.First;
    for (int i = 0; i < FFailures && nominal < FSettings.Longest; ++i)
        nominal *= 2;
    nominal = std::min(nominal, FSettings.Longest);
    ++FFailures;
    std::uniform_real_distribution<double> factor(1.0 - FSettings.Jitter, 1.0 + FSettings.Jitter);
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(nominal.count()) * factor(FRandom)));
}

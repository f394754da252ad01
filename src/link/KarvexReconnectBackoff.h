#pragma once

// When the receive thread connects again after a failed attempt or a session that did not live,
// and the steady clock its waits run on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

// Steady time for the link's reconnect waits. Tests install one that runs on virtual time, so a
// back-off of minutes passes in milliseconds.
class TKarvexLinkClock
{
public:
    using time_point = std::chrono::steady_clock::time_point;
    // Sleeps a real duration; false when the sleep was cut short (the thread is stopping).
    using TSleep = std::function<bool(std::chrono::milliseconds)>;

    virtual ~TKarvexLinkClock() = default;
    virtual time_point Now() const = 0;
    // Waits until ADeadline through ASleep; false when a sleep was cut short.
    virtual bool WaitUntil(time_point ADeadline, const TSleep& ASleep) = 0;

    // The process's steady clock.
    static std::shared_ptr<TKarvexLinkClock> Steady();
};

// A clock that stands still until it is advanced; a wait moves it on to its deadline at once.
// Thread-safe.
class TKarvexManualLinkClock final : public TKarvexLinkClock
{
public:
    time_point Now() const override;
    bool WaitUntil(time_point ADeadline, const TSleep& ASleep) override;
    void Advance(std::chrono::milliseconds ADelta);
    // Virtual time since the clock was made.
    std::chrono::milliseconds Elapsed() const;

private:
    mutable std::mutex FLock;
    const time_point FStart{};
    time_point FNow{};
};

struct TKarvexBackoffSettings
{
    // The wait after the first failure; each further failure doubles it, up to Longest.
    std::chrono::milliseconds First{1000};
    std::chrono::milliseconds Longest{60000};
    // Each wait is drawn from [1 - Jitter, 1 + Jitter] times the nominal wait, so clients that
    // lost the server together do not come back together.
    double Jitter = 0.2;
    // A session that ends sooner after its login counts as a failed attempt; one that lives
    // longer ends a back-off streak.
    std::chrono::milliseconds StableSession{5000};
};

// The growing wait between reconnect attempts. Not thread-safe: the receive thread owns it.
class TKarvexReconnectBackoff
{
public:
    explicit TKarvexReconnectBackoff(const TKarvexBackoffSettings& ASettings = {},
                                     std::uint32_t ASeed = std::random_device{}());

    // The wait before the next attempt after one more failure.
    std::chrono::milliseconds NextDelay();
    // A session lived: the next failure starts again at the first wait.
    void Reset() { FFailures = 0; }
    int Failures() const { return FFailures; }
    const TKarvexBackoffSettings& Settings() const { return FSettings; }

private:
    TKarvexBackoffSettings FSettings;
    int FFailures = 0;
    std::mt19937 FRandom;
};

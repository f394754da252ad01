#pragma once

// When the receive thread connects again after a session ended or an attempt failed, and the
// steady clock and the random source its waits run on.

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

// A fraction drawn uniformly from [0, 1). Called on the receive thread only.
using TKarvexRandom = std::function<double()>;

// A random source seeded with ASeed (std::mt19937).
TKarvexRandom SeededKarvexRandom(std::uint32_t ASeed);

struct TKarvexBackoffSettings
{
    // The cap of the wait after the first failure; each further failure doubles it, up to
    // Longest. Every wait is drawn uniformly from [0, cap] (full jitter), so clients that lost
    // the server together come back spread over the cap instead of in waves.
    std::chrono::milliseconds First{1000};
    std::chrono::milliseconds Longest{60000};
    // A session that ends sooner after its login is short: two short sessions in a row, or a
    // short one in which the server sent nothing, start a back-off streak. One that lives
    // longer ends a streak.
    std::chrono::milliseconds StableSession{5000};
    // After a session in which the server answered ends, the first attempt comes at a moment
    // drawn uniformly from [0, ReconnectWindow], so that a fleet whose server restarted does
    // not log in all at once. Attempts that fail after it keep caps of at least this window.
    std::chrono::milliseconds ReconnectWindow{8000};
};

// The waits between reconnect attempts. Not thread-safe: the receive thread owns it.
class TKarvexReconnectBackoff
{
public:
    // A null ARandom draws from a generator seeded by the system.
    explicit TKarvexReconnectBackoff(const TKarvexBackoffSettings& ASettings = {},
                                     TKarvexRandom ARandom = nullptr);

    // The wait before the next attempt after one more failure: uniform in [0, NextCap()].
    std::chrono::milliseconds NextDelay();
    // The cap the next failure's wait is drawn under.
    std::chrono::milliseconds NextCap() const;
    // The wait before the first attempt after a session that ended normally: uniform in
    // [0, ReconnectWindow]. It restarts the failure count with the window as the smallest cap.
    std::chrono::milliseconds SpreadDelay();
    // A session lived: the next failure starts again at the first cap.
    void Reset()
    {
        FFailures = 0;
        FFloor = std::chrono::milliseconds(0);
    }
    int Failures() const { return FFailures; }
    const TKarvexBackoffSettings& Settings() const { return FSettings; }

private:
    std::chrono::milliseconds Draw(std::chrono::milliseconds ACap);

    TKarvexBackoffSettings FSettings;
    TKarvexRandom FRandom;
    int FFailures = 0;
    std::chrono::milliseconds FFloor{0};
};

// Why the receive thread waits before its next attempt, and which line the wait has in the log.
enum class TKarvexReconnectCause
{
    None,
    // The connect failed: refused, timed out, unknown host.
    Unreachable,
    // Connected, but the handshake failed: the server closed, or sent no key block.
    EndedBeforeLogin,
    // The server closed a session soon after the login without having sent anything: the
    // pre-shared key or the greeting most likely differ.
    ClosedAfterLogin,
    // The server sent commands, so the key and greeting hold, but two sessions in a row ended
    // soon after their logins.
    ClosedSoonAgain,
};

// What is known about a connection attempt when it ends.
struct TKarvexSessionEnd
{
    // The TCP connect succeeded.
    bool Connected = false;
    // The handshake and the login were written.
    bool LoggedIn = false;
    // The server sent at least one command in the session.
    bool Answered = false;
    // This side dropped the session for a broken packet header.
    bool DroppedForProtocolError = false;
    // From the login to the end.
    std::chrono::milliseconds Lived{0};
    // The session before this one (the last that logged in) was short, too.
    bool PreviousShort = false;
};

struct TKarvexReconnectDecision
{
    // Back off (a growing wait) rather than reconnect within the spread window.
    bool BackOff = false;
    // The streak line the back-off stands under; None: no line of its own.
    TKarvexReconnectCause Cause = TKarvexReconnectCause::None;

    bool operator==(const TKarvexReconnectDecision&) const = default;
};

// How the receive thread goes on after AEnd:
// - a failed connect, a handshake that ends before the login: back off (Unreachable,
//   EndedBeforeLogin);
// - a short session in which the server sent nothing: back off (ClosedAfterLogin);
// - a short session dropped here for a broken header: back off without a line (its error line
//   is written);
// - a session in which the server sent something, or one that lived: reconnect within the spread
//   window, unless it and the session before it were both short (ClosedSoonAgain).
TKarvexReconnectDecision ClassifySessionEnd(const TKarvexSessionEnd& AEnd,
                                            const TKarvexBackoffSettings& ASettings);

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Local date and time as a count of days since 1899-12-30 00:00, the fraction being the time of
// day. Millisecond precision is all that is kept.
using TDateTime = double;

// Where "now" comes from. Code that measures intervals takes a clock, so tests can install a fake
// one and move time on instead of sleeping through it.
//
// A thread that sleeps until a moment of this clock watches it for sets: a clock that is set
// rather than running on (the system clock set by hand or by a time service, a change of the
// local time offset, a test clock moved on) calls every watcher, so the sleeper can look again.
class TClock
{
public:
    using TSetHandler = std::function<void()>;
    // Registered while it lives; no handler runs any more once it is gone.
    using TSetWatch = std::shared_ptr<void>;

    virtual ~TClock() = default;
    // The current local date and time.
    virtual TDateTime Now() const = 0;
    // Calls AHandler, on any thread, each time the clock is set. The handler must return
    // promptly and must not watch or unwatch this clock.
    TSetWatch WatchSets(TSetHandler AHandler) const;

    // The clock installed for the process: the system clock unless a test installed another.
    static std::shared_ptr<const TClock> Instance();
    // Installs AClock for the process; nullptr puts the system clock back.
    static void SetInstance(std::shared_ptr<const TClock> AClock);

protected:
    // Calls the watchers; for derived clocks when they are set.
    void NotifySet() const;
    // The first watcher arrived: a clock that learns of its sets from elsewhere starts listening.
    virtual void FirstWatcher() const {}

private:
    struct TWatchers
    {
        std::mutex Lock;
        std::list<TSetHandler> Handlers;
    };
    std::shared_ptr<TWatchers> FWatchers = std::make_shared<TWatchers>();
};

// The operating system's wall clock in local time. Its sets are learned from the system: a
// helper thread, started for the first watcher, sleeps until the clock is set or the local
// offset changes.
class TSystemClock final : public TClock
{
public:
    TSystemClock();
    ~TSystemClock() override;
    TDateTime Now() const override;

protected:
    void FirstWatcher() const override;

private:
    struct TSetListener;
    void Notify() const;

    std::unique_ptr<TSetListener> FListener;
};

// The next moment after AFrom, up to AWithin later, at which the local time offset of the
// system's time zone changes, to the second; none when it stays the same.
std::optional<std::chrono::system_clock::time_point>
NextLocalOffsetChange(std::chrono::system_clock::time_point AFrom, std::chrono::hours AWithin);

// A clock that stands still until it is set or advanced; for tests. Thread-safe. Both Set() and
// Advance() count as a set for the watchers, since the clock never runs on by itself.
class TManualClock final : public TClock
{
public:
    explicit TManualClock(TDateTime ANow) : FNow(ANow) {}
    TDateTime Now() const override;
    void Set(TDateTime ANow);
    void Advance(std::chrono::milliseconds ADelta);

private:
    mutable std::mutex FLock;
    TDateTime FNow;
};

struct TDateTimeParts
{
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int MilliSecond = 0;
};

bool IsLeapYear(int AYear);
int DaysInMonth(int AYear, int AMonth);

TDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0,
                         int ASecond = 0, int AMilliSecond = 0);
TDateTime EncodeDateTime(const TDateTimeParts& AParts);
TDateTimeParts DecodeDateTime(TDateTime ADateTime);

// Midnight of the same day.
TDateTime DateOf(TDateTime ADateTime);
// AMonths calendar months later (earlier when negative); the day of the month is clamped to the
// last day of a shorter month, the time of day is kept.
TDateTime IncMonth(TDateTime ADateTime, int AMonths);
TDateTime IncMilliSecond(TDateTime ADateTime, std::int64_t AMilliSeconds);

// Absolute distances between two moments, in whole units.
std::int64_t MilliSecondsBetween(TDateTime ANow, TDateTime AThen);
std::int64_t SecondsBetween(TDateTime ANow, TDateTime AThen);

// Formats with the tokens yyyy, mm (month), dd, hh (0 to 23), nn (minute), ss and zzz
// (milliseconds), each with leading zeros; ':' stands for the time separator, which is always a
// colon here; every other character is copied. For example "yyyy-mm-dd hh:nn:ss.zzz".
std::u16string FormatDateTime(std::u16string_view AFormat, TDateTime ADateTime);

// Conversions between local date-times and the system's UTC time points (time zone rules of the
// system; a local time that falls into a skipped hour is taken as the system takes it).
TDateTime SystemTimeToDateTime(std::chrono::system_clock::time_point ATime);
std::chrono::system_clock::time_point DateTimeToSystemTime(TDateTime ADateTime);

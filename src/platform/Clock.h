#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Local date and time as a count of days since 1899-12-30 00:00, the fraction being the time of
// day. Millisecond precision is all that is kept.
using TDateTime = double;

// Where "now" comes from. Code that measures intervals takes a clock, so tests can install a fake
// one and move time on instead of sleeping through it.
class TClock
{
public:
    virtual ~TClock() = default;
    // The current local date and time.
    virtual TDateTime Now() const = 0;

    // The clock installed for the process: the system clock unless a test installed another.
    static std::shared_ptr<const TClock> Instance();
    // Installs AClock for the process; nullptr puts the system clock back.
    static void SetInstance(std::shared_ptr<const TClock> AClock);
};

// The operating system's wall clock in local time.
class TSystemClock final : public TClock
{
public:
    TDateTime Now() const override;
};

// A clock that stands still until it is set or advanced; for tests. Thread-safe.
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

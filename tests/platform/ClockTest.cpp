/*
 * Checks the date-time helpers: the day-count encoding and its inverse, the format patterns, month
 * arithmetic, whole-unit distances, and conversions to and from system time. It also covers the
 * replaceable process clock, the search for the next local offset change, and the manual clock's
 * set watchers. Tests that depend on the time zone pin it for their own scope with
 * TScopedTimeZone, which on POSIX swaps TZ and restores it when the scope ends.
 */
#include "platform/Clock.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

#ifdef _WIN32
// A Windows process has the system's time zone and never reads TZ: the test run puts the whole
// system (Wine) into Central European time, whose rules AZone spells out.
class TScopedTimeZone
{
public:
    explicit TScopedTimeZone(const char*) {}
};
#else
// Puts the process into the time zone AZone and back into the one it had when it ends.
class TScopedTimeZone
{
public:
    explicit TScopedTimeZone(const char* AZone)
    {
        // setenv below may invalidate the pointer getenv returns, so the old text is copied into
        // FSaved first.
        const char* old = std::getenv("TZ");
        FHad = old != nullptr;
        FSaved = FHad ? old : "";
        setenv("TZ", AZone, 1);
        // tzset makes the C library read TZ again, so later local-time conversions use the new
        // zone; the destructor calls it again after restoring.
        tzset();
    }
    ~TScopedTimeZone()
    {
        // A TZ that was absent is unset again rather than set to the saved text, so the process
        // returns to its earlier state.
        if (FHad)
            setenv("TZ", FSaved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Copying is deleted, so only one object restores TZ for a given scope.
    TScopedTimeZone(const TScopedTimeZone&) = delete;
    TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;

private:
    bool FHad = false;
    std::string FSaved;
};
#endif

} // namespace

TEST(ClockTest, EncodeAndDecodeAroundTheCalendar)
{
    struct Case
    {
        TDateTimeParts parts;
        // Expected value: whole days counted from 1899-12-30 midnight, with the time of day as a
        // fraction, so 1900-01-01 is 2.0 and earlier dates are negative.
        double days;
    };
    // Worked example: 2000-02-29 noon is day 36585 plus 12/24, giving 36585.5. In the next case,
    // 09:15:02.345 adds 33302.345 seconds out of 86400 to day 42156.
    const Case cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
        {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
        {{1899, 12, 29, 0, 0, 0, 0}, -1.0},
        {{2000, 2, 29, 12, 0, 0, 0}, 36585.5},
        {{2015, 6, 1, 9, 15, 2, 345}, 42156.0 + (9 * 3600 + 15 * 60 + 2.345) / 86400.0},
        {{2024, 12, 31, 23, 59, 59, 999}, 45657.0 + 86399.999 / 86400.0},
    };
    for (const Case& c : cases) {
        const TDateTime encoded = EncodeDateTime(c.parts);
        // 1e-9 days is under a tenth of a millisecond, so a value off by one millisecond fails.
        EXPECT_NEAR(encoded, c.days, 1e-9) << c.parts.Year << "-" << c.parts.Month;
        const TDateTimeParts decoded = DecodeDateTime(encoded);
        EXPECT_EQ(decoded.Year, c.parts.Year);
        EXPECT_EQ(decoded.Month, c.parts.Month);
        EXPECT_EQ(decoded.Day, c.parts.Day);
        EXPECT_EQ(decoded.Hour, c.parts.Hour);
        EXPECT_EQ(decoded.Minute, c.parts.Minute);
        EXPECT_EQ(decoded.Second, c.parts.Second);
        EXPECT_EQ(decoded.MilliSecond, c.parts.MilliSecond);
    }
}

TEST(ClockTest, FormatsTheLogPatterns)
{
    const TDateTime moment = EncodeDateTime(2015, 6, 1, 9, 5, 2, 45);
    // Each field is zero-padded (yyyy, mm, dd, hh, nn, ss and zzz for milliseconds), and other
    // characters are copied as they are.
    EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", moment), u"2015-06-01 09:05:02.045");
    EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh_nn_ss", moment), u"2015-06-01 09_05_02");
    EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", moment), u"2015-06-01 09:05:02");
    // A time of day just under midnight never rounds up into the next day's formatting.
    EXPECT_EQ(
        FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", EncodeDateTime(1999, 12, 31, 23, 59, 59, 999)),
        u"1999-12-31 23:59:59.999");
}

TEST(ClockTest, MonthArithmeticClampsTheDay)
{
    struct Case
    {
        TDateTimeParts from;
        int months;
        TDateTimeParts expected;
    };
    // A day past the end of the target month falls back to that month's last day. May 31 minus
    // three months gives Feb 29 in 2024 but Feb 28 in 2023. Year borders are crossed in both
    // directions, and a zero step keeps the time of day.
    const Case cases[] = {
        {{2024, 5, 31}, -3, {2024, 2, 29}}, // leap year
        {{2023, 5, 31}, -3, {2023, 2, 28}},
        {{2024, 3, 31}, -1, {2024, 2, 29}},
        {{2024, 1, 31}, 1, {2024, 2, 29}},
        {{2024, 7, 31}, -1, {2024, 6, 30}},
        {{2024, 1, 15}, -1, {2023, 12, 15}},
        {{2024, 1, 15}, -13, {2022, 12, 15}},
        {{2024, 12, 31}, 2, {2025, 2, 28}},
        {{2000, 3, 31}, -1, {2000, 2, 29}}, // divisible by 400: leap
        {{1900, 3, 31}, -1, {1900, 2, 28}}, // divisible by 100 only: not leap
        {{2024, 6, 10, 13, 14, 15, 16}, 0, {2024, 6, 10, 13, 14, 15, 16}},
    };
    for (const Case& c : cases) {
        const TDateTime result = IncMonth(EncodeDateTime(c.from), c.months);
        EXPECT_EQ(result, EncodeDateTime(c.expected))
            << c.from.Year << "-" << c.from.Month << "-" << c.from.Day << " " << c.months;
    }
    // DateOf drops the time of day, even 23:59:59.999, without rounding up to the next day.
    EXPECT_EQ(DateOf(EncodeDateTime(2024, 6, 10, 23, 59, 59, 999)), EncodeDateTime(2024, 6, 10));
}

TEST(ClockTest, DistancesAreAbsoluteAndWhole)
{
    const TDateTime start = EncodeDateTime(2024, 2, 28, 23, 59, 59, 500);
    EXPECT_EQ(MilliSecondsBetween(IncMilliSecond(start, 1001), start), 1001);
    // The order of the arguments does not matter because the distance is absolute.
    EXPECT_EQ(MilliSecondsBetween(start, IncMilliSecond(start, 1001)), 1001);
    // 60.999 s counts as 60 whole seconds, so the result is truncated, not rounded.
    EXPECT_EQ(SecondsBetween(IncMilliSecond(start, 60999), start), 60);
    EXPECT_EQ(SecondsBetween(start, IncMilliSecond(start, -61000)), 61);
    // Thousands of small steps add up without drift.
    TDateTime stepped = start;
    // 36000 steps of 100 ms make exactly one hour, 3600000 ms, so repeatedly adding small
    // fractions of a day must not build up error.
    for (int i = 0; i < 36000; ++i)
        stepped = IncMilliSecond(stepped, 100);
    EXPECT_EQ(MilliSecondsBetween(stepped, start), 3600000);
}

TEST(ClockTest, LocalTimeConversionsFollowTheTimeZone)
{
    // Central European rules: one hour ahead of UTC in winter and two in summer, switching on the
    // last Sunday of March and of October.
    const TScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");

    // 2024-07-01 10:00:00.250 UTC is noon in summer time.
    const auto summer =
        std::chrono::system_clock::from_time_t(1719828000) + std::chrono::milliseconds(250);
    EXPECT_EQ(SystemTimeToDateTime(summer), EncodeDateTime(2024, 7, 1, 12, 0, 0, 250));
    EXPECT_EQ(DateTimeToSystemTime(EncodeDateTime(2024, 7, 1, 12, 0, 0, 250)), summer);
    const auto winter = std::chrono::system_clock::from_time_t(1704110400); // 2024-01-01 12:00 UTC
    // The winter offset is one hour, so 12:00 UTC reads as 13:00 local time.
    EXPECT_EQ(SystemTimeToDateTime(winter), EncodeDateTime(2024, 1, 1, 13, 0, 0));
}

TEST(ClockTest, InstalledClockCanBeReplacedAndRestored)
{
    auto fake = std::make_shared<TManualClock>(EncodeDateTime(2015, 6, 1, 9, 15, 1));
    // Once the manual clock is installed, TClock::Instance reports its time, and advancing the
    // clock moves that time at once.
    TClock::SetInstance(fake);
    EXPECT_EQ(TClock::Instance()->Now(), EncodeDateTime(2015, 6, 1, 9, 15, 1));
    fake->Advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(TClock::Instance()->Now(), EncodeDateTime(2015, 6, 1, 9, 15, 2, 500));
    // Passing nullptr returns to the system clock, which is checked below against the real time
    // within one second.
    TClock::SetInstance(nullptr);

    const TDateTime before = SystemTimeToDateTime(std::chrono::system_clock::now());
    const TDateTime now = TClock::Instance()->Now();
    EXPECT_LE(MilliSecondsBetween(now, before), 1000);
}

TEST(ClockTest, NextLocalOffsetChangeFindsTheSecondOfTheChange)
{
    // Central European rules: summer time from 2024-03-31 01:00 UTC to 2024-10-27 01:00 UTC.
    const TScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    using namespace std::chrono;
    const auto utc = [](int AYear, int AMonth, int ADay, int AHour, int AMinute = 0) {
        return sys_days(year(AYear) / AMonth / ADay) + hours(AHour) + minutes(AMinute);
    };
    struct Case
    {
        system_clock::time_point from;
        hours within;
        std::optional<system_clock::time_point> change;
    };
    // The second field is the search window. A change inside it is found at its exact instant,
    // even from one minute before. A window that ends before the change, or a summer day without a
    // change, gives nullopt.
    const Case cases[] = {
        {utc(2024, 3, 30, 12), hours(24), utc(2024, 3, 31, 1)},
        {utc(2024, 3, 31, 0, 59), hours(1), utc(2024, 3, 31, 1)},
        {utc(2024, 10, 26, 6), hours(24), utc(2024, 10, 27, 1)},
        {utc(2024, 10, 26, 6), hours(12), std::nullopt},
        {utc(2024, 6, 1, 0), hours(24), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NextLocalOffsetChange(c.from, c.within), c.change)
            << duration_cast<seconds>(c.from.time_since_epoch()).count();
}

TEST(ClockTest, SetsReachEveryLiveWatcherAndNoneAfterItsWatchEnds)
{
    TManualClock clock(EncodeDateTime(2024, 3, 1, 12, 0, 0));
    int first = 0;
    int second = 0;
    // The callback stays registered for as long as the returned handle lives.
    auto watchFirst = clock.WatchSets([&first] { ++first; });
    {
        auto watchSecond = clock.WatchSets([&second] { ++second; });
        clock.Advance(std::chrono::seconds(5));
        // Advance and Set both notify every live watcher, so each watcher has had two calls by
        // this point.
        clock.Set(EncodeDateTime(2023, 1, 1));
    }
    // watchSecond is out of scope here, so only the first watcher hears this move: three calls for
    // the first, two for the second.
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 2);
    // Resetting the handle ends the first watch as well, so its count stays at three.
    watchFirst.reset();
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(first, 3);
}

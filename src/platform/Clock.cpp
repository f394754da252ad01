/*
 * Keeps time as TDateTime, days from 1899-12-30 in a double. All calendar arithmetic rounds that
 * to whole milliseconds and goes through std::chrono civil dates. Instance hands out one
 * process-wide clock, a TSystemClock until SetInstance replaces it. Each clock keeps a list of
 * watchers that NotifySet calls; TManualClock calls it on Set and Advance, TSystemClock on Notify.
 * Formatting, month stepping and the search for the next local offset change all build on the same
 * conversions.
 */
#include "platform/Clock.h"

#include "platform/SystemParts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace {

constexpr std::int64_t MilliSecondsPerDay = 86'400'000;

// Days between 1970-01-01 and the given civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(int AYear, int AMonth, int ADay)
{
    const std::chrono::year_month_day date{std::chrono::year{AYear},
                                           std::chrono::month{static_cast<unsigned>(AMonth)},
                                           std::chrono::day{static_cast<unsigned>(ADay)}};
    return std::chrono::sys_days(date).time_since_epoch().count();
}

void CivilFromDays(std::int64_t ADays, int& AYear, int& AMonth, int& ADay)
{
    const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(ADays))};
    AYear = static_cast<int>(date.year());
    AMonth = static_cast<int>(static_cast<unsigned>(date.month()));
    ADay = static_cast<int>(static_cast<unsigned>(date.day()));
}

// 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t DateTimeEpochDays = -25569;

// Rounding to the nearest millisecond absorbs the error of the double: 0.5 gives 43,200,000 and
// 1.0 gives 86,400,000.
std::int64_t ToMilliSeconds(TDateTime ADateTime)
{
    return std::llround(ADateTime * static_cast<double>(MilliSecondsPerDay));
}

TDateTime FromMilliSeconds(std::int64_t AMilliSeconds)
{
    return static_cast<double>(AMilliSeconds) / static_cast<double>(MilliSecondsPerDay);
}

// Zeros are added on the left up to AWidth but nothing is cut: 7 at width 2 gives "07", and 12345
// at width 4 stays "12345".
void AppendNumber(std::u16string& AOut, int AValue, int AWidth)
{
    std::string digits = std::to_string(AValue);
    if (static_cast<int>(digits.size()) < AWidth)
        digits.insert(0, static_cast<std::size_t>(AWidth) - digits.size(), '0');
    AOut.append(digits.begin(), digits.end());
}

// A function-local static, so the default clock is made on first use; every read and write goes
// through InstalledClockLock.
std::shared_ptr<const TClock>& InstalledClock()
{
    static std::shared_ptr<const TClock> clock = std::make_shared<TSystemClock>();
    return clock;
}

std::mutex& InstalledClockLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

TClock::TSetWatch TClock::WatchSets(TSetHandler AHandler) const
{
    // Copying the shared pointer lets the release lambda own the list. A std::list iterator stays
    // valid while other handlers are added or erased.
    const std::shared_ptr<TWatchers> watchers = FWatchers;
    bool first = false;
    std::list<TSetHandler>::iterator entry;
    {
        std::lock_guard lock(watchers->Lock);
        first = watchers->Handlers.empty();
        entry = watchers->Handlers.insert(watchers->Handlers.end(), std::move(AHandler));
    }
    // FirstWatcher runs whenever a handler goes into an empty list, and only after the lock is
    // released.
    if (first)
        FirstWatcher();
    // The token owns the list as well, so it may outlive the clock.
    return TSetWatch(static_cast<void*>(nullptr), [watchers, entry](void*) {
        std::lock_guard lock(watchers->Lock);
        watchers->Handlers.erase(entry);
    });
}

void TClock::NotifySet() const
{
    // Under the lock: once a watch is released, its handler has returned and never runs again.
    std::lock_guard lock(FWatchers->Lock);
    for (const auto& handler : FWatchers->Handlers)
        handler();
}

// The copy is taken under the lock, so a caller keeps its clock alive even if SetInstance replaces
// it afterwards.
std::shared_ptr<const TClock> TClock::Instance()
{
    std::lock_guard lock(InstalledClockLock());
    return InstalledClock();
}

void TClock::SetInstance(std::shared_ptr<const TClock> AClock)
{
    std::lock_guard lock(InstalledClockLock());
    // A null clock puts back a new TSystemClock.
    InstalledClock() = AClock ? std::move(AClock) : std::make_shared<TSystemClock>();
}

TDateTime TManualClock::Now() const
{
    std::lock_guard lock(FLock);
    return FNow;
}

void TManualClock::Set(TDateTime ANow)
{
    {
        std::lock_guard lock(FLock);
        FNow = ANow;
    }
    // NotifySet runs after FLock is released, so a handler can call Now() on this clock.
    NotifySet();
}

void TManualClock::Advance(std::chrono::milliseconds ADelta)
{
    {
        std::lock_guard lock(FLock);
        // A negative delta moves the clock back.
        FNow = IncMilliSecond(FNow, ADelta.count());
    }
    NotifySet();
}

bool IsLeapYear(int AYear)
{
    return std::chrono::year{AYear}.is_leap();
}

int DaysInMonth(int AYear, int AMonth)
{
    // The last day of the month, leap years included: February of a leap year gives 29.
    const std::chrono::year_month_day_last last{
        std::chrono::year{AYear},
        std::chrono::month_day_last{std::chrono::month{static_cast<unsigned>(AMonth)}}};
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

TDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond,
                         int AMilliSecond)
{
    // The time fields are simply summed into milliseconds, so hour 25 runs into the next day. The
    // day count for 1970-01-01 is 0 - (-25569) = 25569.
    const std::int64_t days = DaysFromCivil(AYear, AMonth, ADay) - DateTimeEpochDays;
    const std::int64_t time =
        ((static_cast<std::int64_t>(AHour) * 60 + AMinute) * 60 + ASecond) * 1000 + AMilliSecond;
    return FromMilliSeconds(days * MilliSecondsPerDay + time);
}

TDateTime EncodeDateTime(const TDateTimeParts& AParts)
{
    return EncodeDateTime(AParts.Year, AParts.Month, AParts.Day, AParts.Hour, AParts.Minute,
                          AParts.Second, AParts.MilliSecond);
}

TDateTimeParts DecodeDateTime(TDateTime ADateTime)
{
    const std::chrono::milliseconds total{ToMilliSeconds(ADateTime)};
    // Flooring keeps the time of day positive before 1899-12-30: -0.25 gives day -1, that is
    // 1899-12-29, at 18:00.
    const std::chrono::days days = std::chrono::floor<std::chrono::days>(total);
    const std::chrono::hh_mm_ss time(total - days);
    TDateTimeParts parts;
    CivilFromDays(days.count() + DateTimeEpochDays, parts.Year, parts.Month, parts.Day);
    parts.Hour = static_cast<int>(time.hours().count());
    parts.Minute = static_cast<int>(time.minutes().count());
    parts.Second = static_cast<int>(time.seconds().count());
    parts.MilliSecond = static_cast<int>(time.subseconds().count());
    return parts;
}

TDateTime DateOf(TDateTime ADateTime)
{
    const std::chrono::milliseconds total{ToMilliSeconds(ADateTime)};
    return FromMilliSeconds(
        std::chrono::milliseconds(std::chrono::floor<std::chrono::days>(total)).count());
}

TDateTime IncMonth(TDateTime ADateTime, int AMonths)
{
    TDateTimeParts parts = DecodeDateTime(ADateTime);
    const std::chrono::year_month month =
        std::chrono::year{parts.Year} / std::chrono::month{static_cast<unsigned>(parts.Month)} +
        std::chrono::months{AMonths};
    parts.Year = static_cast<int>(month.year());
    parts.Month = static_cast<int>(static_cast<unsigned>(month.month()));
    // The day is clamped to the new month, so January 31 plus one month gives February 28, or 29
    // in a leap year; the time of day is kept.
    parts.Day = std::min(parts.Day, DaysInMonth(parts.Year, parts.Month));
    return EncodeDateTime(parts);
}

TDateTime IncMilliSecond(TDateTime ADateTime, std::int64_t AMilliSeconds)
{
    return FromMilliSeconds(ToMilliSeconds(ADateTime) + AMilliSeconds);
}

std::int64_t MilliSecondsBetween(TDateTime ANow, TDateTime AThen)
{
    const std::int64_t difference = ToMilliSeconds(ANow) - ToMilliSeconds(AThen);
    return difference < 0 ? -difference : difference;
}

// Whole seconds, truncated: 1999 ms gives 1.
std::int64_t SecondsBetween(TDateTime ANow, TDateTime AThen)
{
    return MilliSecondsBetween(ANow, AThen) / 1000;
}

std::u16string FormatDateTime(std::u16string_view AFormat, TDateTime ADateTime)
{
    const TDateTimeParts parts = DecodeDateTime(ADateTime);
    std::u16string out;
    out.reserve(AFormat.size() + 4);
    std::size_t i = 0;
    // At each position the tokens are tried in the order written, so "mm" is always the month and
    // minutes are "nn". Any other character, a lone 'y' included, is copied as it is: "hh:nn"
    // gives "13:05" at five past one in the afternoon.
    while (i < AFormat.size()) {
        const std::u16string_view rest = AFormat.substr(i);
        if (rest.starts_with(u"yyyy")) {
            AppendNumber(out, parts.Year, 4);
            i += 4;
        } else if (rest.starts_with(u"zzz")) {
            AppendNumber(out, parts.MilliSecond, 3);
            i += 3;
        } else if (rest.starts_with(u"mm")) {
            AppendNumber(out, parts.Month, 2);
            i += 2;
        } else if (rest.starts_with(u"dd")) {
            AppendNumber(out, parts.Day, 2);
            i += 2;
        } else if (rest.starts_with(u"hh")) {
            AppendNumber(out, parts.Hour, 2);
            i += 2;
        } else if (rest.starts_with(u"nn")) {
            AppendNumber(out, parts.Minute, 2);
            i += 2;
        } else if (rest.starts_with(u"ss")) {
            AppendNumber(out, parts.Second, 2);
            i += 2;
        } else {
            // ':' is the time separator, a colon on this platform; it is copied like the rest.
            out += AFormat[i];
            ++i;
        }
    }
    return out;
}

std::optional<std::chrono::system_clock::time_point>
NextLocalOffsetChange(std::chrono::system_clock::time_point AFrom, std::chrono::hours AWithin)
{
    using namespace std::chrono;
    const auto from = time_point_cast<seconds>(AFrom);
    const long offset = LocalOffsetAt(from);
    // Offsets change at most a few times a year and never twice within an hour: probe hour by
    // hour, then narrow the hour that holds the change down to its second.
    auto before = from;
    // With AWithin 48 there are at most 48 hourly probes. The hour holding the change is then
    // halved about 12 times down to one second, and the first second found with the new offset is
    // returned. AWithin of zero gives none.
    for (hours step{1}; step <= AWithin; ++step) {
        const auto probe = from + step;
        if (LocalOffsetAt(probe) == offset) {
            before = probe;
            continue;
        }
        auto after = probe;
        while (after - before > seconds(1)) {
            const auto middle = before + (after - before) / 2;
            if (LocalOffsetAt(middle) == offset)
                before = middle;
            else
                after = middle;
        }
        return after;
    }
    return std::nullopt;
}

TDateTime TSystemClock::Now() const
{
    return SystemTimeToDateTime(std::chrono::system_clock::now());
}

// Lets a caller pass a change of the system time on to this clock's watchers.
void TSystemClock::Notify() const
{
    NotifySet();
}

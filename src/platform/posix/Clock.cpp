/*
 * Converts between system time points and the core's TDateTime in local time, reports the local
 * offset from UTC, and runs the clock's background listener. TSetListener is created with the
 * clock but its thread is started only through FirstWatcher(), so a clock nobody watches never
 * spends a thread or file descriptors. The listener re-arms one absolute real-time timer on each
 * pass and calls the clock's Notify() when the timer fires or the clock is set. Its destructor
 * stops the thread through an event descriptor and joins it before closing either descriptor.
 */
#include "platform/Clock.h"

#include "platform/SystemParts.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

TDateTime SystemTimeToDateTime(std::chrono::system_clock::time_point ATime)
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(ATime.time_since_epoch()).count();
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder:
    // -1500 ms gives -1 s and -500 ms, corrected below to -2 s and 500 ms.
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
    int milliSeconds = static_cast<int>(sinceEpoch % 1000);
    if (milliSeconds < 0) {
        milliSeconds += 1000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, milliSeconds);
}

std::chrono::system_clock::time_point DateTimeToSystemTime(TDateTime ADateTime)
{
    const TDateTimeParts parts = DecodeDateTime(ADateTime);
    std::tm local{};
    local.tm_year = parts.Year - 1900;
    local.tm_mon = parts.Month - 1;
    local.tm_mday = parts.Day;
    local.tm_hour = parts.Hour;
    local.tm_min = parts.Minute;
    local.tm_sec = parts.Second;
    // -1 lets mktime decide from the rules of the zone whether daylight saving time is in force at
    // that date.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    return std::chrono::system_clock::from_time_t(seconds) +
           std::chrono::milliseconds(parts.MilliSecond);
}

long LocalOffsetAt(std::chrono::system_clock::time_point ATime)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(ATime);
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_gmtoff is in seconds east of UTC, for example 3600 for one hour ahead.
    return local.tm_gmtoff;
}

// Sleeps on a real-time timer that the kernel cancels when the clock is set, and that expires
// at the next change of the local offset; either wakes the watchers. No other wake-ups.
struct TSystemClock::TSetListener
{
    explicit TSetListener(const TSystemClock& AClock) : Clock(AClock) {}

    ~TSetListener()
    {
        if (Thread.joinable()) {
            // Any write makes the event descriptor readable, which ends the poll in Run(); without
            // it join() would wait forever.
            const std::uint64_t one = 1;
            (void)!write(StopEvent, &one, sizeof(one));
            Thread.join();
        }
        if (StopEvent >= 0)
            close(StopEvent);
        if (Timer >= 0)
            close(Timer);
    }

    void Start()
    {
        // call_once keeps repeated FirstWatcher() calls from starting more than one thread or
        // creating the descriptors twice.
        std::call_once(Started, [this] {
            Timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
            StopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            // Without them the watchers are never called: sleepers wake at their deadlines only.
            if (Timer >= 0 && StopEvent >= 0)
                Thread = std::thread([this] { Run(); });
        });
    }

    void Arm()
    {
        using namespace std::chrono;
        const auto now = system_clock::now();
        // Looked for a day ahead; without a change the timer expires then and looks again.
        const auto next = NextLocalOffsetChange(now, hours(24)).value_or(now + hours(24));
        itimerspec spec{};
        const auto since = duration_cast<nanoseconds>(next.time_since_epoch()).count();
        spec.it_value.tv_sec = static_cast<time_t>(since / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(since % 1'000'000'000);
        // Absolute time and TFD_TIMER_CANCEL_ON_SET make a read of the timer fail with ECANCELED
        // when the clock is set.
        timerfd_settime(Timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
    }

    void Run()
    {
        for (;;) {
            Arm();
            pollfd waiters[2] = {{Timer, POLLIN, 0}, {StopEvent, POLLIN, 0}};
            if (poll(waiters, 2, -1) < 0) {
                // An interrupted poll goes round again, and the timer is re-armed before the next
                // wait.
                if (errno == EINTR)
                    continue;
                return;
            }
            // The stop event is checked first, so a shut-down wins even when the timer fired at
            // the same moment.
            if (waiters[1].revents != 0)
                return;
            std::uint64_t expirations = 0;
            // ECANCELED: the clock was set. An expiry: the offset changed, or a day passed.
            const ssize_t got = read(Timer, &expirations, sizeof(expirations));
            // Other read errors, such as EAGAIN on this non-blocking descriptor, re-arm without
            // waking the watchers.
            if (got < 0 && errno != ECANCELED)
                continue;
            Clock.Notify();
        }
    }

    const TSystemClock& Clock;
    std::once_flag Started;
    int Timer = -1;
    int StopEvent = -1;
    std::thread Thread;
};

TSystemClock::TSystemClock() : FListener(std::make_unique<TSetListener>(*this)) {}

TSystemClock::~TSystemClock() = default;

void TSystemClock::FirstWatcher() const
{
    FListener->Start();
}

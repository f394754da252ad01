/*
 * Converts between system_clock time points, FILETIME ticks and local TDateTime values using the
 * zone rules in force at each moment, and gives the local UTC offset. TSystemClock owns a listener
 * that, when the first watcher asks, starts a thread with a hidden window for WM_TIMECHANGE and a
 * waitable timer set to the next offset change; either one calls Clock.Notify. The thread runs
 * until the listener's destructor sets the stop event and joins it.
 */
#include "platform/Clock.h"

#include "platform/SystemParts.h"
#include "platform/win/WinText.h"

#include <mutex>
#include <thread>

namespace {

using TTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
// 1601-01-01, the start of the system's FILETIME, to 1970-01-01, that of system_clock.
constexpr std::int64_t FileTimeToUnixEpoch = 116444736000000000;

FILETIME ToFileTime(std::chrono::system_clock::time_point ATime)
{
    // floor rounds times before 1970 down rather than toward zero: -1 ns becomes -1 tick before
    // the epoch offset is added.
    const std::int64_t ticks =
        std::chrono::floor<TTicks>(ATime.time_since_epoch()).count() + FileTimeToUnixEpoch;
    ULARGE_INTEGER value{};
    value.QuadPart = static_cast<std::uint64_t>(ticks);
    return {value.LowPart, value.HighPart};
}

std::int64_t TicksOf(const FILETIME& ATime)
{
    ULARGE_INTEGER value{};
    value.LowPart = ATime.dwLowDateTime;
    value.HighPart = ATime.dwHighDateTime;
    return static_cast<std::int64_t>(value.QuadPart);
}

std::chrono::system_clock::time_point FromFileTime(const FILETIME& ATime)
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            TTicks(TicksOf(ATime) - FileTimeToUnixEpoch)));
}

// The local time of the zone's rules of that year (not of today's), to the 100 ns.
bool ToLocal(std::chrono::system_clock::time_point ATime, SYSTEMTIME& ALocal)
{
    const FILETIME utcFile = ToFileTime(ATime);
    SYSTEMTIME utc{};
    return ::FileTimeToSystemTime(&utcFile, &utc) &&
           ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &ALocal);
}

} // namespace

long LocalOffsetAt(std::chrono::system_clock::time_point ATime)
{
    SYSTEMTIME local{};
    FILETIME localFile{};
    if (!ToLocal(ATime, local) || !::SystemTimeToFileTime(&local, &localFile))
        return 0;
    const FILETIME utcFile = ToFileTime(ATime);
    // The local FILETIME is read as if it were UTC, so the tick difference is the offset: at UTC+1
    // it is 36000000000 ticks, or 3600 seconds. A failed conversion gives 0.
    return static_cast<long>((TicksOf(localFile) - TicksOf(utcFile)) / 10'000'000);
}

TDateTime SystemTimeToDateTime(std::chrono::system_clock::time_point ATime)
{
    SYSTEMTIME local{};
    if (!ToLocal(ATime, local))
        return 0;
    return EncodeDateTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                          local.wSecond, local.wMilliseconds);
}

std::chrono::system_clock::time_point DateTimeToSystemTime(TDateTime ADateTime)
{
    const TDateTimeParts parts = DecodeDateTime(ADateTime);
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(parts.Year);
    local.wMonth = static_cast<WORD>(parts.Month);
    local.wDay = static_cast<WORD>(parts.Day);
    local.wHour = static_cast<WORD>(parts.Hour);
    local.wMinute = static_cast<WORD>(parts.Minute);
    local.wSecond = static_cast<WORD>(parts.Second);
    local.wMilliseconds = static_cast<WORD>(parts.MilliSecond);
    SYSTEMTIME utc{};
    FILETIME utcFile{};
    // A failed conversion gives a default time point, the system_clock epoch.
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
        !::SystemTimeToFileTime(&utc, &utcFile))
        return {};
    return FromFileTime(utcFile);
}

// A thread with a hidden top-level window, which the system tells of every set of the clock
// (WM_TIMECHANGE goes to top-level windows only), and a waitable timer that expires at the next
// change of the local offset; either wakes the watchers. No other wake-ups.
struct TSystemClock::TSetListener
{
    explicit TSetListener(const TSystemClock& AClock) : Clock(AClock) {}

    ~TSetListener()
    {
        // The thread exists only if Start created both handles. Setting the manual-reset stop
        // event makes Run break out, and the join waits for it before the handles are closed.
        if (Thread.joinable()) {
            ::SetEvent(StopEvent.Get());
            Thread.join();
        }
    }

    void Start()
    {
        // call_once makes repeated or concurrent first-watcher calls start at most one thread.
        std::call_once(Started, [this] {
            Timer = THandle(::CreateWaitableTimerW(nullptr, FALSE, nullptr));
            // Manual reset (TRUE), so once set it stays signalled for every later wait.
            StopEvent = THandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            // Without them the watchers are never called: sleepers wake at their deadlines only.
            if (Timer.Valid() && StopEvent.Valid())
                Thread = std::thread([this] { Run(); });
        });
    }

    static LRESULT CALLBACK WindowProc(HWND AWindow, UINT AMessage, WPARAM AWParam, LPARAM ALParam)
    {
        if (AMessage == WM_TIMECHANGE) {
            // Until SetWindowLongPtrW stores this, the user data is zero and nothing is notified.
            if (auto* self =
                    reinterpret_cast<TSetListener*>(::GetWindowLongPtrW(AWindow, GWLP_USERDATA)))
                self->Clock.Notify();
            return 0;
        }
        return ::DefWindowProcW(AWindow, AMessage, AWParam, ALParam);
    }

    HWND CreateWindowForSets()
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &WindowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"KarvexClockSets";
        ::RegisterClassW(&windowClass); // fails harmlessly when registered before
        // A window belongs to the thread that creates it, so this runs on the listener thread,
        // whose loop dispatches the window's messages.
        HWND window = ::CreateWindowExW(0, windowClass.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0,
                                        0, nullptr, nullptr, windowClass.hInstance, nullptr);
        if (window != nullptr)
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        return window;
    }

    void Arm()
    {
        using namespace std::chrono;
        const auto now = system_clock::now();
        // Looked for a day ahead; without a change the timer expires then and looks again.
        const auto next = NextLocalOffsetChange(now, hours(24)).value_or(now + hours(24));
        const FILETIME due = ToFileTime(next);
        LARGE_INTEGER when{};
        when.QuadPart = TicksOf(due); // positive: an absolute UTC time
        ::SetWaitableTimer(Timer.Get(), &when, 0, nullptr, nullptr, FALSE);
    }

    void Run()
    {
        HWND window = CreateWindowForSets();
        for (;;) {
            // Re-armed on every pass, so after a clock set or any message the next change is
            // looked up from the new now.
            Arm();
            const HANDLE waiters[2] = {StopEvent.Get(), Timer.Get()};
            const DWORD woken =
                ::MsgWaitForMultipleObjects(2, waiters, FALSE, INFINITE, QS_ALLINPUT);
            // Index 0 is the stop event and 1 the timer; WAIT_OBJECT_0 + 2 means messages are
            // waiting.
            if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED)
                break;
            if (woken == WAIT_OBJECT_0 + 1) {
                Clock.Notify();
                continue;
            }
            MSG message{};
            // Every queued message is drained, because QS_ALLINPUT wakes the wait only for input
            // that is new since the last check.
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                ::DispatchMessageW(&message);
        }
        if (window != nullptr)
            ::DestroyWindow(window);
    }

    // The owning clock holds this listener by unique_ptr, so the clock outlives it.
    const TSystemClock& Clock;
    std::once_flag Started;
    THandle Timer;
    THandle StopEvent;
    std::thread Thread;
};

TSystemClock::TSystemClock() : FListener(std::make_unique<TSetListener>(*this)) {}

TSystemClock::~TSystemClock() = default;

void TSystemClock::FirstWatcher() const
{
    // Starts the listener at most once; later calls do nothing.
    FListener->Start();
}

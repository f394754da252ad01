#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

// How many times longer the bounds of WaitUntil are on this run: KARVEX_TEST_WAIT_SCALE (1 to
// 100, 1 when unset). For runs that are slow as a whole, such as the Windows tests under Wine on
// a shared machine.
inline int TestWaitScale()
{
    static const int scale = [] {
        const char* text = std::getenv("KARVEX_TEST_WAIT_SCALE");
        const int value = text != nullptr ? std::atoi(text) : 1;
        return value >= 1 && value <= 100 ? value : 1;
    }();
    return scale;
}

// Waits until ACondition holds, looking again every millisecond, for at most ATimeout (times
// TestWaitScale): generous, so that a slow or busy machine never fails a test, while a condition
// that never comes does. True when the condition held.
template <typename TCondition>
bool WaitUntil(TCondition&& ACondition,
               std::chrono::steady_clock::duration ATimeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + ATimeout * TestWaitScale();
    while (!ACondition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

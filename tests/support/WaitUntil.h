#pragma once

#include <chrono>
#include <thread>

// Waits until ACondition holds, looking again every millisecond, for at most ATimeout: generous,
// so that a slow or busy machine never fails a test, while a condition that never comes does.
// True when the condition held.
template <typename TCondition>
bool WaitUntil(TCondition&& ACondition,
               std::chrono::steady_clock::duration ATimeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (!ACondition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

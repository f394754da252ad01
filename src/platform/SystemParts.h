#pragma once

// What each system's folder (posix/, win/) supplies to the shared code of this layer; not part
// of the platform's interface.

#include <chrono>
#include <cstdint>

// Sets the priority of the thread AThreadId (GetCurrentThreadID of it) from a niceness, positive
// being lower. A refusal leaves the thread at its current level.
void ApplyThreadNice(std::uint32_t AThreadId, int ANice);

// The offset of local time from UTC at ATime, in seconds east, by the system's time zone rules.
long LocalOffsetAt(std::chrono::system_clock::time_point ATime);

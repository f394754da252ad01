#pragma once

// The running process as the system's tools see it.

#include <cstdint>
#include <string>

// The process's id.
std::uint32_t GetCurrentProcessID();

// The longest name SetProcessName keeps: Linux keeps 15 bytes of a process's name.
inline constexpr std::size_t MaxProcessNameLength = 15;

// Gives the process (and the threads it starts afterwards) the name that ps, top and pgrep -x
// show and match. Linux cuts an executable's name to 15 bytes, so a longer one is never matched
// whole; a name of at most MaxProcessNameLength bytes is kept as it is. False when the system
// refused it, or has no such name (Windows, where a process is known by its file's name).
bool SetProcessName(const std::string& AName);

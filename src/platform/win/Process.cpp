#include "platform/Process.h"

#include <windows.h>

std::uint32_t GetCurrentProcessID()
{
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

bool SetProcessName(const std::string&)
{
    // Windows shows and finds a process by its executable's full file name: nothing is cut.
    return false;
}

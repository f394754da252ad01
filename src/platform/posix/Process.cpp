#include "platform/Process.h"

#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

std::uint32_t GetCurrentProcessID()
{
    return static_cast<std::uint32_t>(::getpid());
}

bool SetProcessName(const std::string& AName)
{
    if (AName.empty() || AName.size() > MaxProcessNameLength)
        return false;
#if defined(__linux__)
    // The calling thread's name, which is the process's name when it is the main thread; threads
    // started later take it over.
    return ::prctl(PR_SET_NAME, AName.c_str(), 0, 0, 0) == 0;
#else
    return false;
#endif
}

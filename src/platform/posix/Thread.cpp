#include "platform/Thread.h"

#include "platform/SystemParts.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void ApplyThreadNice(std::uint32_t AThreadId, int ANice)
{
    // On Linux the nice value of PRIO_PROCESS with a thread id applies to that thread alone, and
    // with 0 it is the calling thread's. ANice counts from the level the program was started at
    // (a client started under "nice" stays below it by as much). Raising priority needs
    // privileges; a refusal leaves the thread at its current level.
    errno = 0;
    const int started = getpriority(PRIO_PROCESS, 0);
    setpriority(PRIO_PROCESS, static_cast<id_t>(AThreadId), (errno == 0 ? started : 0) + ANice);
}

std::uint32_t GetCurrentThreadID()
{
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

#include "platform/Thread.h"

#include "platform/SystemParts.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void ApplyThreadNice(std::uint32_t AThreadId, int ANice)
{
    // On Linux the nice value of PRIO_PROCESS with a thread id applies to that thread alone.
    // Raising priority needs privileges; a refusal leaves the thread at its current level.
    setpriority(PRIO_PROCESS, static_cast<id_t>(AThreadId), ANice);
}

std::uint32_t GetCurrentThreadID()
{
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

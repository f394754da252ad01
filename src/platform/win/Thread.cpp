#include "platform/Thread.h"

#include "platform/SystemParts.h"
#include "platform/win/WinText.h"

namespace {

// The niceness scale of the interface onto the thread priorities of Windows: positive is lower.
int PriorityOfNice(int ANice)
{
    if (ANice >= 10)
        return THREAD_PRIORITY_LOWEST;
    if (ANice > 0)
        return THREAD_PRIORITY_BELOW_NORMAL;
    if (ANice == 0)
        return THREAD_PRIORITY_NORMAL;
    if (ANice > -10)
        return THREAD_PRIORITY_ABOVE_NORMAL;
    return THREAD_PRIORITY_HIGHEST;
}

} // namespace

void ApplyThreadNice(std::uint32_t AThreadId, int ANice)
{
    // A refusal leaves the thread at its current level, as on the other systems.
    // THREAD_SET_INFORMATION, which every thread of the own process grants: Wine does not take
    // the limited right for a change of priority.
    THandle thread(::OpenThread(THREAD_SET_INFORMATION, FALSE, AThreadId));
    if (thread.Valid())
        ::SetThreadPriority(thread.Get(), PriorityOfNice(ANice));
}

std::uint32_t GetCurrentThreadID()
{
    return static_cast<std::uint32_t>(::GetCurrentThreadId());
}

#include "platform/ProcessHardening.h"

#include <windows.h>

// Windows has no switch that keeps a process out of crash dumps or away from other processes of
// the same user short of changing the process object's access rights, which tools of the user's
// own session (the task manager ending the client) rely on. So the client asks for nothing here.
bool MakeProcessNonDumpable()
{
    return false;
}

bool ProcessIsDumpable()
{
    return true;
}

std::size_t MemoryPageSize()
{
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize != 0 ? info.dwPageSize : 4096;
}

void ExcludeFromDumps(const void*, std::size_t) {}

void* AllocateSecretPages(std::size_t ASize)
{
    void* pages = VirtualAlloc(nullptr, ASize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (pages != nullptr)
        VirtualLock(pages, ASize); // best effort: kept out of the page file
    return pages;
}

void FreeSecretPages(void* APages, std::size_t) noexcept
{
    if (APages != nullptr)
        VirtualFree(APages, 0, MEM_RELEASE);
}

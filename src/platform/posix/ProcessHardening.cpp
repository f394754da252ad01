#include "platform/ProcessHardening.h"

#include <cstdint>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

bool MakeProcessNonDumpable()
{
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

bool ProcessIsDumpable()
{
    // 1: dumpable; 2: dumped readable by root only; 0: not dumpable.
    return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
}

std::size_t MemoryPageSize()
{
    static const std::size_t size = [] {
        const long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
    }();
    return size;
}

void ExcludeFromDumps(const void* AData, std::size_t ASize)
{
    if (AData == nullptr || ASize == 0)
        return;
    const std::uintptr_t page = MemoryPageSize();
    const auto first = reinterpret_cast<std::uintptr_t>(AData) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(AData) + ASize + page - 1) & ~(page - 1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a page address worked out from a pointer
    madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTDUMP);
}

void* AllocateSecretPages(std::size_t ASize)
{
    void* pages = mmap(nullptr, ASize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return nullptr;
    madvise(pages, ASize, MADV_DONTDUMP);
    // A child (a program the desktop starts for a link) gets zeroed pages, not our keys.
    madvise(pages, ASize, MADV_WIPEONFORK);
    // Best effort: the locked-memory limit of the user may be spent.
    mlock(pages, ASize);
    return pages;
}

void FreeSecretPages(void* APages, std::size_t ASize) noexcept
{
    if (APages != nullptr)
        munmap(APages, ASize);
}

#include "platform/Secret.h"

#include "platform/ProcessHardening.h"

#include <cstring>
#include <mutex>
#include <new>

namespace {

// Called through a volatile pointer, so the compiler cannot prove the stores dead and drop them.
void* (*const volatile WipeBytes)(void*, int, std::size_t) = std::memset;

// Keys are small and few: slots of one size, carved from pages of secret memory that are kept
// for the run. A larger secret gets pages of its own.
constexpr std::size_t SlotSize = 64;

// A free slot holds the address of the next free one (nothing secret).
struct TFreeSlot
{
    TFreeSlot* Next;
};

struct TSecretArena
{
    std::mutex Lock;
    TFreeSlot* FreeSlots = nullptr;
};

TSecretArena& Arena()
{
    // Never destroyed: a key may be freed by a static object's destructor at program end.
    static auto* arena = new TSecretArena;
    return *arena;
}

std::size_t WholePages(std::size_t ASize)
{
    const std::size_t page = MemoryPageSize();
    return (ASize + page - 1) / page * page;
}

} // namespace

void WipeMemory(void* AData, std::size_t ASize)
{
    if (AData != nullptr && ASize != 0)
        WipeBytes(AData, 0, ASize);
}

void* AllocateSecretMemory(std::size_t ASize)
{
    if (ASize > SlotSize) {
        void* pages = AllocateSecretPages(WholePages(ASize));
        if (pages == nullptr)
            throw std::bad_alloc();
        return pages;
    }
    TSecretArena& arena = Arena();
    std::lock_guard hold(arena.Lock);
    if (arena.FreeSlots == nullptr) {
        const std::size_t size = WholePages(SlotSize);
        auto* pages = static_cast<unsigned char*>(AllocateSecretPages(size));
        if (pages == nullptr)
            throw std::bad_alloc();
        for (std::size_t offset = 0; offset + SlotSize <= size; offset += SlotSize)
            arena.FreeSlots = new (pages + offset) TFreeSlot{arena.FreeSlots};
    }
    TFreeSlot* slot = arena.FreeSlots;
    arena.FreeSlots = slot->Next;
    WipeMemory(slot, sizeof(TFreeSlot));
    return slot;
}

void FreeSecretMemory(void* AData, std::size_t ASize) noexcept
{
    if (AData == nullptr)
        return;
    WipeMemory(AData, ASize);
    if (ASize > SlotSize) {
        FreeSecretPages(AData, WholePages(ASize));
        return;
    }
    TSecretArena& arena = Arena();
    std::lock_guard hold(arena.Lock);
    arena.FreeSlots = new (AData) TFreeSlot{arena.FreeSlots};
}

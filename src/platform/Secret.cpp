#include "platform/Secret.h"

#include <cstring>

namespace {

// Called through a volatile pointer, so the compiler cannot prove the stores dead and drop them.
void* (*const volatile WipeBytes)(void*, int, std::size_t) = std::memset;

} // namespace

void WipeMemory(void* AData, std::size_t ASize)
{
    if (AData != nullptr && ASize != 0)
        WipeBytes(AData, 0, ASize);
}

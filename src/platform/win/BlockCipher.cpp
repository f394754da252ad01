/*
 * Wraps the system's CNG AES in electronic codebook mode as a block cipher fixed to one direction,
 * and draws random bytes from the system generator. One process-wide provider handle is opened on
 * first use and shared. Each TBlockCipher expands its key into a key object held in its own state,
 * which is wiped when the state goes. Every failure, at setup or on a call, throws
 * EBlockCipherError.
 */
#include "platform/BlockCipher.h"

#include "platform/Secret.h"

#include <limits>
#include <vector>
#include <windows.h>
// After <windows.h>, whose types it uses.
#include <bcrypt.h>

namespace {

bool Succeeded(NTSTATUS AStatus)
{
    // NT status codes are success or informational when non-negative; warnings and errors have the
    // high bit set.
    return AStatus >= 0;
}

// The AES provider in electronic codebook mode, opened once: it holds no key.
BCRYPT_ALG_HANDLE Aes128Ecb()
{
    // A function-local static is initialised once and thread-safely; a failure is kept as null, so
    // every later cipher construction fails too.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (!Succeeded(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_AES_ALGORITHM, nullptr, 0)))
            return BCRYPT_ALG_HANDLE{nullptr};
        auto* mode = const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB);
        // The size passed counts the wide string's terminating zero, as the property expects.
        if (!Succeeded(::BCryptSetProperty(opened, BCRYPT_CHAINING_MODE,
                                           reinterpret_cast<PUCHAR>(mode),
                                           sizeof(BCRYPT_CHAIN_MODE_ECB), 0))) {
            ::BCryptCloseAlgorithmProvider(opened, 0);
            return BCRYPT_ALG_HANDLE{nullptr};
        }
        return opened;
    }();
    return provider;
}

} // namespace

struct TBlockCipher::TState
{
    TCipherDirection Direction = cdEncrypt;
    BCRYPT_KEY_HANDLE Key = nullptr;
    // The key object (the expanded key) lives in memory of ours, wiped when it goes.
    std::vector<std::uint8_t> KeyObject;
    ~TState()
    {
        if (Key != nullptr)
            ::BCryptDestroyKey(Key);
        // This runs after the key handle is destroyed, so the system no longer uses the buffer
        // when it is wiped.
        WipeMemory(KeyObject.data(), KeyObject.size());
    }
};

TBlockCipher::TBlockCipher(TCipherDirection ADirection, std::span<const std::uint8_t, KeySize> AKey)
    : FState(std::make_unique<TState>())
{
    FState->Direction = ADirection;
    const BCRYPT_ALG_HANDLE provider = Aes128Ecb();
    DWORD objectSize = 0;
    ULONG got = 0;
    bool ok =
        provider != nullptr && Succeeded(::BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH,
                                                             reinterpret_cast<PUCHAR>(&objectSize),
                                                             sizeof(objectSize), &got, 0));
    if (ok) {
        // The key object must outlive Key; the state owns both, so they go together.
        FState->KeyObject.resize(objectSize);
        ok = Succeeded(::BCryptGenerateSymmetricKey(
            provider, &FState->Key, FState->KeyObject.data(), objectSize,
            const_cast<PUCHAR>(AKey.data()), static_cast<ULONG>(AKey.size()), 0));
    }
    if (!ok)
        throw EBlockCipherError("AES key setup failed");
}

TBlockCipher::~TBlockCipher() = default;

void TBlockCipher::CryptWholeBlocks(std::span<std::uint8_t> ABlocks)
{
    // Sizes too large for a ULONG are refused, with one block's margin kept below the limit.
    if (ABlocks.size() > std::numeric_limits<ULONG>::max() - BlockSize)
        throw EBlockCipherError("AES block operation failed");
    // No padding flag, no vector: electronic codebook, in place, each block on its own.
    const auto size = static_cast<ULONG>(ABlocks.size());
    ULONG length = 0;
    const NTSTATUS status = FState->Direction == cdEncrypt
                                ? ::BCryptEncrypt(FState->Key, ABlocks.data(), size, nullptr,
                                                  nullptr, 0, ABlocks.data(), size, &length, 0)
                                : ::BCryptDecrypt(FState->Key, ABlocks.data(), size, nullptr,
                                                  nullptr, 0, ABlocks.data(), size, &length, 0);
    // Without padding, a size that is not a whole number of blocks fails; an output length other
    // than the input is treated the same.
    if (!Succeeded(status) || length != size)
        throw EBlockCipherError("AES block operation failed");
}

void RandomBytes(std::span<std::uint8_t> ABytes)
{
    // The system's preferred generator, no algorithm handle needed.
    if (ABytes.size() > std::numeric_limits<ULONG>::max() ||
        !Succeeded(::BCryptGenRandom(nullptr, ABytes.data(), static_cast<ULONG>(ABytes.size()),
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        throw EBlockCipherError("The random source failed");
}

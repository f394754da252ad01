#include "platform/BlockCipher.h"

#include <limits>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

// The algorithm object only; fetched once because a fetch per key would cost more than the
// cipher. Keys never live in it.
const EVP_CIPHER* Aes128Ecb()
{
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        return fetched != nullptr ? fetched : EVP_aes_128_ecb();
    }();
    return cipher;
}

} // namespace

struct TBlockCipher::TState
{
    struct TFree
    {
        // Freeing a context wipes its expanded key.
        void operator()(EVP_CIPHER_CTX* AContext) const { EVP_CIPHER_CTX_free(AContext); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, TFree> Context{EVP_CIPHER_CTX_new()};
};

TBlockCipher::TBlockCipher(TCipherDirection ADirection, std::span<const std::uint8_t, KeySize> AKey)
    : FState(std::make_unique<TState>())
{
    const bool ok = FState->Context != nullptr &&
                    EVP_CipherInit_ex2(FState->Context.get(), Aes128Ecb(), AKey.data(), nullptr,
                                       ADirection == cdEncrypt ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(FState->Context.get(), 0) == 1;
    if (!ok)
        throw EBlockCipherError("AES key setup failed");
}

TBlockCipher::~TBlockCipher() = default;

void TBlockCipher::CryptWholeBlocks(std::span<std::uint8_t> ABlocks)
{
    // Electronic codebook without padding keeps nothing between calls: each block on its own.
    int length = 0;
    if (ABlocks.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 16) ||
        EVP_CipherUpdate(FState->Context.get(), ABlocks.data(), &length, ABlocks.data(),
                         static_cast<int>(ABlocks.size())) != 1 ||
        length != static_cast<int>(ABlocks.size()))
        throw EBlockCipherError("AES block operation failed");
}

void RandomBytes(std::span<std::uint8_t> ABytes)
{
    if (ABytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        RAND_priv_bytes(ABytes.data(), static_cast<int>(ABytes.size())) != 1)
        throw EBlockCipherError("The random source failed");
}

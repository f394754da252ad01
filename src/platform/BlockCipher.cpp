/*
 * Checks that Crypt gets whole 16-byte blocks and lets an empty span through untouched.
 * SameSecretBytes ORs the XOR of every byte pair through volatile reads, with no early exit.
 */
#include "platform/BlockCipher.h"

bool SameSecretBytes(const void* AOne, const void* AOther, std::size_t ASize)
{
    const auto* one = static_cast<const volatile std::uint8_t*>(AOne);
    const auto* other = static_cast<const volatile std::uint8_t*>(AOther);
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < ASize; ++i)
        difference = static_cast<std::uint8_t>(difference | (one[i] ^ other[i]));
    return difference == 0;
}

void TBlockCipher::Crypt(std::span<std::uint8_t> ABlocks)
{
    if (ABlocks.size() % BlockSize != 0)
        throw EBlockCipherError("AES works on whole 16-byte blocks");
    if (!ABlocks.empty())
        CryptWholeBlocks(ABlocks);
}

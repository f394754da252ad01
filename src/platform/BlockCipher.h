#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

// AES-128 on whole 16-byte blocks, each block on its own (electronic codebook, no vector, no
// padding), keyed once for one direction: the key schedule is worked out when the object is made
// and wiped when it goes. The system's cryptography does the work (OpenSSL on Linux, CNG on
// Windows).

// The cipher or the random source failed, or the data is no whole number of blocks.
class EBlockCipherError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum TCipherDirection : std::uint8_t
{
    cdEncrypt,
    cdDecrypt
};

class TBlockCipher
{
public:
    static constexpr std::size_t BlockSize = 16;
    static constexpr std::size_t KeySize = 16;

    // Throws EBlockCipherError when the system's cipher cannot be keyed.
    TBlockCipher(TCipherDirection ADirection, std::span<const std::uint8_t, KeySize> AKey);
    ~TBlockCipher();
    TBlockCipher(const TBlockCipher&) = delete;
    TBlockCipher& operator=(const TBlockCipher&) = delete;

    // Encrypts or decrypts ABlocks in place, block after block. Throws EBlockCipherError when
    // its size is no multiple of BlockSize or the cipher fails; ABlocks is then unspecified.
    void Crypt(std::span<std::uint8_t> ABlocks);

private:
    // The system's part of Crypt: one or more whole blocks.
    void CryptWholeBlocks(std::span<std::uint8_t> ABlocks);

    struct TState;
    std::unique_ptr<TState> FState;
};

// Fills ABytes from the system's strong random source; throws EBlockCipherError when it fails.
void RandomBytes(std::span<std::uint8_t> ABytes);

// Whether the ASize bytes at AOne and AOther are the same, in a time that depends on ASize alone
// (never on where they differ): for comparing keys.
bool SameSecretBytes(const void* AOne, const void* AOther, std::size_t ASize);

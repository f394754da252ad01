/*
 * Checks the block cipher against known answers for one block and for several, in both directions.
 * It also checks that partial blocks are refused, that the random byte source gives differing
 * draws, and that the secret comparison looks at every byte. Hex helpers turn the written vectors
 * into byte buffers and 16-byte keys.
 */
#include "platform/BlockCipher.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> FromHex(const std::string& AHex)
{
    std::vector<std::uint8_t> bytes;
    // Reads two hex digits per byte; an odd trailing digit is dropped because the loop needs a
    // full pair.
    for (std::size_t i = 0; i + 1 < AHex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(AHex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::array<std::uint8_t, 16> Key(const std::string& AHex)
{
    const std::vector<std::uint8_t> bytes = FromHex(AHex);
    // The array starts zeroed and the copy writes as many bytes as the hex holds, so callers pass
    // exactly 32 hex digits.
    std::array<std::uint8_t, 16> key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

} // namespace

// Published AES-128 examples, one block and several: each block is encrypted on its own, so a
// run of blocks is the run of their single encryptions, and decryption gives the plain text back.
TEST(BlockCipherTest, KnownAnswersBothWays)
{
    struct Case
    {
        const char* name;
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"FIPS-197 appendix C.1", "000102030405060708090a0b0c0d0e0f",
         "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"FIPS-197 appendix B", "2b7e151628aed2a6abf7158809cf4f3c",
         "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"SP 800-38A F.1.1, two blocks", "2b7e151628aed2a6abf7158809cf4f3c",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
        {"the same block twice, the same cipher text twice", "2b7e151628aed2a6abf7158809cf4f3c",
         "6bc1bee22e409f96e93d7e117393172a6bc1bee22e409f96e93d7e117393172a",
         "3ad77bb40d7a3660a89ecaf32466ef973ad77bb40d7a3660a89ecaf32466ef97"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = Key(c.key);
        std::vector<std::uint8_t> data = FromHex(c.plain);
        TBlockCipher encrypt(cdEncrypt, key);
        // Crypt works in place and replaces the buffer's contents with its result.
        encrypt.Crypt(data);
        EXPECT_EQ(data, FromHex(c.cipher));
        // A keyed cipher is used again and again with the same result.
        std::vector<std::uint8_t> again = FromHex(c.plain);
        // A second call on fresh plain text checks that encrypting leaves no state behind that
        // would change the next result.
        encrypt.Crypt(again);
        EXPECT_EQ(again, FromHex(c.cipher));

        // A separate cipher keyed for decryption turns the cipher text, still held in data, back
        // into the plain text.
        TBlockCipher decrypt(cdDecrypt, key);
        decrypt.Crypt(data);
        EXPECT_EQ(data, FromHex(c.plain));
    }
}

TEST(BlockCipherTest, OnlyWholeBlocksAreTaken)
{
    TBlockCipher cipher(cdEncrypt, Key("000102030405060708090a0b0c0d0e0f"));
    // Sizes just below and just above one and two whole 16-byte blocks must all throw rather than
    // be partly processed.
    for (const std::size_t size : {1u, 15u, 17u, 31u}) {
        std::vector<std::uint8_t> data(size, 0x5a);
        EXPECT_THROW(cipher.Crypt(data), EBlockCipherError) << size;
    }
    std::vector<std::uint8_t> empty;
    // An empty buffer is zero whole blocks, so it is accepted without error and stays empty.
    cipher.Crypt(empty);
    EXPECT_TRUE(empty.empty());
}

// Two draws from the random source are never the same, nor all zero (a chance of 2^-256).
TEST(BlockCipherTest, RandomBytesDiffer)
{
    std::array<std::uint8_t, 32> one{};
    std::array<std::uint8_t, 32> two{};
    RandomBytes(one);
    RandomBytes(two);
    EXPECT_NE(one, two);
    EXPECT_NE(one, decltype(one){});
    EXPECT_NE(two, decltype(two){});
}

TEST(BlockCipherTest, SameSecretBytesComparesEveryByte)
{
    const auto key = Key("000102030405060708090a0b0c0d0e0f");
    for (std::size_t at = 0; at < key.size(); ++at) {
        auto other = key;
        // Flipping the top bit of one byte at each position in turn shows that a difference
        // anywhere, from the first byte to the last, makes the comparison fail.
        other[at] ^= 0x80;
        EXPECT_FALSE(SameSecretBytes(key.data(), other.data(), key.size())) << at;
    }
    const auto copy = key;
    EXPECT_TRUE(SameSecretBytes(key.data(), copy.data(), key.size()));
    // A zero length counts as equal, even with a null second pointer.
    EXPECT_TRUE(SameSecretBytes(key.data(), nullptr, 0));
}

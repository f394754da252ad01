/*
 * Checks the link's wrapper around the block cipher. CryptBlock works on one 16-byte block in
 * place, and CryptAndAlignBuffer pads a buffer with zeros to whole blocks and encrypts or decrypts
 * each block on its own. An indexed key table mixes a 6-byte MAC address into a stored key. The
 * connection helpers encrypt or decrypt a block around a single write to, or read from, a
 * TTcpClient. A schedule counter shows that each direction keeps one keyed context, reused while
 * the key repeats and rebuilt after the key changes or after ReleaseKeys.
 */
#include "link/KarvexIPCrypt.h"

#include "KarvexTestPeer.h"
#include "platform/BlockCipher.h"
#include "platform/TcpClient.h"

#include <gtest/gtest.h>
#include <numeric>

namespace {

// Byte i of the block is AFirst plus AStep times i, wrapping modulo 256. For example, AFirst 0
// with AStep 0x11 gives 00 11 22 up to FF.
TAESDataBlock Counting(std::uint8_t AFirst, std::uint8_t AStep)
{
    TAESDataBlock block;
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(AFirst + AStep * i);
    return block;
}

const TAESDataBlock Fips197Key = Counting(0x00, 0x01);   // 000102...0f
const TAESDataBlock Fips197Plain = Counting(0x00, 0x11); // 00112233...ff
const TAESDataBlock Fips197Cipher = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                     0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

// One block through a cipher keyed for it alone: the bytes the link has always sent. (The
// system's cipher itself is held to the standard's known answers by the platform's tests.)
TAESDataBlock FreshlyKeyed(TCryptMode AMode, const TAESDataBlock& ABlock, const TAESDataBlock& AKey)
{
    // A new TBlockCipher for each call gives the reference bytes that a reused context must match.
    TBlockCipher cipher(AMode == cmEncrypt ? cdEncrypt : cdDecrypt, AKey);
    TAESDataBlock out = ABlock;
    cipher.Crypt(out);
    return out;
}

} // namespace

// The block is encrypted and then decrypted in place, so the second step must restore the
// plaintext exactly.
TEST(KarvexIPCryptTest, CryptBlockMeetsTheFips197KnownAnswer)
{
    TKarvexIPCrypt crypt;
    TAESDataBlock block = Fips197Plain;
    crypt.CryptBlock(cmEncrypt, block, Fips197Key);
    EXPECT_EQ(block, Fips197Cipher);
    crypt.CryptBlock(cmDecrypt, block, Fips197Key);
    EXPECT_EQ(block, Fips197Plain);
}

TEST(KarvexIPCryptTest, CryptAndAlignBufferPadsToWholeBlocksWithZeros)
{
    struct Case
    {
        std::size_t size;
        std::size_t padded;
    };
    // A multiple of 16 gets no extra block and an empty buffer stays empty, while 17 bytes grow to
    // 32 and 33 bytes to 48.
    const Case cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 48}};
    TKarvexIPCrypt crypt;
    for (const auto& c : cases) {
        std::vector<std::uint8_t> data(c.size);
        // Counting from 1 keeps every data byte nonzero, so the data bytes differ from the zero
        // padding.
        std::iota(data.begin(), data.end(), std::uint8_t{1});
        std::vector<std::uint8_t> expected = data;
        expected.resize(c.padded, 0);

        crypt.CryptAndAlignBuffer(cmEncrypt, data, Fips197Key);
        ASSERT_EQ(data.size(), c.padded) << c.size;
        // Each 16-byte slice must equal that slice encrypted alone, which shows that no block
        // depends on the one before it.
        for (std::size_t at = 0; at < c.padded; at += 16) {
            TAESDataBlock block;
            std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(at), 16, block.begin());
            crypt.CryptBlock(cmEncrypt, block, Fips197Key);
            EXPECT_TRUE(std::equal(block.begin(), block.end(),
                                   data.begin() + static_cast<std::ptrdiff_t>(at)))
                << "block at " << at << " of size " << c.size << " is encrypted on its own";
        }
        crypt.CryptAndAlignBuffer(cmDecrypt, data, Fips197Key);
        EXPECT_EQ(data, expected) << c.size;
    }
}

TEST(KarvexIPCryptTest, EqualPlainBlocksGiveEqualCipherBlocks)
{
    TKarvexIPCrypt crypt;
    std::vector<std::uint8_t> data(32, 0x5A);
    crypt.CryptAndAlignBuffer(cmEncrypt, data, Fips197Key);
    // With each block encrypted on its own, two equal plaintext blocks give equal ciphertext.
    // Checking byte 0 shows the buffer was not simply left unchanged.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, data.begin() + 16));
    EXPECT_NE(data[0], 0x5A);
}

TEST(KarvexIPCryptTest, KeyTableGrowsWithZeroKeysAndMacMixingTouchesOnlyBytes6To11)
{
    TKarvexIPCrypt crypt;
    EXPECT_EQ(crypt.KeyCount(), 0u);
    // AddKey at index 3 grows the table to four entries and fills the new slots 0 to 2 with zero
    // blocks.
    crypt.AddKey(3, Fips197Plain);
    ASSERT_EQ(crypt.KeyCount(), 4u);
    const std::vector<std::uint8_t> noMac(6, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(crypt.GetKeyForMACAddress(noMac, i), TAESDataBlock{}) << i;

    // The first six MAC bytes are XORed into key bytes 6 to 11. The seventh byte, 0xFF, is beyond
    // the mixed range and changes nothing.
    const std::vector<std::uint8_t> mac = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0xFF};
    TAESDataBlock expected = Fips197Plain;
    for (std::size_t i = 0; i < 6; ++i)
        expected[6 + i] ^= mac[i];
    EXPECT_EQ(crypt.GetKeyForMACAddress(mac, 3), expected);
    EXPECT_EQ(crypt.GetKeyForMACAddress(noMac, 3), Fips197Plain) << "the table is unchanged";

    // AddKey at an index that already exists replaces that entry without growing the table.
    crypt.AddKey(1, Fips197Key);
    EXPECT_EQ(crypt.GetKeyForMACAddress(noMac, 1), Fips197Key);
    EXPECT_EQ(crypt.KeyCount(), 4u);

    // Index 4 is one past the table, index -1 is below it, and a 5-byte MAC is too short for the
    // six mixed bytes.
    EXPECT_THROW(crypt.GetKeyForMACAddress(noMac, 4), EKarvexCryptError);
    EXPECT_THROW(crypt.GetKeyForMACAddress(noMac, -1), EKarvexCryptError);
    EXPECT_THROW(crypt.GetKeyForMACAddress(std::vector<std::uint8_t>(5), 0), EKarvexCryptError);
    EXPECT_THROW(crypt.AddKey(-1, Fips197Key), EKarvexCryptError);

    // InitSecurity empties the key table.
    crypt.InitSecurity();
    EXPECT_EQ(crypt.KeyCount(), 0u);
}

TEST(KarvexIPCryptTest, KeysFromBytesAndFromTheRandomSource)
{
    TKarvexIPCrypt crypt;
    std::vector<std::uint8_t> bytes(20);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    // Only the first 16 of the 20 bytes are used, here 0 to 15, which matches the counting key.
    // Fewer than 16 bytes throw.
    EXPECT_EQ(crypt.GetBytesAsKey(bytes), Fips197Key);
    EXPECT_THROW(crypt.GetBytesAsKey(std::vector<std::uint8_t>(15)), EKarvexCryptError);
    EXPECT_NE(crypt.GenerateSessionKey(), crypt.GenerateSessionKey());
}

TEST(KarvexIPCryptTest, BlocksTravelEncryptedOverTheConnection)
{
    // The loopback peer accepts the client's connection and receives or sends raw bytes on it.
    TKarvexTestPeer peer;
    TTcpClient client;
    client.SetHost(u"127.0.0.1");
    client.SetPort(peer.Port());
    client.SetConnectTimeout(std::chrono::milliseconds(2000));
    client.SetReadTimeout(std::chrono::milliseconds(2000));
    client.Connect();
    ASSERT_TRUE(peer.Accept());
    TKarvexIPCrypt crypt;

    TAESDataBlock block = Fips197Plain;
    crypt.EncryptAndWriteDataBlock(client, block, Fips197Key);
    EXPECT_EQ(block, Fips197Cipher) << "the caller's block holds what went out";
    const auto wire = peer.ReceiveRaw(16);
    EXPECT_TRUE(std::equal(wire.begin(), wire.end(), Fips197Cipher.begin(), Fips197Cipher.end()));
    EXPECT_FALSE(client.WriteBufferOpen()) << "nothing stays buffered";

    block = Fips197Cipher;
    // The decrypting variant turns the ciphertext back into plaintext before it writes the block.
    crypt.DecryptAndWriteDataBlock(client, block, Fips197Key);
    EXPECT_EQ(peer.ReceiveRaw(16),
              std::vector<std::uint8_t>(Fips197Plain.begin(), Fips197Plain.end()));

    // The read variants read 16 bytes into the caller's block and then decrypt or encrypt them in
    // place.
    peer.SendRaw(Fips197Cipher);
    crypt.ReadAndDecryptDataBlock(client, block, Fips197Key);
    EXPECT_EQ(block, Fips197Plain);
    peer.SendRaw(Fips197Plain);
    crypt.ReadAndEncryptDataBlock(client, block, Fips197Key);
    EXPECT_EQ(block, Fips197Cipher);

    // The peer sends nothing, so the 50 ms read time-out raises ETcpReadTimeout through the
    // helper.
    client.SetReadTimeout(std::chrono::milliseconds(50));
    EXPECT_THROW(crypt.ReadAndDecryptDataBlock(client, block, Fips197Key), ETcpReadTimeout)
        << "failures of the connection pass through unchanged";
}

TEST(KarvexIPCryptTest, KeyScheduleIsWorkedOutOncePerKeyAndDirectionWithUnchangedBytes)
{
    const TAESDataBlock keyA = Counting(0x10, 0x03);
    const TAESDataBlock keyB = Counting(0xA0, 0x07);
    struct Step
    {
        TCryptMode mode;
        const TAESDataBlock* key;
        std::uint64_t schedulesAfter;
    };
    // A session's traffic: the pre-shared key once, then many blocks of one session key, then
    // the next session's key; each direction keeps its own context.
    const Step steps[] = {
        {cmDecrypt, &Fips197Key, 1}, {cmEncrypt, &keyA, 2}, {cmEncrypt, &keyA, 2},
        {cmDecrypt, &keyA, 3},       {cmDecrypt, &keyA, 3}, {cmEncrypt, &keyA, 3},
        {cmEncrypt, &keyB, 4},       {cmDecrypt, &keyB, 5}, {cmEncrypt, &keyA, 6},
    };
    // The count rises only when a direction's key differs from the last key used in that
    // direction. Two encrypts with keyA cost one schedule, decrypting with keyA then costs its
    // own, and returning to encrypt with keyA after keyB costs another.
    TKarvexIPCrypt crypt;
    std::uint8_t seed = 0;
    for (const Step& step : steps) {
        // Each step gets a different plaintext, so a result cannot match by repeating an earlier
        // block.
        const TAESDataBlock plain = Counting(seed, 0x2B);
        seed = static_cast<std::uint8_t>(seed + 0x35);
        TAESDataBlock block = plain;
        crypt.CryptBlock(step.mode, block, *step.key);
        EXPECT_EQ(block, FreshlyKeyed(step.mode, plain, *step.key));
        EXPECT_EQ(crypt.KeySchedules(), step.schedulesAfter);
    }

    // A whole payload: one schedule, the same bytes as block by block with fresh contexts.
    std::vector<std::uint8_t> payload(std::size_t{16} * 50 + 5);
    std::iota(payload.begin(), payload.end(), std::uint8_t{1});
    std::vector<std::uint8_t> expected = payload;
    // The 805 bytes pad to 51 blocks, or 816 bytes, with the tail set to zero as
    // CryptAndAlignBuffer does.
    expected.resize(std::size_t{16} * 51, 0);
    for (std::size_t at = 0; at < expected.size(); at += 16) {
        TAESDataBlock block;
        std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(at), 16, block.begin());
        block = FreshlyKeyed(cmEncrypt, block, keyB);
        std::copy(block.begin(), block.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    }
    TKarvexIPCrypt fresh;
    fresh.CryptAndAlignBuffer(cmEncrypt, payload, keyB);
    EXPECT_EQ(payload, expected);
    // A single call over all 51 blocks builds the key schedule only once.
    EXPECT_EQ(fresh.KeySchedules(), 1u);

    // After the session ends the key is gone: the same key is worked out again.
    fresh.ReleaseKeys();
    fresh.CryptAndAlignBuffer(cmDecrypt, payload, keyB);
    fresh.ReleaseKeys();
    TAESDataBlock block = Fips197Plain;
    fresh.CryptBlock(cmEncrypt, block, Fips197Key);
    EXPECT_EQ(block, Fips197Cipher);
    // The three schedules are one for the payload encryption, one for the decrypt after the first
    // release, and one for this encrypt after the second release.
    EXPECT_EQ(fresh.KeySchedules(), 3u);
}

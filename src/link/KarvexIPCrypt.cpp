/*
 * Drives the platform block cipher for the link: an integer-indexed key table, keys derived from a
 * table key and a MAC address, random session keys, and in-place AES on single blocks or
 * zero-padded buffers. Each direction keeps one cipher keyed with the last key it used.
 * KeyedContext reuses that cipher while the key bytes match and rebuilds it otherwise, so a run of
 * blocks under one session key shares one key schedule. The read and write helpers pair one
 * 16-byte network transfer with one block operation.
 */
#include "link/KarvexIPCrypt.h"

#include "platform/TcpClient.h"

#include <algorithm>
#include <memory>

namespace {

// Closes the client's write buffer when the scope ends, so the buffer opened in WriteFlushed is
// closed even when Write or FlushWriteBuffer throws.
struct TCloseWriteBuffer
{
    ~TCloseWriteBuffer() { Client.CloseWriteBuffer(); }
    TTcpClient& Client;
};

} // namespace

void WriteFlushed(TTcpClient& AIOHandler, std::span<const std::uint8_t> AData)
{
    AIOHandler.OpenWriteBuffer();
    TCloseWriteBuffer closer{AIOHandler};
    AIOHandler.Write(AData);
    AIOHandler.FlushWriteBuffer();
}

TKarvexIPCrypt::TKarvexIPCrypt()
{
    InitSecurity();
}

TKarvexIPCrypt::~TKarvexIPCrypt()
{
    // Wipes the key table, then both keyed ciphers and their copies of the keys.
    InitSecurity();
    ReleaseKeys();
}

void TKarvexIPCrypt::TKeyedContext::Release()
{
    // Destroying the cipher wipes its expanded key.
    Cipher.reset();
    Key.Clear();
}

void TKarvexIPCrypt::ReleaseKeys()
{
    FEncrypt.Release();
    FDecrypt.Release();
}

TBlockCipher& TKarvexIPCrypt::KeyedContext(TCryptMode AMode, const TAESDataBlock& AKey)
{
    TKeyedContext& keyed = AMode == cmEncrypt ? FEncrypt : FDecrypt;
    // A matching key reuses the existing schedule and skips both Release and the count of key
    // schedules.
    if (keyed.Cipher && SameSecretBytes(keyed.Key.data(), AKey.data(), AKey.size()))
        return *keyed.Cipher;
    // Another key: the old schedule goes with its cipher before the new one is worked out.
    keyed.Release();
    try {
        keyed.Cipher =
            std::make_unique<TBlockCipher>(AMode == cmEncrypt ? cdEncrypt : cdDecrypt, AKey);
    } catch (const EBlockCipherError& e) {
        throw EKarvexCryptError(e.what());
    }
    // The key is stored only after the cipher was built. If construction throws, Cipher is still
    // null after Release, so the next call tries again instead of using a half-keyed context.
    keyed.Key.Assign(AKey);
    ++FKeySchedules;
    return *keyed.Cipher;
}

void TKarvexIPCrypt::InitSecurity()
{
    for (auto& key : FKeys)
        WipeMemory(key.data(), key.size());
    FKeys.clear();
}

void TKarvexIPCrypt::CryptBlock(TCryptMode AMode, TAESDataBlock& ADataBlock,
                                const TAESDataBlock& AKey)
{
    // ADataBlock is overwritten only after the operation succeeded, so a cipher failure leaves the
    // caller's block as it was; the local copy is wiped afterwards.
    TAESDataBlock block = ADataBlock;
    CryptInPlace(AMode, block, AKey);
    ADataBlock = block;
    WipeMemory(block.data(), block.size());
}

void TKarvexIPCrypt::CryptAndAlignBuffer(TCryptMode AMode, std::vector<std::uint8_t>& AData,
                                         const TAESDataBlock& AKey)
{
    // For example, 20 bytes give 2 blocks, so the buffer grows to 32 with 12 zero bytes before the
    // cipher runs; 32 bytes stay 32, and 0 stays 0 and skips the cipher.
    const std::size_t blocks = PayloadBlockCount(AData.size());
    AData.resize(blocks * 16, 0);
    if (blocks == 0)
        return;
    // Electronic codebook over the whole run: every block is still encrypted on its own with
    // the same key, block after block, in one call.
    CryptInPlace(AMode, AData, AKey);
}

void TKarvexIPCrypt::CryptInPlace(TCryptMode AMode, std::span<std::uint8_t> AData,
                                  const TAESDataBlock& AKey)
{
    TBlockCipher& cipher = KeyedContext(AMode, AKey);
    try {
        cipher.Crypt(AData);
    } catch (const EBlockCipherError&) {
        // A cipher in an unknown state is not used again.
        (AMode == cmEncrypt ? FEncrypt : FDecrypt).Release();
        throw EKarvexCryptError("AES block operation failed");
    }
}

TAESDataBlock TKarvexIPCrypt::GetKeyForMACAddress(std::span<const std::uint8_t> AMACAddress,
                                                  int AKeyIndex) const
{
    // The table is indexed from 0, so an index equal to KeyCount() is already outside it.
    if (AKeyIndex < 0 || static_cast<std::size_t>(AKeyIndex) >= FKeys.size())
        throw EKarvexCryptError("Key index " + std::to_string(AKeyIndex) + " is not in the table");
    if (AMACAddress.size() < 6)
        throw EKarvexCryptError("A MAC address has 6 bytes");
    TAESDataBlock key = FKeys[static_cast<std::size_t>(AKeyIndex)];
    // Only the first six bytes of AMACAddress are used; any further bytes are ignored.
    for (std::size_t i = 0; i < 6; ++i)
        key[6 + i] ^= AMACAddress[i];
    return key;
}

TAESDataBlock TKarvexIPCrypt::GenerateSessionKey()
{
    TAESDataBlock key;
    try {
        // Failures of the random source arrive as EBlockCipherError and are raised again as the
        // link's own error type, as cipher failures are in KeyedContext.
        RandomBytes(key);
    } catch (const EBlockCipherError& e) {
        throw EKarvexCryptError(e.what());
    }
    return key;
}

TAESDataBlock TKarvexIPCrypt::GetBytesAsKey(std::span<const std::uint8_t> ABytes) const
{
    if (ABytes.size() < 16)
        throw EKarvexCryptError("A key has 16 bytes");
    TAESDataBlock key;
    std::copy_n(ABytes.begin(), 16, key.begin());
    return key;
}

void TKarvexIPCrypt::AddKey(int AKeyIndex, const TAESDataBlock& AKey)
{
    if (AKeyIndex < 0)
        throw EKarvexCryptError("Key index " + std::to_string(AKeyIndex) + " is negative");
    const auto index = static_cast<std::size_t>(AKeyIndex);
    // For example, a table of 2 keys given index 5 grows to 6 entries, and indexes 2 to 4 are
    // filled; an existing index is simply overwritten.
    if (FKeys.size() <= index)
        FKeys.resize(index + 1, TAESDataBlock{});
    FKeys[index] = AKey;
}

void TKarvexIPCrypt::EncryptAndWriteDataBlock(TTcpClient& AIOHandler, TAESDataBlock& ADataBlock,
                                              const TAESDataBlock& AKey)
{
    CryptBlock(cmEncrypt, ADataBlock, AKey);
    // The block is encrypted in place first, so what goes onto the wire is exactly what the
    // caller's block holds on return.
    WriteFlushed(AIOHandler, ADataBlock);
}

void TKarvexIPCrypt::DecryptAndWriteDataBlock(TTcpClient& AIOHandler, TAESDataBlock& ADataBlock,
                                              const TAESDataBlock& AKey)
{
    CryptBlock(cmDecrypt, ADataBlock, AKey);
    WriteFlushed(AIOHandler, ADataBlock);
}

void TKarvexIPCrypt::ReadAndDecryptDataBlock(TTcpClient& AIOHandler, TAESDataBlock& ADataBlock,
                                             const TAESDataBlock& AKey)
{
    // Decryption starts only once all 16 bytes have arrived; a short read fails inside the client
    // before the cipher is touched.
    AIOHandler.ReadExact(ADataBlock);
    CryptBlock(cmDecrypt, ADataBlock, AKey);
}

void TKarvexIPCrypt::ReadAndEncryptDataBlock(TTcpClient& AIOHandler, TAESDataBlock& ADataBlock,
                                             const TAESDataBlock& AKey)
{
    AIOHandler.ReadExact(ADataBlock);
    CryptBlock(cmEncrypt, ADataBlock, AKey);
}

#pragma once

// Block encryption of the link: every 16-byte block travels encrypted on its own with AES-128
// (electronic codebook, no vector), and block-wise reading and writing over the TCP client.
//
// Each thread that reads or writes packets owns its own instance; every operation is given its
// key. The key schedule is worked out once per key: one platform block cipher for encrypting and
// one for decrypting stay keyed with the key last used in that direction, and are wiped when
// another key arrives, when ReleaseKeys() is called (the owner's session ended) and on
// destruction. Every block is still encrypted on its own (electronic codebook), so the bytes are
// the same as with a cipher keyed afresh for each block.

#include "link/KarvexClientTypes.h"
#include "platform/BlockCipher.h"

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

class TTcpClient;

enum TCryptMode
{
    cmEncrypt,
    cmDecrypt
};

// The cipher or the random source failed, or a key table index or key source is out of range.
class EKarvexCryptError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TKarvexIPCrypt
{
public:
    TKarvexIPCrypt();
    ~TKarvexIPCrypt();
    TKarvexIPCrypt(const TKarvexIPCrypt&) = delete;
    TKarvexIPCrypt& operator=(const TKarvexIPCrypt&) = delete;

    // Empties the key table (wiping the keys it held).
    void InitSecurity();

    // Pads AData with zero bytes to a multiple of 16 and encrypts or decrypts it in place, block
    // after block. An empty AData stays empty.
    void CryptAndAlignBuffer(TCryptMode AMode, std::vector<std::uint8_t>& AData,
                             const TAESDataBlock& AKey);
    // One AES-128 operation on one block, in place, with the cipher of AMode keyed with AKey.
    void CryptBlock(TCryptMode AMode, TAESDataBlock& ADataBlock, const TAESDataBlock& AKey);
    // Wipes and frees both ciphers and the keys they were keyed with; the next operation keys a
    // new one.
    void ReleaseKeys();
    // Times a cipher was keyed since construction: once per key and direction in a session.
    std::uint64_t KeySchedules() const { return FKeySchedules; }

    // A copy of key AKeyIndex whose bytes 6 to 11 are combined by exclusive-or with bytes 0 to 5
    // of AMACAddress. Raises EKarvexCryptError for an index outside the table or fewer than 6
    // bytes.
    TAESDataBlock GetKeyForMACAddress(std::span<const std::uint8_t> AMACAddress,
                                      int AKeyIndex) const;
    // 16 bytes from the system's strong random source.
    TAESDataBlock GenerateSessionKey();
    // The first 16 bytes; raises EKarvexCryptError for fewer.
    TAESDataBlock GetBytesAsKey(std::span<const std::uint8_t> ABytes) const;
    // Grows the table with all-zero keys as needed and stores AKey at AKeyIndex.
    void AddKey(int AKeyIndex, const TAESDataBlock& AKey);
    std::size_t KeyCount() const { return FKeys.size(); }

    // Encrypts (decrypts) the block in place and writes it as one flushed write; on return the
    // caller's block holds what was written.
    void EncryptAndWriteDataBlock(TTcpClient& AIOHandler, TAESDataBlock& ADataBlock,
                                  const TAESDataBlock& AKey);
    void DecryptAndWriteDataBlock(TTcpClient& AIOHandler, TAESDataBlock& ADataBlock,
                                  const TAESDataBlock& AKey);
    // Reads exactly 16 bytes under the client's read time-out and decrypts (encrypts) them in
    // place. Failures of the TCP client pass through unchanged.
    void ReadAndDecryptDataBlock(TTcpClient& AIOHandler, TAESDataBlock& ADataBlock,
                                 const TAESDataBlock& AKey);
    void ReadAndEncryptDataBlock(TTcpClient& AIOHandler, TAESDataBlock& ADataBlock,
                                 const TAESDataBlock& AKey);

private:
    // A cipher of one direction and the key it holds; the key is kept only to tell whether the
    // next operation brings another.
    struct TKeyedContext
    {
        std::unique_ptr<TBlockCipher> Cipher;
        TAESSecretKey Key;
        void Release();
    };
    TBlockCipher& KeyedContext(TCryptMode AMode, const TAESDataBlock& AKey);
    // Whole blocks in place with the cipher of AMode keyed with AKey.
    void CryptInPlace(TCryptMode AMode, std::span<std::uint8_t> AData, const TAESDataBlock& AKey);

    TAES128Keys FKeys;
    TKeyedContext FEncrypt;
    TKeyedContext FDecrypt;
    std::uint64_t FKeySchedules = 0;
};

// Writes AData as one write through the client's write buffer and flushes it at once.
void WriteFlushed(TTcpClient& AIOHandler, std::span<const std::uint8_t> AData);

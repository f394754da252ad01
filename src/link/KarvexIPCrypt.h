#pragma once

// Block encryption of the link: every 16-byte block travels encrypted on its own with AES-128
// (electronic codebook, no vector), and block-wise reading and writing over the TCP client.
//
// Each thread that reads or writes packets owns its own instance; the traffic keys are not held
// here, every operation is given its key.

#include "link/KarvexClientTypes.h"

#include <cstdint>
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
    // One AES-128 operation on one block, in place, with a freshly keyed context that is wiped
    // and released before the call returns.
    void CryptBlock(TCryptMode AMode, TAESDataBlock& ADataBlock, const TAESDataBlock& AKey);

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
    TAES128Keys FKeys;
};

// Writes AData as one write through the client's write buffer and flushes it at once.
void WriteFlushed(TTcpClient& AIOHandler, std::span<const std::uint8_t> AData);

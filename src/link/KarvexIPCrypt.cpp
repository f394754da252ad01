#include "link/KarvexIPCrypt.h"

#include "platform/TcpClient.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <openssl/crypto.h>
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
    InitSecurity();
    ReleaseKeys();
}

void TKarvexIPCrypt::TKeyedContext::TFree::operator()(evp_cipher_ctx_st* AContext) const
{
    // Freeing a context wipes its expanded key.
    EVP_CIPHER_CTX_free(AContext);
}

void TKarvexIPCrypt::TKeyedContext::Release()
{
    Context.reset();
    Key.Clear();
}

void TKarvexIPCrypt::ReleaseKeys()
{
    FEncrypt.Release();
    FDecrypt.Release();
}

evp_cipher_ctx_st& TKarvexIPCrypt::KeyedContext(TCryptMode AMode, const TAESDataBlock& AKey)
{
    TKeyedContext& keyed = AMode == cmEncrypt ? FEncrypt : FDecrypt;
    if (keyed.Context && CRYPTO_memcmp(keyed.Key.data(), AKey.data(), AKey.size()) == 0)
        return *keyed.Context;
    // Another key: the old schedule goes with its context before the new one is worked out.
    keyed.Release();
    keyed.Context.reset(EVP_CIPHER_CTX_new());
    const bool ok = keyed.Context != nullptr &&
                    EVP_CipherInit_ex2(keyed.Context.get(), Aes128Ecb(), AKey.data(), nullptr,
                                       AMode == cmEncrypt ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(keyed.Context.get(), 0) == 1;
    if (!ok) {
        keyed.Release();
        throw EKarvexCryptError("AES key setup failed");
    }
    keyed.Key.Assign(AKey);
    ++FKeySchedules;
    return *keyed.Context;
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
    EVP_CIPHER_CTX& context = KeyedContext(AMode, AKey);
    TAESDataBlock output{};
    int length = 0;
    // Electronic codebook without padding keeps nothing between calls: each block on its own.
    const bool ok = EVP_CipherUpdate(&context, output.data(), &length, ADataBlock.data(),
                                     static_cast<int>(ADataBlock.size())) == 1 &&
                    length == static_cast<int>(output.size());
    if (!ok) {
        WipeMemory(output.data(), output.size());
        // A context in an unknown state is not used again.
        (AMode == cmEncrypt ? FEncrypt : FDecrypt).Release();
        throw EKarvexCryptError("AES block operation failed");
    }
    ADataBlock = output;
    WipeMemory(output.data(), output.size());
}

void TKarvexIPCrypt::CryptAndAlignBuffer(TCryptMode AMode, std::vector<std::uint8_t>& AData,
                                         const TAESDataBlock& AKey)
{
    const std::size_t blocks = PayloadBlockCount(AData.size());
    AData.resize(blocks * 16, 0);
    if (blocks == 0)
        return;
    // Electronic codebook over the whole run: every block is still encrypted on its own with
    // the same key, block after block, in one call.
    EVP_CIPHER_CTX& context = KeyedContext(AMode, AKey);
    int length = 0;
    if (AData.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 16) ||
        EVP_CipherUpdate(&context, AData.data(), &length, AData.data(),
                         static_cast<int>(AData.size())) != 1 ||
        length != static_cast<int>(AData.size())) {
        (AMode == cmEncrypt ? FEncrypt : FDecrypt).Release();
        throw EKarvexCryptError("AES block operation failed");
    }
}

TAESDataBlock TKarvexIPCrypt::GetKeyForMACAddress(std::span<const std::uint8_t> AMACAddress,
                                                  int AKeyIndex) const
{
    if (AKeyIndex < 0 || static_cast<std::size_t>(AKeyIndex) >= FKeys.size())
        throw EKarvexCryptError("Key index " + std::to_string(AKeyIndex) + " is not in the table");
    if (AMACAddress.size() < 6)
        throw EKarvexCryptError("A MAC address has 6 bytes");
    TAESDataBlock key = FKeys[static_cast<std::size_t>(AKeyIndex)];
    for (std::size_t i = 0; i < 6; ++i)
        key[6 + i] ^= AMACAddress[i];
    return key;
}

TAESDataBlock TKarvexIPCrypt::GenerateSessionKey()
{
    TAESDataBlock key;
    if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw EKarvexCryptError("The random source failed");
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
    if (FKeys.size() <= index)
        FKeys.resize(index + 1, TAESDataBlock{});
    FKeys[index] = AKey;
}

void TKarvexIPCrypt::EncryptAndWriteDataBlock(TTcpClient& AIOHandler, TAESDataBlock& ADataBlock,
                                              const TAESDataBlock& AKey)
{
    CryptBlock(cmEncrypt, ADataBlock, AKey);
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
    AIOHandler.ReadExact(ADataBlock);
    CryptBlock(cmDecrypt, ADataBlock, AKey);
}

void TKarvexIPCrypt::ReadAndEncryptDataBlock(TTcpClient& AIOHandler, TAESDataBlock& ADataBlock,
                                             const TAESDataBlock& AKey)
{
    AIOHandler.ReadExact(ADataBlock);
    CryptBlock(cmEncrypt, ADataBlock, AKey);
}

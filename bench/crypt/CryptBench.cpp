// crypt_bench: the link's block cipher beside its baselines.
//
// On 16-byte blocks: BM_CryptBlock (the link's CryptBlock, a context kept per key) beside
// BM_Baseline_KeptContext16 (one EVP update of 16 bytes on a context keyed once, what
// `openssl speed -evp aes-128-ecb -bytes 16` measures) and BM_Baseline_FreshContext16 (a context
// keyed and freed for every block, as the link did before it kept its contexts); the time per
// iteration is the time per block.
// On a 64 KiB payload: CryptAndAlignBuffer beside a kept context walked block by block and one
// update over the whole payload; MB_per_s in decimal megabytes.

#include "link/KarvexIPCrypt.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::size_t PayloadSize = std::size_t{64} * 1024;
const TAESDataBlock Key = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

std::vector<std::uint8_t> MakePayload()
{
    std::vector<std::uint8_t> payload(PayloadSize);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return payload;
}

void ReportBytes(benchmark::State& AState)
{
    const auto bytes = static_cast<double>(AState.iterations()) * PayloadSize;
    AState.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    AState.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// The reference: AES-128-ECB without padding through one context keyed once.
struct TContextFree
{
    void operator()(EVP_CIPHER_CTX* AContext) const { EVP_CIPHER_CTX_free(AContext); }
};

class TReusedContextCipher
{
public:
    TReusedContextCipher(TCryptMode AMode, const TAESDataBlock& AKey)
        : FContext(EVP_CIPHER_CTX_new())
    {
        if (!FContext ||
            EVP_CipherInit_ex2(FContext.get(), EVP_aes_128_ecb(), AKey.data(), nullptr,
                               AMode == cmEncrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(FContext.get(), 0) != 1)
            throw std::runtime_error("cannot key the reference cipher");
    }

    // Pads to a multiple of 16 and runs every block through the one context, a block per call,
    // the way the link walks a payload.
    void CryptBlockByBlock(std::vector<std::uint8_t>& AData)
    {
        AData.resize(PayloadBlockCount(AData.size()) * 16, 0);
        for (std::size_t at = 0; at < AData.size(); at += 16)
            Update(AData.data() + at, 16);
    }

    // Pads to a multiple of 16 and runs the whole payload through the one context in one call.
    void CryptWhole(std::vector<std::uint8_t>& AData)
    {
        AData.resize(PayloadBlockCount(AData.size()) * 16, 0);
        Update(AData.data(), AData.size());
    }

private:
    void Update(std::uint8_t* AData, std::size_t ALength)
    {
        int written = 0;
        if (EVP_CipherUpdate(FContext.get(), AData, &written, AData, static_cast<int>(ALength)) !=
                1 ||
            written != static_cast<int>(ALength))
            throw std::runtime_error("reference cipher failed");
    }

    std::unique_ptr<EVP_CIPHER_CTX, TContextFree> FContext;
};

TCryptMode ModeOf(const benchmark::State& AState)
{
    return AState.range(0) == 0 ? cmEncrypt : cmDecrypt;
}

// The link's own path for one block.
void BM_CryptBlock(benchmark::State& AState)
{
    TKarvexIPCrypt crypt;
    TAESDataBlock block{};
    const TCryptMode mode = ModeOf(AState);
    for (auto _ : AState) {
        crypt.CryptBlock(mode, block, Key);
        benchmark::DoNotOptimize(block.data());
    }
    AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations()) * 16);
}

void BM_Baseline_KeptContext16(benchmark::State& AState)
{
    TReusedContextCipher cipher(ModeOf(AState), Key);
    std::vector<std::uint8_t> block(16);
    for (auto _ : AState) {
        cipher.CryptWhole(block);
        benchmark::DoNotOptimize(block.data());
    }
    AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations()) * 16);
}

void BM_Baseline_FreshContext16(benchmark::State& AState)
{
    std::vector<std::uint8_t> block(16);
    const TCryptMode mode = ModeOf(AState);
    for (auto _ : AState) {
        TReusedContextCipher cipher(mode, Key);
        cipher.CryptWhole(block);
        benchmark::DoNotOptimize(block.data());
    }
    AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations()) * 16);
}

// The link's own path over a payload.
void BM_CryptAndAlignBuffer(benchmark::State& AState)
{
    TKarvexIPCrypt crypt;
    auto payload = MakePayload();
    const TCryptMode mode = ModeOf(AState);
    for (auto _ : AState) {
        crypt.CryptAndAlignBuffer(mode, payload, Key);
        benchmark::DoNotOptimize(payload.data());
    }
    ReportBytes(AState);
}

void BM_Reference_ReusedContextBlockByBlock(benchmark::State& AState)
{
    TReusedContextCipher cipher(ModeOf(AState), Key);
    auto payload = MakePayload();
    for (auto _ : AState) {
        cipher.CryptBlockByBlock(payload);
        benchmark::DoNotOptimize(payload.data());
    }
    ReportBytes(AState);
}

void BM_Reference_ReusedContextWholePayload(benchmark::State& AState)
{
    TReusedContextCipher cipher(ModeOf(AState), Key);
    auto payload = MakePayload();
    for (auto _ : AState) {
        cipher.CryptWhole(payload);
        benchmark::DoNotOptimize(payload.data());
    }
    ReportBytes(AState);
}

// Argument 0 encrypts (send thread), 1 decrypts (receive thread). Each runs about half a second.
BENCHMARK(BM_CryptBlock)->ArgName("decrypt")->Arg(0)->Arg(1)->MinTime(0.5);
BENCHMARK(BM_Baseline_KeptContext16)->ArgName("decrypt")->Arg(0)->Arg(1)->MinTime(0.5);
BENCHMARK(BM_Baseline_FreshContext16)->ArgName("decrypt")->Arg(0)->Arg(1)->MinTime(0.5);
BENCHMARK(BM_CryptAndAlignBuffer)->ArgName("decrypt")->Arg(0)->Arg(1)->MinTime(0.5);
BENCHMARK(BM_Reference_ReusedContextBlockByBlock)->ArgName("decrypt")->Arg(0)->Arg(1)->MinTime(0.5);
BENCHMARK(BM_Reference_ReusedContextWholePayload)->ArgName("decrypt")->Arg(0)->Arg(1)->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();

// link_bench: the real receive thread, receive queue and consumer thread in one session with the
// test peer on 127.0.0.1. The peer plays the server and writes job code commands (1011); the
// consumer's handler decodes each one as the server interface would.
//
// BM_Baseline_PlainTcpAes is the least a link can do with the same bytes: a reader thread reads
// each framed packet from a 127.0.0.1 TCP socket, decrypts its header block and its payload with
// one AES-128-ECB context kept for the session (EVP) and hands the payload through one queue to a
// consumer thread, which copies it out as the handler does. Its MB_per_s is the baseline of
// BM_PayloadThroughput's: the same 64 KiB preview packets, framed by the same peer.
//
// BM_JobCodeLatency sends one command at a time and waits for the handler, from the moment the
// peer writes the framed bytes to the moment the handler starts: median_us, p99_us and max_us over
// 1,000 commands. BM_CommandThroughput writes bursts of commands at once and reports commands per
// second until the handler has taken the last one. Every wait is bounded.

#include "KarvexTestPeer.h"
#include "link/KarvexClientReceiveThread.h"
#include "link/KarvexClientThreads.h"
#include "link/KarvexCommandQueue.h"
#include "log/LogManager.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TSteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t cmdJobCode = 1011;
constexpr std::uint32_t cmdPreview = 1008;
constexpr std::uint32_t JobCodeHeaderSize = 20;
constexpr std::size_t ReceiveQueueDepth = 1000;
constexpr std::chrono::seconds MaxWait{10};

const TAESDataBlock PreSharedKey = {0x5C, 0x31, 0x8E, 0x02, 0x77, 0xA0, 0x14, 0xD9,
                                    0x3B, 0x66, 0xF1, 0x08, 0xC2, 0x4D, 0x95, 0x1E};
const TAESDataBlock SessionKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                  0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

// The log manager keeps the folder it finds first: give it a fresh one, removed at the end.
fs::path MakeDataFolder()
{
    std::string pattern = (fs::temp_directory_path() / "karvex-link-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    setenv("KarvexDataPath", pattern.c_str(), 1);
    return pattern;
}

// A job code command as the server sends it: 20 bytes of fields, then the document name, the
// job code and the price (80 bytes, five payload blocks).
std::vector<std::uint8_t> JobCodePayload(std::int32_t AJobID)
{
    const std::u16string document = u"Quarterly report.pdf";
    const std::u16string code = u"482913";
    const std::u16string price = u"1,20";
    const auto documentBytes = static_cast<std::int32_t>(document.size() * 2);
    const auto codeBytes = static_cast<std::int32_t>(code.size() * 2);
    const auto priceBytes = static_cast<std::int32_t>(price.size() * 2);
    std::vector<std::uint8_t> payload(JobCodeHeaderSize + static_cast<std::size_t>(documentBytes) +
                                      static_cast<std::size_t>(codeBytes) +
                                      static_cast<std::size_t>(priceBytes));
    WritePayloadInteger(payload, 0, AJobID);
    WritePayloadInteger(payload, 4, documentBytes);
    WritePayloadInteger(payload, 8, codeBytes);
    WritePayloadInteger(payload, 12, 3);
    WritePayloadInteger(payload, 16, priceBytes);
    WritePayloadText(payload, JobCodeHeaderSize, document);
    WritePayloadText(payload, JobCodeHeaderSize + documentBytes, code);
    WritePayloadText(payload, JobCodeHeaderSize + documentBytes + codeBytes, price);
    return payload;
}

// One up session: the peer has served the login and the client's threads are running.
class TBenchSession
{
public:
    TBenchSession()
    {
        FClient.SetHost(u"127.0.0.1");
        FClient.SetPort(FPeer.Port());
        FClient.SetConnectTimeout(std::chrono::milliseconds(2000));
        FReceiveThread = std::make_unique<TKarvexClientReceiveThread>(
            FClient, FReceiveQueue, PreSharedKey, u"bench", u"BENCH-PC");
        FReceiveThread->OnConnectionEstablished = [this] {
            std::lock_guard lock(FLock);
            FUp = true;
            FChanged.notify_all();
        };
        FConsumerThread = std::make_unique<TKarvexClientCommandConsumerThread>(FReceiveQueue);
        FConsumerThread->OnCommandReceived = [this](const TKarvexClientPacketHeader& AHeader,
                                                    std::span<const std::uint8_t> AData) {
            Handle(AHeader, AData);
        };
        FReceiveThread->Start();
        FConsumerThread->Start();
        if (!FPeer.Accept(MaxWait))
            throw ETestPeerError("the client did not connect");
        FPeer.ServeLogin(PreSharedKey, KarvexDefaultGreeting, SessionKey);
        std::unique_lock lock(FLock);
        if (!FChanged.wait_for(lock, MaxWait, [this] { return FUp; }))
            throw ETestPeerError("the session did not come up");
    }

    ~TBenchSession()
    {
        // Disconnecting ends a blocked read at once; a command pushed after the request to stop
        // ends the consumer's wait for work.
        FReceiveThread->Terminate();
        FPeer.StopListening();
        FClient.Disconnect();
        FReceiveThread.reset();
        FConsumerThread->Terminate();
        auto wake = std::make_unique<TKarvexClientCommand>();
        FReceiveQueue.Push(wake);
        FConsumerThread.reset();
    }

    TKarvexTestPeer& Peer() { return FPeer; }

    // A preview command (1008) with APayloadSize bytes in all: the byte count, then the bytes.
    std::vector<std::uint8_t> FramePreview(std::size_t APayloadSize)
    {
        std::vector<std::uint8_t> payload(APayloadSize);
        for (std::size_t i = 4; i < payload.size(); ++i)
            payload[i] = static_cast<std::uint8_t>(i * 13 + 5);
        WritePayloadInteger(payload, 0, static_cast<std::int32_t>(APayloadSize - 4));
        const TKarvexClientPacketHeader header{ClientPacketMagic, cmdPreview,
                                               static_cast<std::uint32_t>(payload.size()), 4};
        return FPeer.FramePacket(header, std::move(payload));
    }

    std::vector<std::uint8_t> FrameJobCode(std::int32_t AJobID)
    {
        auto payload = JobCodePayload(AJobID);
        const TKarvexClientPacketHeader header{ClientPacketMagic, cmdJobCode,
                                               static_cast<std::uint32_t>(payload.size()),
                                               JobCodeHeaderSize};
        return FPeer.FramePacket(header, std::move(payload));
    }

    std::int64_t Handled() const { return FHandled.load(std::memory_order_acquire); }
    // Waits until AHandled commands have been handled in all; false after MaxWait.
    bool WaitForHandled(std::int64_t AHandled)
    {
        std::unique_lock lock(FLock);
        FTarget = AHandled;
        return FChanged.wait_for(lock, MaxWait, [&] { return Handled() >= AHandled; });
    }
    // When the handler last started; valid after WaitForHandled returned true.
    TSteadyClock::time_point LastHandledAt() const { return FLastHandledAt; }
    std::int64_t OrderErrors() const { return FOrderErrors.load(); }

private:
    void Handle(const TKarvexClientPacketHeader& AHeader, std::span<const std::uint8_t> AData)
    {
        FLastHandledAt = TSteadyClock::now();
        if (AHeader.Command == cmdPreview) {
            // A large payload: the decoder copies the bytes out, as the interface does.
            std::vector<std::uint8_t> preview(AData.begin() + AHeader.HeaderSize, AData.end());
            benchmark::DoNotOptimize(preview.data());
            CountHandled();
            return;
        }
        // The empty command that wakes the consumer at the end.
        if (AHeader.Command != cmdJobCode)
            return;
        // The decoding the server interface does for a job code.
        const std::int32_t jobID = ReadPayloadInteger(AData, 0);
        const std::int32_t documentBytes = ReadPayloadInteger(AData, 4);
        const std::int32_t codeBytes = ReadPayloadInteger(AData, 8);
        const std::int32_t priceBytes = ReadPayloadInteger(AData, 16);
        const std::int64_t at = AHeader.HeaderSize;
        benchmark::DoNotOptimize(ReadPayloadText(AData, at, documentBytes));
        benchmark::DoNotOptimize(ReadPayloadText(AData, at + documentBytes, codeBytes));
        benchmark::DoNotOptimize(
            ReadPayloadText(AData, at + documentBytes + codeBytes, priceBytes));
        // Every run of commands counts its job ids up from 0.
        if (jobID != 0 && jobID != FPreviousJobID + 1)
            ++FOrderErrors;
        FPreviousJobID = jobID;
        CountHandled();
    }

    void CountHandled()
    {
        const std::int64_t handled = FHandled.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (handled >= FTarget.load()) {
            std::lock_guard lock(FLock);
            FChanged.notify_all();
        }
    }

    TKarvexTestPeer FPeer;
    TTcpClient FClient;
    TKarvexClientCommandQueue FReceiveQueue{ReceiveQueueDepth};
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FUp = false;
    std::atomic<std::int64_t> FHandled{0};
    std::atomic<std::int64_t> FTarget{0};
    std::atomic<std::int64_t> FOrderErrors{0};
    TSteadyClock::time_point FLastHandledAt;
    std::int32_t FPreviousJobID = -1;
    std::unique_ptr<TKarvexClientReceiveThread> FReceiveThread;
    std::unique_ptr<TKarvexClientCommandConsumerThread> FConsumerThread;
};

std::unique_ptr<TBenchSession> GSession;

TBenchSession* Session(benchmark::State& AState)
{
    try {
        if (!GSession)
            GSession = std::make_unique<TBenchSession>();
        return GSession.get();
    } catch (const std::exception& error) {
        AState.SkipWithError(error.what());
        return nullptr;
    }
}

double Microseconds(TSteadyClock::duration ADuration)
{
    return std::chrono::duration<double, std::micro>(ADuration).count();
}

// Nearest rank: the smallest value with at least APercent of the values at or below it.
double Percentile(const std::vector<double>& ASorted, double APercent)
{
    const auto rank = static_cast<std::size_t>(
        std::max(1.0, std::ceil(APercent / 100.0 * static_cast<double>(ASorted.size()))));
    return ASorted[std::min(rank, ASorted.size()) - 1];
}

// One command at a time: the iteration time is the latency of that command.
void BM_JobCodeLatency(benchmark::State& AState)
{
    TBenchSession* session = Session(AState);
    if (session == nullptr)
        return;
    constexpr std::int32_t WarmUp = 20;
    std::int32_t jobID = 0;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(AState.max_iterations));
    auto sendOne = [&]() -> double {
        const auto wire = session->FrameJobCode(jobID++);
        const std::int64_t target = session->Handled() + 1;
        const auto written = TSteadyClock::now();
        session->Peer().SendRaw(wire);
        if (!session->WaitForHandled(target))
            return -1;
        return Microseconds(session->LastHandledAt() - written);
    };
    for (std::int32_t i = 0; i < WarmUp; ++i)
        if (sendOne() < 0) {
            AState.SkipWithError("a warm-up command never reached the handler");
            return;
        }
    for (auto _ : AState) {
        const double latency = sendOne();
        if (latency < 0) {
            AState.SkipWithError("a command never reached the handler");
            break;
        }
        latencies.push_back(latency);
        AState.SetIterationTime(latency / 1e6);
    }
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    AState.counters["median_us"] = Percentile(latencies, 50);
    AState.counters["p99_us"] = Percentile(latencies, 99);
    AState.counters["max_us"] = latencies.back();
    AState.counters["order_errors"] = static_cast<double>(session->OrderErrors());
}
BENCHMARK(BM_JobCodeLatency)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Bursts written in one go, as fast as the peer's socket takes them; the time runs from the
// first byte written to the handler starting on the last command of the burst.
void BM_CommandThroughput(benchmark::State& AState)
{
    TBenchSession* session = Session(AState);
    if (session == nullptr)
        return;
    const auto burst = static_cast<std::int32_t>(AState.range(0));
    std::vector<std::uint8_t> wire;
    for (std::int32_t jobID = 0; jobID < burst; ++jobID) {
        const auto packet = session->FrameJobCode(jobID);
        wire.insert(wire.end(), packet.begin(), packet.end());
    }
    for (auto _ : AState) {
        const std::int64_t target = session->Handled() + burst;
        session->Peer().SendRaw(wire);
        if (!session->WaitForHandled(target)) {
            AState.SkipWithError("commands were lost on the way to the handler");
            break;
        }
    }
    const auto commands = static_cast<double>(AState.iterations()) * burst;
    AState.SetItemsProcessed(static_cast<std::int64_t>(commands));
    AState.counters["commands_per_s"] = benchmark::Counter(commands, benchmark::Counter::kIsRate);
    AState.counters["order_errors"] = static_cast<double>(session->OrderErrors());
}
BENCHMARK(BM_CommandThroughput)
    ->Arg(10000)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 64 KiB payloads written back to back; MB_per_s counts payload bytes (decimal megabytes) from
// the first byte written until the handler has taken the last command. The peer encrypts the
// burst beforehand, so the figure is the client's reading, decrypting and dispatching.
void BM_PayloadThroughput(benchmark::State& AState)
{
    TBenchSession* session = Session(AState);
    if (session == nullptr)
        return;
    const auto payloadSize = static_cast<std::size_t>(AState.range(0));
    constexpr std::int32_t Burst = 64;
    std::vector<std::uint8_t> wire;
    for (std::int32_t i = 0; i < Burst; ++i) {
        const auto packet = session->FramePreview(payloadSize);
        wire.insert(wire.end(), packet.begin(), packet.end());
    }
    for (auto _ : AState) {
        const std::int64_t target = session->Handled() + Burst;
        session->Peer().SendRaw(wire);
        if (!session->WaitForHandled(target)) {
            AState.SkipWithError("payloads were lost on the way to the handler");
            break;
        }
    }
    const auto bytes =
        static_cast<double>(AState.iterations()) * Burst * static_cast<double>(payloadSize);
    AState.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    AState.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PayloadThroughput)
    ->Arg(std::int64_t{64} * 1024)
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// -- the baseline: plain TCP, AES through EVP, one hand-off
// ----------------------------------------

// A connected pair of 127.0.0.1 TCP sockets: [0] the reader's end, [1] the writer's.
bool LoopbackPair(int (&AEnds)[2])
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = listener >= 0 &&
              bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    AEnds[0] = AEnds[1] = -1;
    if (ok) {
        AEnds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = AEnds[1] >= 0 &&
             connect(AEnds[1], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (ok) {
        AEnds[0] = accept(listener, nullptr, nullptr);
        ok = AEnds[0] >= 0;
    }
    if (listener >= 0)
        close(listener);
    const int on = 1;
    for (const int end : AEnds)
        if (end >= 0)
            setsockopt(end, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return ok;
}

bool ReadExactly(int ASocket, std::uint8_t* AData, std::size_t ALength)
{
    while (ALength > 0) {
        const ssize_t got = read(ASocket, AData, ALength);
        if (got <= 0)
            return false;
        AData += got;
        ALength -= static_cast<std::size_t>(got);
    }
    return true;
}

struct TCipherContextFree
{
    void operator()(EVP_CIPHER_CTX* AContext) const { EVP_CIPHER_CTX_free(AContext); }
};

class TPlainLink
{
public:
    TPlainLink(const TAESDataBlock& AKey) : FContext(EVP_CIPHER_CTX_new())
    {
        if (!FContext ||
            EVP_DecryptInit_ex2(FContext.get(), EVP_aes_128_ecb(), AKey.data(), nullptr, nullptr) !=
                1 ||
            EVP_CIPHER_CTX_set_padding(FContext.get(), 0) != 1 || !LoopbackPair(FEnds))
            throw std::runtime_error("cannot set up the plain link");
        FReader = std::thread([this] { Read(); });
        FConsumer = std::thread([this] { Consume(); });
    }

    ~TPlainLink()
    {
        shutdown(FEnds[1], SHUT_WR);
        FReader.join();
        {
            std::lock_guard lock(FLock);
            FEnded = true;
        }
        FQueueChanged.notify_all();
        FConsumer.join();
        for (const int end : FEnds)
            close(end);
    }

    void Write(std::span<const std::uint8_t> AWire)
    {
        std::size_t at = 0;
        while (at < AWire.size()) {
            const ssize_t sent = write(FEnds[1], AWire.data() + at, AWire.size() - at);
            if (sent <= 0)
                throw std::runtime_error("cannot write to the plain link");
            at += static_cast<std::size_t>(sent);
        }
    }

    bool WaitForHandled(std::int64_t AHandled)
    {
        std::unique_lock lock(FLock);
        return FHandledChanged.wait_for(lock, MaxWait, [&] { return FHandled >= AHandled; });
    }

    std::int64_t Handled()
    {
        std::lock_guard lock(FLock);
        return FHandled;
    }

private:
    struct TPacket
    {
        std::uint32_t HeaderSize = 0;
        std::vector<std::uint8_t> Payload;
    };

    bool Decrypt(std::uint8_t* AData, std::size_t ALength)
    {
        int written = 0;
        return EVP_DecryptUpdate(FContext.get(), AData, &written, AData,
                                 static_cast<int>(ALength)) == 1 &&
               written == static_cast<int>(ALength);
    }

    void Read()
    {
        while (true) {
            TAESDataBlock block{};
            if (!ReadExactly(FEnds[0], block.data(), block.size()) ||
                !Decrypt(block.data(), block.size()))
                return;
            const TKarvexClientPacketHeader header = BlockToHeader(block);
            auto packet = std::make_unique<TPacket>();
            packet->HeaderSize = header.HeaderSize;
            packet->Payload.resize(PayloadBlockCount(header.Size) * 16);
            if (!ReadExactly(FEnds[0], packet->Payload.data(), packet->Payload.size()) ||
                !Decrypt(packet->Payload.data(), packet->Payload.size()))
                return;
            packet->Payload.resize(header.Size);
            {
                std::lock_guard lock(FLock);
                FQueue.push_back(std::move(packet));
            }
            FQueueChanged.notify_one();
        }
    }

    void Consume()
    {
        while (true) {
            std::unique_ptr<TPacket> packet;
            {
                std::unique_lock lock(FLock);
                FQueueChanged.wait(lock, [this] { return !FQueue.empty() || FEnded; });
                if (FQueue.empty())
                    return;
                packet = std::move(FQueue.front());
                FQueue.pop_front();
            }
            // What the handler does with a preview: copies the bytes out.
            std::vector<std::uint8_t> preview(packet->Payload.begin() + packet->HeaderSize,
                                              packet->Payload.end());
            benchmark::DoNotOptimize(preview.data());
            {
                std::lock_guard lock(FLock);
                ++FHandled;
            }
            FHandledChanged.notify_all();
        }
    }

    std::unique_ptr<EVP_CIPHER_CTX, TCipherContextFree> FContext;
    int FEnds[2] = {-1, -1};
    std::mutex FLock;
    std::condition_variable FQueueChanged;
    std::condition_variable FHandledChanged;
    std::deque<std::unique_ptr<TPacket>> FQueue;
    std::int64_t FHandled = 0;
    bool FEnded = false;
    std::thread FReader;
    std::thread FConsumer;
};

// The same burst as BM_PayloadThroughput through the plain link.
void BM_Baseline_PlainTcpAes(benchmark::State& AState)
{
    TBenchSession* session = Session(AState);
    if (session == nullptr)
        return;
    const auto payloadSize = static_cast<std::size_t>(AState.range(0));
    constexpr std::int32_t Burst = 64;
    std::vector<std::uint8_t> wire;
    for (std::int32_t i = 0; i < Burst; ++i) {
        const auto packet = session->FramePreview(payloadSize);
        wire.insert(wire.end(), packet.begin(), packet.end());
    }
    std::unique_ptr<TPlainLink> link;
    try {
        link = std::make_unique<TPlainLink>(SessionKey);
    } catch (const std::exception& error) {
        AState.SkipWithError(error.what());
        return;
    }
    for (auto _ : AState) {
        const std::int64_t target = link->Handled() + Burst;
        link->Write(wire);
        if (!link->WaitForHandled(target)) {
            AState.SkipWithError("payloads were lost on the way to the consumer");
            break;
        }
    }
    const auto bytes =
        static_cast<double>(AState.iterations()) * Burst * static_cast<double>(payloadSize);
    AState.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    AState.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Baseline_PlainTcpAes)
    ->Arg(std::int64_t{64} * 1024)
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const fs::path dataFolder = MakeDataFolder();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    GSession.reset();
    FreeLogManager();
    std::error_code ignored;
    fs::remove_all(dataFolder, ignored);
    return 0;
}

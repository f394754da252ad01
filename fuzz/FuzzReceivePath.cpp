// The receive path of the server link, end to end: the input is a run of plaintext 16-byte
// blocks (packet headers and payload blocks as the server would frame them) that a loopback peer
// encrypts under the session key and sends to a running TBusinessServerInterface. The client's
// receive thread reads the header, checks magic and size, reads the payload blocks and queues the
// command; its consumer thread hands it to the interface's dispatcher and decoders, whose events
// are all assigned here and read every byte they are given.
//
// After the input the peer sends a sentinel command (1005 with a fresh print job id). The input is
// done when the sentinel's event arrives or when the client drops the connection (bad magic, a
// size beyond the bound, a payload that never completes); the peer then serves the reconnect.
// Neither within the wait is a hang, reported like a crash.

#include "FuzzSupport.h"
#include "KarvexTestPeer.h"
#include "link/BusinessServerInterface.h"
#include "log/KarvexLog.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

const TAESDataBlock PreSharedKey = {0x4B, 0x61, 0x72, 0x76, 0x65, 0x78, 0x46, 0x75,
                                    0x7A, 0x7A, 0x50, 0x53, 0x4B, 0x30, 0x30, 0x31};
const TAESDataBlock SessionKey = {0x53, 0x65, 0x73, 0x73, 0x69, 0x6F, 0x6E, 0x4B,
                                  0x65, 0x79, 0x46, 0x75, 0x7A, 0x7A, 0x30, 0x31};
const TKarvexGreeting Greeting = KarvexDefaultGreeting;

// Generous for a sanitized build; an input that takes longer is reported as a hang.
constexpr auto InputDeadline = 10s;
// Longer than the client's payload wait below.
constexpr auto SentinelResend = 10ms;

// Folds what an event received into a value the compiler cannot drop, so every byte of every
// text and block is read under AddressSanitizer.
std::atomic<std::uint64_t> GSink{0};

void Touch(const std::u16string& AText)
{
    std::uint64_t sum = AText.size();
    for (const char16_t unit : AText)
        sum = sum * 31 + unit;
    GSink += sum;
}

void Touch(std::span<const std::uint8_t> ABytes)
{
    std::uint64_t sum = ABytes.size();
    for (const std::uint8_t byte : ABytes)
        sum = sum * 31 + byte;
    GSink += sum;
}

class TReceivePathHarness
{
public:
    TReceivePathHarness()
    {
        FuzzFolder();
        TBusinessServerInterfaceOptions options;
        options.PreSharedKey = PreSharedKey;
        options.Greeting = Greeting;
        options.Port = FPeer.Port();
        options.ConnectTimeout = 2s;
        // Short waits, so that an input that leaves the stream waiting costs little.
        options.ReceiveTimings = {2s, 5ms, 2ms, 1ms};
        options.QueuePopTimeout = 20ms;
        options.KeepAliveAfterSeconds = 1000000;
        // An input that breaks the session is followed by a reconnect at once, not a back-off.
        options.Reconnect.Backoff.StableSession = 0ms;
        options.Reconnect.Backoff.First = 1ms;
        options.Reconnect.Backoff.ReconnectWindow = 0ms;
        FInterface = std::make_unique<TBusinessServerInterface>(options);
        FInterface->SetServerAddress(u"127.0.0.1");
        AssignEvents(*FInterface);
        if (!FInterface->Connect())
            FuzzFailure(__FILE__, __LINE__, "the interface did not start");
        ServeReconnect();
    }

    ~TReceivePathHarness()
    {
        FInterface.reset();
        FPeer.CloseConnection();
    }

    void Run(const std::uint8_t* AData, std::size_t ASize)
    {
        std::vector<std::uint8_t> stream(AData, AData + ASize);
        stream.resize(PayloadBlockCount(stream.size()) * 16);
        TKarvexIPCrypt crypt;
        crypt.CryptAndAlignBuffer(cmEncrypt, stream, SessionKey);
        Send(stream);

        const std::int32_t sentinel = ++FSentinel;
        std::vector<std::uint8_t> payload(4);
        WritePayloadInteger(payload, 0, sentinel);
        const auto wire = FPeer.FramePacket({ClientPacketMagic, cmdPrintJobDetailsRequired, 4, 4},
                                            std::move(payload));

        // The input may leave the client inside a payload (it takes the sentinel's blocks and
        // then drops the connection when no more come) or waiting for the next header (the
        // sentinel was read as payload): the sentinel goes again after a pause longer than the
        // client's payload wait, so one of its copies is read as a header or the connection goes.
        const auto deadline = std::chrono::steady_clock::now() + InputDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            Send(wire);
            const auto resend = std::chrono::steady_clock::now() + SentinelResend;
            while (std::chrono::steady_clock::now() < resend) {
                if (WaitForSentinel(sentinel, 1ms))
                    return;
                if (FPeer.WaitForClose(0ms)) {
                    ServeReconnect();
                    return;
                }
            }
        }
        FuzzFailure(__FILE__, __LINE__,
                    "the client neither handled the sentinel nor closed the connection");
    }

private:
    void Send(std::span<const std::uint8_t> ABytes)
    {
        // A client that drops the connection half-way makes the rest of the send fail; the wait
        // for the sentinel sees the close.
        try {
            FPeer.SendRaw(ABytes);
        } catch (const ETestPeerError&) {
        }
    }

    void AssignEvents(TBusinessServerInterface& AInterface)
    {
        AInterface.OnSimplePopup = [](const std::u16string& AMessage) { Touch(AMessage); };
        AInterface.OnPrintJobMessageAction = [](std::int32_t AID, const std::u16string& AMessage,
                                                std::uint8_t AType) {
            GSink += static_cast<std::uint32_t>(AID) + AType;
            Touch(AMessage);
        };
        AInterface.OnPrintJobDetails =
            [](std::int32_t AID, std::int32_t ACostCenterID, const std::u16string& ADocumentName,
               const std::u16string& APrinterName, const std::u16string& AStatus,
               const std::u16string& ASubmitted, const std::u16string& APrice,
               const std::u16string& APaperItems) {
                GSink +=
                    static_cast<std::uint32_t>(AID) + static_cast<std::uint32_t>(ACostCenterID);
                for (const auto* text :
                     {&ADocumentName, &APrinterName, &AStatus, &ASubmitted, &APrice, &APaperItems})
                    Touch(*text);
            };
        AInterface.OnCostCenterList = [](const TKarvexClientCostCenters& ACostCenters) {
            for (const auto& costCenter : ACostCenters) {
                GSink += static_cast<std::uint32_t>(costCenter.CostCenterID);
                Touch(std::u16string(costCenter.ShortName.begin(), costCenter.ShortName.end()));
            }
        };
        AInterface.OnPrintJobDetailsRequired = [this](std::int32_t AID) {
            std::lock_guard lock(FLock);
            FLastID = AID;
            FChanged.notify_all();
        };
        AInterface.OnPrintJobList = [](const TKarvexClientJobIDList& AIDs) {
            for (const auto id : AIDs)
                GSink += static_cast<std::uint32_t>(id);
        };
        AInterface.OnUserDetailsRequired = [](std::int32_t AID, const std::u16string& ADocument) {
            GSink += static_cast<std::uint32_t>(AID);
            Touch(ADocument);
        };
        AInterface.OnJobCode = [](std::int32_t AID, const std::u16string& ADocumentName,
                                  const std::u16string& AJobCode, const std::u16string& APrice,
                                  std::int32_t APages) {
            GSink += static_cast<std::uint32_t>(AID) + static_cast<std::uint32_t>(APages);
            Touch(ADocumentName);
            Touch(AJobCode);
            Touch(APrice);
        };
        AInterface.OnCustomization =
            [](const std::u16string& ALinkText, const std::u16string& ALinkURL,
               const std::u16string& ACustomText, std::span<const std::uint8_t> ALogo,
               bool AAlwaysShow, bool AShowBalance) {
                Touch(ALinkText);
                Touch(ALinkURL);
                Touch(ACustomText);
                Touch(ALogo);
                GSink += AAlwaysShow + 2 * AShowBalance;
            };
        AInterface.OnPreview = [](std::span<const std::uint8_t> APreview) { Touch(APreview); };
        AInterface.OnCustomerInfo =
            [](std::int32_t AID, std::int32_t ADefaultCostCenterID, const std::u16string& APersonal,
               const std::u16string& ABudget, const std::u16string& ALanguage) {
                GSink += static_cast<std::uint32_t>(AID) +
                         static_cast<std::uint32_t>(ADefaultCostCenterID);
                Touch(APersonal);
                Touch(ABudget);
                Touch(ALanguage);
            };
    }

    bool WaitForSentinel(std::int32_t ASentinel, std::chrono::milliseconds AWait)
    {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, AWait, [&] { return FLastID == ASentinel; });
    }

    // Takes the client's next connection and serves greeting, key and login. An attempt that the
    // client has already given up (its handshake wait ran out) is skipped for the next one.
    void ServeReconnect()
    {
        const auto deadline = std::chrono::steady_clock::now() + InputDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!FPeer.Accept(1s))
                continue;
            try {
                FPeer.ServeLogin(PreSharedKey, Greeting, SessionKey);
                return;
            } catch (const ETestPeerError&) {
            }
        }
        FuzzFailure(__FILE__, __LINE__, "the client did not reconnect");
    }

    TKarvexTestPeer FPeer;
    std::unique_ptr<TBusinessServerInterface> FInterface;
    std::int32_t FSentinel = 0x7F000000;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::int32_t FLastID = 0;
};

TReceivePathHarness* GHarness = nullptr;

void StopHarness()
{
    delete GHarness;
    GHarness = nullptr;
    FreeLogManager();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFolder();
    LogManager();
    GHarness = new TReceivePathHarness();
    // Before the statics go: the link's threads log until they have stopped.
    std::atexit(StopHarness);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    // The client bounds a payload at 16 MiB; inputs stay far below, so the peer's send never
    // waits on a client that has stopped reading.
    if (ASize > std::size_t{256} * 1024)
        return -1;
    GHarness->Run(AData, ASize);
    return 0;
}

#pragma once

// The receive thread: connects and reconnects, runs the key handshake and the login on every new
// connection, reads the server's packets into the receive queue, and reports the state of the
// session through its events (all raised on this thread).

#include "link/KarvexClientTypes.h"
#include "link/KarvexIPCrypt.h"
#include "link/KarvexProtocol.h"
#include "link/KarvexReconnectBackoff.h"
#include "platform/TcpClient.h"
#include "platform/Thread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class TKarvexClientCommandQueue;

// No header block arrived in an idle read. A read time-out of its own kind, so that the session
// loop polls an idle connection again instead of dropping it.
class EHeaderReadTimeout : public ETcpReadTimeout
{
public:
    EHeaderReadTimeout() : ETcpReadTimeout("") {}
};

using TKarvexGreeting = std::array<std::uint8_t, 8>;

// The largest payload a received header may announce. The server's largest commands (a logo, a
// preview) stay far below it; a larger Size means a broken or hostile peer.
inline constexpr std::int32_t MaxReceivedPayloadSize = 16 * 1024 * 1024;

// The waits of the session loop; tests shorten them.
struct TKarvexReceiveTimings
{
    std::chrono::milliseconds HandshakeReadTimeout{10000};
    // Bounds the wait for the rest of a header whose first bytes have come. An idle session
    // waits for the first byte without a limit (a stop or a disconnect ends that wait), except
    // while a back-off streak runs: then it looks at the session's age this often.
    std::chrono::milliseconds IdleReadTimeout{1000};
    std::chrono::milliseconds PayloadReadTimeout{60000};
    // Pause after every failed pass.
    std::chrono::milliseconds FailurePause{20};
};

// How the receive thread waits between reconnect attempts.
struct TKarvexReconnectSettings
{
    TKarvexBackoffSettings Backoff;
    // Null takes the steady clock; tests run the back-off on virtual time.
    std::shared_ptr<TKarvexLinkClock> Clock;
    // The source of the waits' random fractions; null draws from a generator seeded with Seed,
    // or by the system when there is none.
    TKarvexRandom Random;
    std::optional<std::uint32_t> Seed;
};

class TKarvexClientReceiveThread : public TThread
{
public:
    // Created suspended. ATCPClient and ACommandQueue are shared and must outlive the thread.
    // AKey is the pre-shared key that decrypts the server's session key block; AGreeting the
    // 8 bytes this installation shares with the server.
    TKarvexClientReceiveThread(TTcpClient& ATCPClient, TKarvexClientCommandQueue& ACommandQueue,
                               const TAESDataBlock& AKey, const std::u16string& AUserName,
                               const std::u16string& AComputerName,
                               const TKarvexGreeting& AGreeting = KarvexDefaultGreeting,
                               const TKarvexReceiveTimings& ATimings = {},
                               const TKarvexReconnectSettings& AReconnect = {});
    // Asks the loop to stop and waits for it (at most the blocking step under way).
    ~TKarvexClientReceiveThread() override;

    // Assign before Start(); each is raised on this thread, only when assigned.
    TKeyNegotiatedEvent OnKeyNegotiated;
    TKarvexNotifyEvent OnConnectionEstablished;
    TKarvexNotifyEvent OnConnectionRestored;
    TKarvexNotifyEvent OnConnectionLost;
    // Never raised: received commands go to the receive queue.
    TCommandReceivedEvent OnCommandReceived;

    // True while a back-off streak of connections that end before the server has sent anything
    // runs: the streak has its own line in the log, and the handlers of the connection events
    // leave out theirs until the server answers or a session lives.
    bool QuietReconnects() const;
    // Why the thread backs off now; None while it reconnects at once.
    TKarvexReconnectCause ReconnectCause() const { return FStreakCause.load(); }

protected:
    void Execute() override;
    // Ends the idle wait for a header.
    void Terminating() override;

private:
    void HandshakeAndLogin(TAESSecretKey& ASessionKey);
    void ReadPacket(const TAESSecretKey& ASessionKey);
    void QueueCommand(const TKarvexClientPacketHeader& AHeader, std::vector<std::uint8_t>&& AData);
    void DropConnection();
    void HandleFailure();
    // A pass failed while a connection attempt was under way.
    void AttemptFailed(const std::string& AMessage);
    // A logged-in session is gone: when and how the next attempt comes.
    void SessionEnded();
    void BackOff(TKarvexReconnectCause ACause, const std::string& AMessage);
    // Writes the line of a streak that has begun or changed its cause.
    void WriteStreakLine();
    // The login line the handlers left out while a quiet streak ran, once the session holds.
    void WriteOwedLoginLine();
    // The server sent its first command in this session: the key and the greeting hold.
    void SessionAnswered();
    // A session has lived past the stable time: a back-off streak is over.
    void SessionLived();
    // Waits out the back-off before an attempt; false when the thread is stopping.
    bool WaitBeforeAttempt();

    bool FInConnectState = false;
    bool FOnceConnected = false;
    TKarvexClientCommandQueue& FCommandQueue;
    TTcpClient& FTCPClient;
    TAESSecretKey FAESKey;
    std::u16string FComputerName;
    std::u16string FUserName;
    TKarvexGreeting FGreeting;
    TKarvexReceiveTimings FTimings;
    TKarvexBackoffSettings FBackoffSettings;
    TKarvexIPCrypt FKarvexIPCrypt;

    std::shared_ptr<TKarvexLinkClock> FClock;
    TKarvexReconnectBackoff FBackoff;
    // Set once Connect() has returned in the attempt under way.
    bool FAttemptConnected = false;
    // The next attempt waits FDelay, counted from FDelayFrom.
    std::optional<std::chrono::milliseconds> FDelay;
    TKarvexLinkClock::time_point FDelayFrom{};
    TKarvexLinkClock::time_point FLoginAt{};
    // This side dropped the session under way for a broken header.
    bool FDroppedForProtocolError = false;
    // The server has sent a command in the session under way.
    bool FAnswered = false;
    // The last session that logged in ended soon after its login.
    bool FPreviousShort = false;
    // A streak began or changed its cause; its line is written before the next wait, after the
    // loss has been reported.
    bool FStreakLinePending = false;
    std::string FStreakMessage;
    // Atomic for observers on other threads (tests); written by this thread only.
    std::atomic<TKarvexReconnectCause> FStreakCause{TKarvexReconnectCause::None};
    // The login of the session under way went unreported (quiet streak): which line it owes.
    bool FLoginUnreported = false;
    bool FUnreportedLoginFirst = false;
};

#pragma once

// The receive thread: connects and reconnects, runs the key handshake and the login on every new
// connection, reads the server's packets into the receive queue, and reports the state of the
// session through its events (all raised on this thread).

#include "link/KarvexClientTypes.h"
#include "link/KarvexIPCrypt.h"
#include "link/KarvexProtocol.h"
#include "platform/TcpClient.h"
#include "platform/Thread.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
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
    std::chrono::milliseconds IdleReadTimeout{1000};
    std::chrono::milliseconds PayloadReadTimeout{60000};
    // Pause after every failed pass.
    std::chrono::milliseconds FailurePause{20};
};

// The login (command 1) of a computer and a user.
std::unique_ptr<TKarvexClientCommand> MakeLoginCommand(const std::u16string& AComputerName,
                                                       const std::u16string& AUserName);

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
                               const TKarvexReceiveTimings& ATimings = {});
    // Asks the loop to stop and waits for it (at most the blocking step under way).
    ~TKarvexClientReceiveThread() override;

    // Assign before Start(); each is raised on this thread, only when assigned.
    TKeyNegotiatedEvent OnKeyNegotiated;
    TKarvexNotifyEvent OnConnectionEstablished;
    TKarvexNotifyEvent OnConnectionRestored;
    TKarvexNotifyEvent OnConnectionLost;
    // Never raised: received commands go to the receive queue.
    TCommandReceivedEvent OnCommandReceived;

protected:
    void Execute() override;

private:
    void HandshakeAndLogin(TAESDataBlock& ASessionKey);
    void ReadPacket(const TAESDataBlock& ASessionKey);
    void QueueCommand(const TKarvexClientPacketHeader& AHeader, std::vector<std::uint8_t>&& AData);
    void DropConnection();
    void HandleFailure();

    bool FInConnectState = false;
    bool FOnceConnected = false;
    TKarvexClientCommandQueue& FCommandQueue;
    TTcpClient& FTCPClient;
    TAESDataBlock FAESKey;
    std::u16string FComputerName;
    std::u16string FUserName;
    TKarvexGreeting FGreeting;
    TKarvexReceiveTimings FTimings;
    TKarvexIPCrypt FKarvexIPCrypt;
};

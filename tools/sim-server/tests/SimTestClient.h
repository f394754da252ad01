#pragma once

// Helpers of the simulator's tests: a small client built from the link's TCP client and block
// cipher, and a collector of the simulator's report lines.

#include "KarvexSimProtocol.h"
#include "KarvexSimServer.h"
#include "platform/TcpClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr TAESDataBlock SimTestKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
inline constexpr char SimTestKeyHex[] = "00112233445566778899aabbccddeeff";

class TSimTestClient
{
public:
    // Connects to 127.0.0.1:APort; every read waits at most 5 s.
    explicit TSimTestClient(std::uint16_t APort);

    // The client's side of the handshake, step by step, and all of it with a login.
    void SendGreeting(const TSimGreeting& AGreeting);
    // Decrypts the server's key block with APreSharedKey and keeps the result as session key.
    void ReceiveSessionKey(const TAESDataBlock& APreSharedKey);
    void SendGreetingProof(const TSimGreeting& AGreeting);
    void SendLogin(const std::u16string& AComputerName, const std::u16string& AUserName);
    void LogIn(const std::u16string& AComputerName = u"PC1",
               const std::u16string& AUserName = u"bob",
               const TAESDataBlock& APreSharedKey = SimTestKey,
               const TSimGreeting& AGreeting = KarvexDefaultGreeting);

    // A command with Size = payload length, under the session key.
    void SendCommand(std::uint32_t ACode, std::uint32_t AHeaderSize,
                     std::vector<std::uint8_t> APayload);
    void SendPacket(const TKarvexClientPacketHeader& AHeader, std::vector<std::uint8_t> APayload);
    void SendRaw(std::span<const std::uint8_t> ABytes);
    // The next server command: its header and every decrypted payload block.
    TSimPacket ReceivePacket();
    // True when the server closes the connection within AWait.
    bool WaitForClose(std::chrono::milliseconds AWait = std::chrono::seconds(5));

private:
    TTcpClient FTcp;
    TAESDataBlock FSessionKey{};
};

// Command 9 as the client lays it out.
std::vector<std::uint8_t> SetUserDetailsPayload(std::int32_t APrintJobID,
                                                const std::u16string& ATagData,
                                                const std::u16string& ATagPassword, bool ACancel);

// The report lines of a server, as they arrive on its network thread.
class TSimLineCollector
{
public:
    TSimServer::TLineEvent Event();
    // The first line that contains AText, once there; none when it does not come within AWait.
    std::optional<std::string> WaitFor(const std::string& AText,
                                       std::chrono::milliseconds AWait = std::chrono::seconds(5));
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FLines;
};

#pragma once

// The server side of the link for our own tests: a listener on a free loopback port that takes
// one connection at a time and speaks the greeting, the key handshake, the login and packet
// framing with the project's own framing and cipher code.

#include "TestSocket.h"
#include "link/KarvexClientTypes.h"
#include "link/KarvexIPCrypt.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class ETestPeerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct TTestPeerLogin
{
    TKarvexClientPacketHeader Header;
    std::vector<std::uint8_t> Payload; // decrypted, padding included
    std::u16string ComputerName;
    std::u16string UserName;
};

struct TTestPeerPacket
{
    TKarvexClientPacketHeader Header;
    std::vector<std::uint8_t> Payload; // decrypted, padding included
};

class TKarvexTestPeer
{
public:
    using TGreeting = std::array<std::uint8_t, 8>;

    TKarvexTestPeer();
    ~TKarvexTestPeer();
    TKarvexTestPeer(const TKarvexTestPeer&) = delete;
    TKarvexTestPeer& operator=(const TKarvexTestPeer&) = delete;

    std::uint16_t Port() const { return FListen.Port(); }

    // Takes the next incoming connection (closing the one before); false when none comes.
    bool Accept(std::chrono::milliseconds AWait = std::chrono::seconds(5));
    bool HasConnection() const { return FConnection.Valid(); }
    void CloseConnection();
    // Stops listening: further connects are refused.
    void StopListening();

    // Raw bytes. ReceiveRaw returns fewer bytes than asked when the wait runs out or the client
    // closes; WaitForClose is true when the client closed the connection within the wait.
    void SendRaw(std::span<const std::uint8_t> ABytes);
    std::vector<std::uint8_t> ReceiveRaw(std::size_t ACount,
                                         std::chrono::milliseconds AWait = std::chrono::seconds(5));
    bool WaitForClose(std::chrono::milliseconds AWait = std::chrono::seconds(5));
    // Whether bytes or the client's close wait on the connection within AWait.
    bool Readable(std::chrono::milliseconds AWait) const { return FConnection.WaitReadable(AWait); }

    // The server's side of greeting, key handshake and login on the accepted connection. Raises
    // ETestPeerError when the client does not follow the protocol.
    TGreeting ReceiveGreeting();
    void SendSessionKey(const TAESDataBlock& APreSharedKey, const TAESDataBlock& ASessionKey);
    void ReceiveGreetingProof(const TGreeting& AGreeting);
    TTestPeerLogin ReceiveLogin();
    // All of the above in order; the session key is kept for the packets that follow.
    TTestPeerLogin ServeLogin(const TAESDataBlock& APreSharedKey, const TGreeting& AGreeting,
                              const TAESDataBlock& ASessionKey);

    // Packets under the session key.
    void SetSessionKey(const TAESDataBlock& AKey) { FSessionKey = AKey; }
    const TAESDataBlock& SessionKey() const { return FSessionKey; }
    // The bytes a packet takes on the wire: header block, then the padded payload blocks.
    std::vector<std::uint8_t> FramePacket(const TKarvexClientPacketHeader& AHeader,
                                          std::vector<std::uint8_t> APayload);
    void SendPacket(const TKarvexClientPacketHeader& AHeader, std::vector<std::uint8_t> APayload);
    // A server command with the protocol's magic and Size = payload length.
    void SendCommand(std::uint32_t ACommand, std::uint32_t AHeaderSize,
                     std::vector<std::uint8_t> APayload);
    TTestPeerPacket ReceivePacket(std::chrono::milliseconds AWait = std::chrono::seconds(5));

protected:
    // Peers that break the protocol on purpose work on the connection directly.
    std::vector<std::uint8_t> ReceiveExactly(std::size_t ACount, std::chrono::milliseconds AWait,
                                             const char* AWhat);

    TTestSocket FConnection;
    TAESDataBlock FSessionKey{};
    TKarvexIPCrypt FCrypt;

private:
    TTestSocket FListen;
};

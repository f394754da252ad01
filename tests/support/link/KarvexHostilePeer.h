#pragma once

// A server for the link's fault-injection tests: it speaks the protocol where a test wants it
// to and breaks it where a test wants that: it closes or resets the connection at any byte,
// trickles bytes, floods, sends what no server should, or accepts and then stays silent.

#include "KarvexTestPeer.h"
#include "link/KarvexClientTypes.h"
#include "link/KarvexIPCrypt.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

class TKarvexHostilePeer
{
public:
    using TGreeting = std::array<std::uint8_t, 8>;

    // Listens on a free loopback port.
    TKarvexHostilePeer();
    ~TKarvexHostilePeer();
    TKarvexHostilePeer(const TKarvexHostilePeer&) = delete;
    TKarvexHostilePeer& operator=(const TKarvexHostilePeer&) = delete;

    std::uint16_t Port() const { return FPort; }

    // Takes the next incoming connection (closing the one before); false when none comes.
    bool Accept(std::chrono::milliseconds AWait = std::chrono::seconds(5));
    // Accepts connections until one completes greeting, key handshake and login, and keeps its
    // session key. A connection the client has already given up (its handshake wait ran out while
    // it sat in the listen queue) is passed over. Raises ETestPeerError when none completes in
    // AWait.
    void AcceptAndServeLogin(const TAESDataBlock& APreSharedKey, const TGreeting& AGreeting,
                             const TAESDataBlock& ASessionKey,
                             std::chrono::milliseconds AWait = std::chrono::seconds(5));
    // The clear-text greeting of a freshly accepted connection.
    TGreeting ReceiveGreeting();

    // An orderly close (FIN): the client reads everything sent before it, then the end.
    void Close();
    // An abortive close (SO_LINGER 0): the client's next read or write fails with a reset.
    void Reset();
    // True when the client closed the connection within the wait; anything it sent is dropped.
    bool WaitForClose(std::chrono::milliseconds AWait = std::chrono::seconds(5));

    // Bytes as they are; SendSlowly sends them one at a time with AInterval between them.
    void SendRaw(std::span<const std::uint8_t> ABytes);
    void SendSlowly(std::span<const std::uint8_t> ABytes, std::chrono::milliseconds AInterval);
    // Sends APacket over and over, as fast as the connection takes it, until ALimit bytes are out
    // or the connection has taken nothing for AStall (the client stopped reading and every buffer
    // on the way is full). Returns the bytes sent.
    std::size_t Flood(std::span<const std::uint8_t> APacket, std::size_t ALimit,
                      std::chrono::milliseconds AStall);

    // A packet as it goes on the wire under the session key: the header block, then the payload
    // padded to whole blocks. The header is taken as given, so Size may lie about the payload.
    std::vector<std::uint8_t> FramePacket(const TKarvexClientPacketHeader& AHeader,
                                          std::vector<std::uint8_t> APayload);
    // A server command with the protocol's magic and Size = payload length.
    std::vector<std::uint8_t> FrameCommand(std::uint32_t ACommand, std::uint32_t AHeaderSize,
                                           std::vector<std::uint8_t> APayload);
    void SendCommand(std::uint32_t ACommand, std::uint32_t AHeaderSize,
                     std::vector<std::uint8_t> APayload);
    // The client's next packet, decrypted (padding included).
    TTestPeerPacket ReceivePacket(std::chrono::milliseconds AWait = std::chrono::seconds(5));
    // What a block of the wire decrypts to under the session key.
    TAESDataBlock Decrypt(TAESDataBlock ABlock);

private:
    std::vector<std::uint8_t> ReceiveExactly(std::size_t ACount, std::chrono::milliseconds AWait);

    int FListen = -1;
    int FConnection = -1;
    std::uint16_t FPort = 0;
    TAESDataBlock FSessionKey{};
    TKarvexIPCrypt FCrypt;
};

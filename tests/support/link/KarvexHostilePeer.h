#pragma once

// A server for the link's fault-injection tests: it speaks the protocol where a test wants it
// to and breaks it where a test wants that: it closes or resets the connection at any byte,
// trickles bytes, floods, sends what no server should, or accepts and then stays silent.

#include "KarvexTestPeer.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

class TKarvexHostilePeer : public TKarvexTestPeer
{
public:
    // Accepts connections until one completes greeting, key handshake and login, and keeps its
    // session key. A connection the client has already given up (its handshake wait ran out while
    // it sat in the listen queue) is passed over. Raises ETestPeerError when none completes in
    // AWait.
    void AcceptAndServeLogin(const TAESDataBlock& APreSharedKey, const TGreeting& AGreeting,
                             const TAESDataBlock& ASessionKey,
                             std::chrono::milliseconds AWait = std::chrono::seconds(5));

    // An abortive close (SO_LINGER 0): the client's next read or write fails with a reset.
    void Reset();

    // Sends ABytes one at a time with AInterval between them.
    void SendSlowly(std::span<const std::uint8_t> ABytes, std::chrono::milliseconds AInterval);
    // Sends APacket over and over, as fast as the connection takes it, until ALimit bytes are out
    // or the connection has taken nothing for AStall (the client stopped reading and every buffer
    // on the way is full). Returns the bytes sent.
    std::size_t Flood(std::span<const std::uint8_t> APacket, std::size_t ALimit,
                      std::chrono::milliseconds AStall);

    // A server command with the protocol's magic and Size = payload length, as it goes on the
    // wire under the session key.
    std::vector<std::uint8_t> FrameCommand(std::uint32_t ACommand, std::uint32_t AHeaderSize,
                                           std::vector<std::uint8_t> APayload);
    // What a block of the wire decrypts to under the session key.
    TAESDataBlock Decrypt(TAESDataBlock ABlock);
};

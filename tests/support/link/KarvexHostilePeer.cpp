/*
 * Adds ways to break the protocol to the test peer: an accept loop that retries the login,
 * abortive reset, sending one byte at a time, flooding, and framing or decrypting blocks with the
 * session key. Every method acts on the connection made by Accept. Framing and decryption use the
 * session key stored during the login.
 */
#include "KarvexHostilePeer.h"

#include <algorithm>
#include <thread>

void TKarvexHostilePeer::AcceptAndServeLogin(const TAESDataBlock& APreSharedKey,
                                             const TGreeting& AGreeting,
                                             const TAESDataBlock& ASessionKey,
                                             std::chrono::milliseconds AWait)
{
    // One deadline covers every attempt, and each Accept gets only what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + AWait;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!Accept(std::max(left, std::chrono::milliseconds(0))))
            break;
        try {
            // If ServeLogin throws, that connection is dropped, and the next Accept closes it
            // before taking another.
            ServeLogin(APreSharedKey, AGreeting, ASessionKey);
            return;
        } catch (const ETestPeerError&) {
            // Not a live attempt: the client has moved on to the next one.
        }
    }
    // This is also reached when Accept finds no connection before the deadline.
    throw ETestPeerError("no connection completed the login");
}

void TKarvexHostilePeer::Reset()
{
    FConnection.Reset();
}

void TKarvexHostilePeer::SendSlowly(std::span<const std::uint8_t> ABytes,
                                    std::chrono::milliseconds AInterval)
{
    for (std::size_t i = 0; i < ABytes.size(); ++i) {
        // The pause comes only between bytes, so 5 bytes at 10 ms take about 40 ms.
        if (i > 0)
            std::this_thread::sleep_for(AInterval);
        SendRaw(ABytes.subspan(i, 1));
    }
}

std::size_t TKarvexHostilePeer::Flood(std::span<const std::uint8_t> APacket, std::size_t ALimit,
                                      std::chrono::milliseconds AStall)
{
    std::vector<std::uint8_t> chunk;
    // The chunk holds whole copies of the packet, at least 64 KiB. A 48-byte packet gives 1366
    // copies, 65568 bytes.
    while (chunk.size() < std::size_t{64} * 1024)
        chunk.insert(chunk.end(), APacket.begin(), APacket.end());
    std::size_t total = 0;
    std::size_t at = 0;
    while (total < ALimit) {
        if (!FConnection.WaitWritable(AStall))
            break;
        // A send goes at most to the end of the chunk and never past ALimit. Because at wraps
        // modulo the chunk size, the stream stays an unbroken repetition of the packet.
        const std::size_t count = std::min(chunk.size() - at, ALimit - total);
        const std::ptrdiff_t sent = FConnection.Send(std::span(chunk).subspan(at, count), true);
        // Nothing went without waiting, so the loop returns to WaitWritable, which ends the flood
        // after AStall.
        if (sent == 0)
            continue;
        if (sent < 0)
            throw ETestPeerError("send to the client failed");
        total += static_cast<std::size_t>(sent);
        // For example, with at at 65500 and 100 bytes sent in a 65568-byte chunk, at becomes 32.
        at = (at + static_cast<std::size_t>(sent)) % chunk.size();
    }
    return total;
}

std::vector<std::uint8_t> TKarvexHostilePeer::FrameCommand(std::uint32_t ACommand,
                                                           std::uint32_t AHeaderSize,
                                                           std::vector<std::uint8_t> APayload)
{
    const TKarvexClientPacketHeader header{
        ClientPacketMagic, ACommand, static_cast<std::uint32_t>(APayload.size()), AHeaderSize};
    // This frames a packet the same way SendCommand does, but returns the bytes so a test can cut
    // or alter them before sending.
    return FramePacket(header, std::move(APayload));
}

TAESDataBlock TKarvexHostilePeer::Decrypt(TAESDataBlock ABlock)
{
    // Uses the session key stored by SendSessionKey during the login.
    FCrypt.CryptBlock(cmDecrypt, ABlock, FSessionKey);
    return ABlock;
}

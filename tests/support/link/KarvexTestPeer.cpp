/*
 * Plays the server side of the link's protocol over one accepted loopback connection. ServeLogin
 * runs the greeting, the encrypted session key, the greeting proof and the login packet, in that
 * order. After that, packets travel as a 16-byte encrypted header followed by the payload
 * encrypted in whole blocks. FSessionKey is set in SendSessionKey, and every later step depends on
 * it. Any protocol fault throws ETestPeerError.
 */
#include "KarvexTestPeer.h"

#include "link/KarvexClientCommands.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// The remaining time is clamped at zero, so a passed deadline polls once without waiting.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point ADeadline)
{
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        ADeadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
}

} // namespace

// Listening starts in the constructor, so the port is known before any client connects, and a
// failure stops the test at once.
TKarvexTestPeer::TKarvexTestPeer() : FListen(TTestSocket::Listen())
{
    if (!FListen.Valid())
        throw ETestPeerError("cannot listen on the loopback interface");
}

TKarvexTestPeer::~TKarvexTestPeer() = default;

bool TKarvexTestPeer::Accept(std::chrono::milliseconds AWait)
{
    // Only one connection is served at a time; the previous one is closed.
    CloseConnection();
    FConnection = FListen.Accept(AWait);
    if (FConnection.Valid())
        FConnection.SetNoDelay();
    return FConnection.Valid();
}

void TKarvexTestPeer::CloseConnection()
{
    FConnection.Close();
}

void TKarvexTestPeer::StopListening()
{
    FListen.Close();
}

void TKarvexTestPeer::SendRaw(std::span<const std::uint8_t> ABytes)
{
    if (!FConnection.SendAll(ABytes))
        throw ETestPeerError("send to the client failed");
}

std::vector<std::uint8_t> TKarvexTestPeer::ReceiveRaw(std::size_t ACount,
                                                      std::chrono::milliseconds AWait)
{
    const auto deadline = std::chrono::steady_clock::now() + AWait;
    std::vector<std::uint8_t> bytes(ACount);
    std::size_t filled = 0;
    // Each pass waits only for the time left. The result is shorter on timeout, end of stream or
    // error: if the client sends 10 of 16 bytes and closes, 10 bytes come back.
    while (filled < ACount && FConnection.WaitReadable(Left(deadline))) {
        const std::ptrdiff_t n = FConnection.Receive(std::span(bytes).subspan(filled));
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

bool TKarvexTestPeer::WaitForClose(std::chrono::milliseconds AWait)
{
    const auto deadline = std::chrono::steady_clock::now() + AWait;
    // Incoming bytes are read and thrown away until Receive reports the end or an error. The
    // result is false when the wait runs out first, and true at once when there is no connection.
    while (FConnection.Valid()) {
        if (!FConnection.WaitReadable(Left(deadline)))
            return false;
        std::uint8_t scratch[4096];
        if (FConnection.Receive(scratch) <= 0)
            return true;
    }
    return true;
}

std::vector<std::uint8_t> TKarvexTestPeer::ReceiveExactly(std::size_t ACount,
                                                          std::chrono::milliseconds AWait,
                                                          const char* AWhat)
{
    auto bytes = ReceiveRaw(ACount, AWait);
    if (bytes.size() != ACount)
        throw ETestPeerError(std::string("the client did not send the ") + AWhat);
    return bytes;
}

TKarvexTestPeer::TGreeting TKarvexTestPeer::ReceiveGreeting()
{
    // The greeting is 8 bytes.
    const auto bytes = ReceiveExactly(8, 5s, "greeting");
    TGreeting greeting{};
    std::copy_n(bytes.begin(), greeting.size(), greeting.begin());
    return greeting;
}

void TKarvexTestPeer::SendSessionKey(const TAESDataBlock& APreSharedKey,
                                     const TAESDataBlock& ASessionKey)
{
    // The key is stored before sending, because the proof, login and all later packets use it.
    FSessionKey = ASessionKey;
    TAESDataBlock block = ASessionKey;
    // The session key goes out as one block encrypted under the pre-shared key.
    FCrypt.CryptBlock(cmEncrypt, block, APreSharedKey);
    SendRaw(block);
}

void TKarvexTestPeer::ReceiveGreetingProof(const TGreeting& AGreeting)
{
    const auto bytes = ReceiveExactly(16, 5s, "greeting proof");
    TAESDataBlock block{};
    std::copy_n(bytes.begin(), block.size(), block.begin());
    FCrypt.CryptBlock(cmDecrypt, block, FSessionKey);
    TAESDataBlock expected{};
    // The greeting fills the start of the block, and the rest stays zero.
    std::copy(AGreeting.begin(), AGreeting.end(), expected.begin());
    if (block != expected)
        throw ETestPeerError("the greeting proof does not match");
}

TTestPeerLogin TKarvexTestPeer::ReceiveLogin()
{
    const TTestPeerPacket packet = ReceivePacket();
    // A login must carry header size 12.
    if (packet.Header.Magic != ClientPacketMagic || packet.Header.Command != cmdLogin ||
        packet.Header.HeaderSize != 12)
        throw ETestPeerError("the first packet is not a login");
    TTestPeerLogin login{packet.Header, packet.Payload, {}, {}};
    // The link's own payload reader: the two byte lengths, then the two names back to back.
    TKarvexPayloadReader reader(packet.Payload, 4);
    const std::int32_t computerBytes = reader.Integer();
    const std::int32_t userBytes = reader.Integer();
    // The lengths count bytes.
    login.ComputerName = reader.Text(computerBytes);
    login.UserName = reader.Text(userBytes);
    return login;
}

TTestPeerLogin TKarvexTestPeer::ServeLogin(const TAESDataBlock& APreSharedKey,
                                           const TGreeting& AGreeting,
                                           const TAESDataBlock& ASessionKey)
{
    if (ReceiveGreeting() != AGreeting)
        throw ETestPeerError("the client sent another greeting");
    SendSessionKey(APreSharedKey, ASessionKey);
    ReceiveGreetingProof(AGreeting);
    return ReceiveLogin();
}

std::vector<std::uint8_t> TKarvexTestPeer::FramePacket(const TKarvexClientPacketHeader& AHeader,
                                                       std::vector<std::uint8_t> APayload)
{
    // The header is encrypted as one block of its own, and the payload is encrypted in whole
    // blocks after it.
    TAESDataBlock header = HeaderToBlock(AHeader);
    FCrypt.CryptBlock(cmEncrypt, header, FSessionKey);
    FCrypt.CryptAndAlignBuffer(cmEncrypt, APayload, FSessionKey);
    std::vector<std::uint8_t> wire(header.size() + APayload.size());
    std::copy_n(header.begin(), header.size(), wire.begin());
    // The offset 16 is the size of the header block.
    std::copy_n(APayload.begin(), APayload.size(), wire.begin() + 16);
    return wire;
}

void TKarvexTestPeer::SendPacket(const TKarvexClientPacketHeader& AHeader,
                                 std::vector<std::uint8_t> APayload)
{
    SendRaw(FramePacket(AHeader, std::move(APayload)));
}

void TKarvexTestPeer::SendCommand(std::uint32_t ACommand, std::uint32_t AHeaderSize,
                                  std::vector<std::uint8_t> APayload)
{
    const TKarvexClientPacketHeader header{
        ClientPacketMagic, ACommand, static_cast<std::uint32_t>(APayload.size()), AHeaderSize};
    SendPacket(header, std::move(APayload));
}

TTestPeerPacket TKarvexTestPeer::ReceivePacket(std::chrono::milliseconds AWait)
{
    const auto headerBytes = ReceiveExactly(16, AWait, "packet header");
    TAESDataBlock block{};
    std::copy_n(headerBytes.begin(), block.size(), block.begin());
    FCrypt.CryptBlock(cmDecrypt, block, FSessionKey);
    TTestPeerPacket packet{BlockToHeader(block), {}};
    if (packet.Header.Magic != ClientPacketMagic)
        throw ETestPeerError("packet with a wrong magic");
    // Size is checked before any payload is read, so a bad header cannot ask for a buffer beyond 1
    // MiB.
    if (packet.Header.Size > 1024 * 1024)
        throw ETestPeerError("packet larger than any the client sends");
    // The whole padded payload is read as it lies on the wire, so the next header starts on a
    // block boundary.
    packet.Payload =
        ReceiveExactly(PayloadBlockCount(packet.Header.Size) * 16, AWait, "packet payload");
    FCrypt.CryptAndAlignBuffer(cmDecrypt, packet.Payload, FSessionKey);
    return packet;
}

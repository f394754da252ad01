#include "KarvexTestPeer.h"

#include "link/KarvexClientCommands.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

int WaitMs(std::chrono::steady_clock::time_point ADeadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        ADeadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

} // namespace

TKarvexTestPeer::TKarvexTestPeer()
{
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListen < 0)
        throw ETestPeerError("socket failed");
    const int one = 1;
    setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(FListen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(FListen, 16) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(FListen);
        throw ETestPeerError("cannot listen on the loopback interface");
    }
    FPort = ntohs(address.sin_port);
}

TKarvexTestPeer::~TKarvexTestPeer()
{
    CloseConnection();
    StopListening();
}

bool TKarvexTestPeer::Accept(std::chrono::milliseconds AWait)
{
    CloseConnection();
    if (FListen < 0)
        return false;
    pollfd waiter{FListen, POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(AWait.count())) != 1)
        return false;
    FConnection = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (FConnection >= 0) {
        const int one = 1;
        setsockopt(FConnection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return FConnection >= 0;
}

void TKarvexTestPeer::CloseConnection()
{
    if (FConnection >= 0)
        close(FConnection);
    FConnection = -1;
}

void TKarvexTestPeer::StopListening()
{
    if (FListen >= 0)
        close(FListen);
    FListen = -1;
}

void TKarvexTestPeer::SendRaw(std::span<const std::uint8_t> ABytes)
{
    while (!ABytes.empty()) {
        const ssize_t sent = send(FConnection, ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            throw ETestPeerError("send to the client failed");
        ABytes = ABytes.subspan(static_cast<std::size_t>(sent));
    }
}

std::vector<std::uint8_t> TKarvexTestPeer::ReceiveRaw(std::size_t ACount,
                                                      std::chrono::milliseconds AWait)
{
    const auto deadline = std::chrono::steady_clock::now() + AWait;
    std::vector<std::uint8_t> bytes(ACount);
    std::size_t filled = 0;
    while (filled < ACount && FConnection >= 0) {
        pollfd waiter{FConnection, POLLIN, 0};
        if (poll(&waiter, 1, WaitMs(deadline)) != 1)
            break;
        const ssize_t n = recv(FConnection, bytes.data() + filled, ACount - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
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
    while (FConnection >= 0) {
        pollfd waiter{FConnection, POLLIN, 0};
        if (poll(&waiter, 1, WaitMs(deadline)) != 1)
            return false;
        std::uint8_t scratch[4096];
        const ssize_t n = recv(FConnection, scratch, sizeof(scratch), 0);
        if (n == 0 || (n < 0 && errno != EINTR))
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
    const auto bytes = ReceiveExactly(8, 5s, "greeting");
    TGreeting greeting{};
    std::copy_n(bytes.begin(), greeting.size(), greeting.begin());
    return greeting;
}

void TKarvexTestPeer::SendSessionKey(const TAESDataBlock& APreSharedKey,
                                     const TAESDataBlock& ASessionKey)
{
    FSessionKey = ASessionKey;
    TAESDataBlock block = ASessionKey;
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
    std::copy(AGreeting.begin(), AGreeting.end(), expected.begin());
    if (block != expected)
        throw ETestPeerError("the greeting proof does not match");
}

TTestPeerLogin TKarvexTestPeer::ReceiveLogin()
{
    const TTestPeerPacket packet = ReceivePacket();
    if (packet.Header.Magic != ClientPacketMagic || packet.Header.Command != cmdLogin ||
        packet.Header.HeaderSize != 12)
        throw ETestPeerError("the first packet is not a login");
    TTestPeerLogin login{packet.Header, packet.Payload, {}, {}};
    // The link's own payload reader: the two byte lengths, then the two names back to back.
    TKarvexPayloadReader reader(packet.Payload, 4);
    const std::int32_t computerBytes = reader.Integer();
    const std::int32_t userBytes = reader.Integer();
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
    TAESDataBlock header = HeaderToBlock(AHeader);
    FCrypt.CryptBlock(cmEncrypt, header, FSessionKey);
    FCrypt.CryptAndAlignBuffer(cmEncrypt, APayload, FSessionKey);
    std::vector<std::uint8_t> wire(header.size() + APayload.size());
    std::copy_n(header.begin(), header.size(), wire.begin());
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
    if (packet.Header.Size > 1024 * 1024)
        throw ETestPeerError("packet larger than any the client sends");
    packet.Payload =
        ReceiveExactly(PayloadBlockCount(packet.Header.Size) * 16, AWait, "packet payload");
    FCrypt.CryptAndAlignBuffer(cmDecrypt, packet.Payload, FSessionKey);
    return packet;
}

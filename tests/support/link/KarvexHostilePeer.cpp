#include "KarvexHostilePeer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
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

TKarvexHostilePeer::TKarvexHostilePeer()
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

TKarvexHostilePeer::~TKarvexHostilePeer()
{
    Close();
    close(FListen);
}

bool TKarvexHostilePeer::Accept(std::chrono::milliseconds AWait)
{
    Close();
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

void TKarvexHostilePeer::AcceptAndServeLogin(const TAESDataBlock& APreSharedKey,
                                             const TGreeting& AGreeting,
                                             const TAESDataBlock& ASessionKey,
                                             std::chrono::milliseconds AWait)
{
    const auto deadline = std::chrono::steady_clock::now() + AWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!Accept(std::chrono::milliseconds(WaitMs(deadline))))
            break;
        try {
            if (ReceiveGreeting() != AGreeting)
                throw ETestPeerError("the client sent another greeting");
            FSessionKey = ASessionKey;
            TAESDataBlock block = ASessionKey;
            FCrypt.CryptBlock(cmEncrypt, block, APreSharedKey);
            SendRaw(block);

            const auto proof = ReceiveExactly(16, 2s);
            std::copy_n(proof.begin(), block.size(), block.begin());
            TAESDataBlock expected{};
            std::copy(AGreeting.begin(), AGreeting.end(), expected.begin());
            if (Decrypt(block) != expected)
                throw ETestPeerError("the greeting proof does not match");
            const TTestPeerPacket login = ReceivePacket(2s);
            if (login.Header.Command != 1)
                throw ETestPeerError("the first packet is not a login");
            return;
        } catch (const ETestPeerError&) {
            // Not a live attempt: the client has moved on to the next one.
        }
    }
    throw ETestPeerError("no connection completed the login");
}

TKarvexHostilePeer::TGreeting TKarvexHostilePeer::ReceiveGreeting()
{
    const auto bytes = ReceiveExactly(8, 2s);
    TGreeting greeting{};
    std::copy_n(bytes.begin(), greeting.size(), greeting.begin());
    return greeting;
}

void TKarvexHostilePeer::Close()
{
    if (FConnection >= 0)
        close(FConnection);
    FConnection = -1;
}

void TKarvexHostilePeer::Reset()
{
    if (FConnection < 0)
        return;
    const linger abortive{1, 0};
    setsockopt(FConnection, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    Close();
}

bool TKarvexHostilePeer::WaitForClose(std::chrono::milliseconds AWait)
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

void TKarvexHostilePeer::SendRaw(std::span<const std::uint8_t> ABytes)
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

void TKarvexHostilePeer::SendSlowly(std::span<const std::uint8_t> ABytes,
                                    std::chrono::milliseconds AInterval)
{
    for (std::size_t i = 0; i < ABytes.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(AInterval);
        SendRaw(ABytes.subspan(i, 1));
    }
}

std::size_t TKarvexHostilePeer::Flood(std::span<const std::uint8_t> APacket, std::size_t ALimit,
                                      std::chrono::milliseconds AStall)
{
    std::vector<std::uint8_t> chunk;
    while (chunk.size() < 64 * 1024)
        chunk.insert(chunk.end(), APacket.begin(), APacket.end());
    std::size_t total = 0;
    std::size_t at = 0;
    while (total < ALimit) {
        pollfd waiter{FConnection, POLLOUT, 0};
        if (poll(&waiter, 1, static_cast<int>(AStall.count())) != 1)
            break;
        const std::size_t count = std::min(chunk.size() - at, ALimit - total);
        const ssize_t sent =
            send(FConnection, chunk.data() + at, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (sent <= 0)
            throw ETestPeerError("send to the client failed");
        total += static_cast<std::size_t>(sent);
        at = (at + static_cast<std::size_t>(sent)) % chunk.size();
    }
    return total;
}

std::vector<std::uint8_t> TKarvexHostilePeer::FramePacket(const TKarvexClientPacketHeader& AHeader,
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

std::vector<std::uint8_t> TKarvexHostilePeer::FrameCommand(std::uint32_t ACommand,
                                                           std::uint32_t AHeaderSize,
                                                           std::vector<std::uint8_t> APayload)
{
    const TKarvexClientPacketHeader header{
        ClientPacketMagic, ACommand, static_cast<std::uint32_t>(APayload.size()), AHeaderSize};
    return FramePacket(header, std::move(APayload));
}

void TKarvexHostilePeer::SendCommand(std::uint32_t ACommand, std::uint32_t AHeaderSize,
                                     std::vector<std::uint8_t> APayload)
{
    SendRaw(FrameCommand(ACommand, AHeaderSize, std::move(APayload)));
}

TTestPeerPacket TKarvexHostilePeer::ReceivePacket(std::chrono::milliseconds AWait)
{
    const auto headerBytes = ReceiveExactly(16, AWait);
    TAESDataBlock block{};
    std::copy_n(headerBytes.begin(), block.size(), block.begin());
    TTestPeerPacket packet{BlockToHeader(Decrypt(block)), {}};
    if (packet.Header.Magic != ClientPacketMagic)
        throw ETestPeerError("packet with a wrong magic");
    if (packet.Header.Size > 1024 * 1024)
        throw ETestPeerError("packet larger than any the client sends");
    packet.Payload = ReceiveExactly(PayloadBlockCount(packet.Header.Size) * 16, AWait);
    FCrypt.CryptAndAlignBuffer(cmDecrypt, packet.Payload, FSessionKey);
    return packet;
}

TAESDataBlock TKarvexHostilePeer::Decrypt(TAESDataBlock ABlock)
{
    FCrypt.CryptBlock(cmDecrypt, ABlock, FSessionKey);
    return ABlock;
}

std::vector<std::uint8_t> TKarvexHostilePeer::ReceiveExactly(std::size_t ACount,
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
    if (filled != ACount)
        throw ETestPeerError("the client sent " + std::to_string(filled) + " of " +
                             std::to_string(ACount) + " bytes");
    return bytes;
}

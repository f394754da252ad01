/*
 * Wraps one TCP socket handle for a test peer. Helpers in an unnamed namespace hide the
 * differences between Winsock and POSIX for polling, closing, error checks, send and receive, so
 * each member function is written once. Listen binds to loopback with port 0 and reads back the
 * port the system picked. Accept and the waits go through a bounded poll. Handles move but never
 * copy, and Close keeps the port.
 */
#include "TestSocket.h"

#include <algorithm>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using TLength = int;
using TPollFd = WSAPOLLFD;
constexpr int ShutdownSend = SD_SEND;

int PollOne(TPollFd& AWaiter, std::chrono::milliseconds AWait)
{
    return WSAPoll(&AWaiter, 1, static_cast<INT>(AWait.count()));
}

void CloseSocket(SOCKET AHandle)
{
    closesocket(AHandle);
}

// On Windows Interrupted is always false, so every retry loop below ends after one pass.
bool Interrupted()
{
    return false;
}

bool WouldBlock()
{
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

// Winsock is started once for the process and stays up until it ends.
void StartSockets()
{
    // The static is initialised once per process under the C++ rules for local statics. A failed
    // start is not reported, and later socket calls then fail on their own.
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

std::ptrdiff_t SendSome(SOCKET AHandle, std::span<const std::uint8_t> ABytes, bool ANoWait)
{
    // Winsock has no per-call "do not wait": the socket is switched to non-blocking for the call.
    u_long nonBlocking = ANoWait ? 1 : 0;
    // The socket is switched back after the send so that later calls block again.
    ioctlsocket(AHandle, FIONBIO, &nonBlocking);
    // send takes an int count, so at most 2^30 bytes go per call. A larger span is sent only in
    // part, and SendAll loops over the rest.
    const int count = static_cast<int>(std::min<std::size_t>(ABytes.size(), 1 << 30));
    const int sent = send(AHandle, reinterpret_cast<const char*>(ABytes.data()), count, 0);
    if (ANoWait) {
        nonBlocking = 0;
        // The error is read before the second ioctlsocket, which could overwrite it.
        const bool blocked = sent < 0 && WouldBlock();
        ioctlsocket(AHandle, FIONBIO, &nonBlocking);
        if (blocked)
            return 0;
    }
    return sent;
}

std::ptrdiff_t ReceiveSome(SOCKET AHandle, std::span<std::uint8_t> ABuffer)
{
    const int count = static_cast<int>(std::min<std::size_t>(ABuffer.size(), 1 << 30));
    return recv(AHandle, reinterpret_cast<char*>(ABuffer.data()), count, 0);
}
#else
using TLength = socklen_t;
using TPollFd = pollfd;
constexpr int ShutdownSend = SHUT_WR;

int PollOne(TPollFd& AWaiter, std::chrono::milliseconds AWait)
{
    return poll(&AWaiter, 1, static_cast<int>(AWait.count()));
}

void CloseSocket(int AHandle)
{
    close(AHandle);
}

bool Interrupted()
{
    return errno == EINTR;
}

bool WouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

void StartSockets() {}

std::ptrdiff_t SendSome(int AHandle, std::span<const std::uint8_t> ABytes, bool ANoWait)
{
    for (;;) {
        // With MSG_NOSIGNAL, a send to a closed peer returns -1 instead of raising SIGPIPE.
        const ssize_t sent = send(AHandle, ABytes.data(), ABytes.size(),
                                  MSG_NOSIGNAL | (ANoWait ? MSG_DONTWAIT : 0));
        if (sent < 0 && Interrupted())
            continue;
        // Only a non-waiting send turns "would block" into 0. A blocking send that fails returns
        // -1.
        if (sent < 0 && ANoWait && WouldBlock())
            return 0;
        return sent;
    }
}

std::ptrdiff_t ReceiveSome(int AHandle, std::span<std::uint8_t> ABuffer)
{
    for (;;) {
        const ssize_t n = recv(AHandle, ABuffer.data(), ABuffer.size(), 0);
        if (n < 0 && Interrupted())
            continue;
        return n;
    }
}
#endif

// Waits for AEvents on AHandle; a wait interrupted by a signal is taken up again.
bool WaitFor(auto AHandle, short AEvents, std::chrono::milliseconds AWait)
{
    // The deadline is fixed once, so a retry after EINTR waits only for the time left. The
    // remaining time is clamped at zero, because a negative timeout would make poll wait forever.
    const auto deadline = std::chrono::steady_clock::now() + AWait;
    for (;;) {
        TPollFd waiter{};
        waiter.fd = AHandle;
        waiter.events = AEvents;
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        const int ready = PollOne(waiter, left);
        if (ready < 0 && Interrupted())
            continue;
        // With one descriptor, ready is 1 also when only an error or hangup is reported. That
        // counts as readable, because a read would then not wait.
        return ready == 1;
    }
}

} // namespace

bool SystemResolvesLocalhost()
{
    StartSockets();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    // This only checks that the resolver knows the name; the addresses are freed at once.
    if (getaddrinfo("localhost", nullptr, &hints, &addresses) != 0)
        return false;
    freeaddrinfo(addresses);
    return true;
}

TTestSocket::~TTestSocket()
{
    Close();
}

// The moved-from socket is left Invalid, so its destructor closes nothing.
TTestSocket::TTestSocket(TTestSocket&& AOther) noexcept
    : FHandle(std::exchange(AOther.FHandle, Invalid)), FPort(std::exchange(AOther.FPort, 0))
{
}

TTestSocket& TTestSocket::operator=(TTestSocket&& AOther) noexcept
{
    // Without this guard, a self-move would close the handle it is about to keep.
    if (this != &AOther) {
        Close();
        FHandle = std::exchange(AOther.FHandle, Invalid);
        FPort = std::exchange(AOther.FPort, 0);
    }
    return *this;
}

TTestSocket TTestSocket::Listen(TTestFamily AFamily, int ABacklog)
{
    StartSockets();
    const int family = AFamily == TTestFamily::IPv4 ? AF_INET : AF_INET6;
    // The zeroed address leaves the port at 0, which asks the system for a free port.
    sockaddr_storage address{};
    TLength length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    }
#ifdef _WIN32
    // Not inherited by programs a test starts.
    TTestSocket listener(
        WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
#else
    TTestSocket listener(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A port of an earlier test still in TIME_WAIT is no reason to fail. (On Windows the same
    // option would let another program take over the port, and the free port is new anyway.)
    const int one = 1;
    // The option is set before bind, because it affects bind. On an invalid handle the call simply
    // fails, and the Valid check below handles that.
    setsockopt(listener.FHandle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
#endif
    // Returning an empty socket destroys listener, which closes a socket that failed to bind or
    // listen.
    if (!listener.Valid())
        return {};
    // getsockname reads back the port the system picked and updates length.
    if (bind(listener.FHandle, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener.FHandle, ABacklog) != 0 ||
        getsockname(listener.FHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    // The port is converted from network byte order.
    listener.FPort =
        ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return listener;
}

TTestSocket TTestSocket::Accept(std::chrono::milliseconds AWait)
{
    // A readable listener has a queued connection, so accept does not block.
    if (!Valid() || !WaitReadable(AWait))
        return {};
#ifdef _WIN32
    return TTestSocket(accept(FHandle, nullptr, nullptr));
#else
    return TTestSocket(accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC));
#endif
}

bool TTestSocket::WaitReadable(std::chrono::milliseconds AWait) const
{
    return Valid() && WaitFor(FHandle, POLLIN, AWait);
}

bool TTestSocket::WaitWritable(std::chrono::milliseconds AWait) const
{
    return Valid() && WaitFor(FHandle, POLLOUT, AWait);
}

std::ptrdiff_t TTestSocket::Send(std::span<const std::uint8_t> ABytes, bool ANoWait)
{
    return Valid() ? SendSome(FHandle, ABytes, ANoWait) : -1;
}

bool TTestSocket::SendAll(std::span<const std::uint8_t> ABytes)
{
    while (!ABytes.empty()) {
        const std::ptrdiff_t sent = Send(ABytes);
        // A send that takes nothing counts as failure, so the loop cannot spin forever.
        if (sent <= 0)
            return false;
        // For example, a 100-byte span with 60 bytes sent leaves the last 40 for the next pass.
        ABytes = ABytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

std::ptrdiff_t TTestSocket::Receive(std::span<std::uint8_t> ABuffer)
{
    return Valid() ? ReceiveSome(FHandle, ABuffer) : -1;
}

void TTestSocket::SetNoDelay()
{
    const int one = 1;
    setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

void TTestSocket::Reset()
{
    if (!Valid())
        return;
    // Linger on with zero time makes close send a reset instead of an orderly end.
    const linger abortive{1, 0};
    setsockopt(FHandle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof(abortive));
    Close();
}

void TTestSocket::ShutdownWrite()
{
    if (Valid())
        shutdown(FHandle, ShutdownSend);
}

void TTestSocket::Close()
{
    // The port stays known: a test that stopped listening connects to it to be refused.
    if (Valid())
        CloseSocket(FHandle);
    // FPort is left as it is.
    FHandle = Invalid;
}

#include "platform/TcpClient.h"

#include "platform/TextConv.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using TClock = std::chrono::steady_clock;

namespace {

// A Connect() under way, as another thread's Disconnect() sees it: cancelling wakes the wait for
// the name resolution and shuts the socket of the TCP connect down, which wakes its poll().
class TConnectAttempt
{
public:
    void Cancel()
    {
        std::lock_guard lock(FLock);
        FCancelled = true;
        if (FFd >= 0)
            shutdown(FFd, SHUT_RDWR);
    }
    bool Cancelled() const
    {
        std::lock_guard lock(FLock);
        return FCancelled;
    }
    // Makes AFd the socket that Cancel() shuts down; false when the attempt is cancelled already.
    bool Register(int AFd)
    {
        std::lock_guard lock(FLock);
        FFd = FCancelled ? -1 : AFd;
        return !FCancelled;
    }
    // Before the socket is closed: its number may be reused at once.
    void Unregister()
    {
        std::lock_guard lock(FLock);
        FFd = -1;
    }
    // Waits on AWait's lock until APredicate holds, ADeadline passes or the attempt is cancelled.
    template <typename TPredicate>
    void Wait(std::unique_lock<std::mutex>& AWait, std::condition_variable& ADone,
              const std::optional<TClock::time_point>& ADeadline, TPredicate APredicate)
    {
        // The resolver signals ADone; a cancel must wake the same wait, so it is polled in
        // short slices rather than by a second condition.
        constexpr auto slice = std::chrono::milliseconds(20);
        while (!APredicate() && !Cancelled()) {
            auto until = TClock::now() + slice;
            if (ADeadline) {
                if (TClock::now() >= *ADeadline)
                    return;
                until = std::min(until, *ADeadline);
            }
            ADone.wait_until(AWait, until);
        }
    }

private:
    mutable std::mutex FLock;
    bool FCancelled = false;
    int FFd = -1;
};

std::string SystemMessage(int AErrorCode)
{
    char buffer[256] = {};
    // The GNU variant may return a static text instead of filling the buffer.
    const char* text = strerror_r(AErrorCode, buffer, sizeof(buffer));
    return "Socket error # " + std::to_string(AErrorCode) + ": " + text;
}

[[noreturn]] void RaiseSocketError(int AErrorCode)
{
    throw ETcpSocketError(AErrorCode, SystemMessage(AErrorCode));
}

// Milliseconds left until ADeadline for poll(): -1 without a deadline, never below 0.
int RemainingMs(const std::optional<TClock::time_point>& ADeadline)
{
    if (!ADeadline)
        return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*ADeadline - TClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

struct TAddressList
{
    ~TAddressList()
    {
        if (List != nullptr)
            freeaddrinfo(List);
    }
    addrinfo* List = nullptr;
};

// State shared with a resolver thread that may outlive the Connect() that started it.
struct TResolution
{
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    int Result = 0;
    int SystemError = 0;
    TAddressList Addresses;
};

int Lookup(const std::string& AHost, const std::string& APort, int AFlags, addrinfo** AResult)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AFlags;
    return getaddrinfo(AHost.c_str(), APort.c_str(), &hints, AResult);
}

[[noreturn]] void RaiseLookupError(const std::string& AHost, int AResult, int ASystemError)
{
    if (AResult == EAI_SYSTEM)
        RaiseSocketError(ASystemError);
    throw ETcpSocketError(0, "Host " + AHost + " not found: " + gai_strerror(AResult));
}

// getaddrinfo() has no time-out of its own: a name goes to a helper thread and we wait for it
// only until the deadline; a late answer is freed by the helper's last reference.
void Resolve(const std::string& AHost, std::uint16_t APort,
             const std::optional<TClock::time_point>& ADeadline, TConnectAttempt& AAttempt,
             TAddressList& AResult)
{
    const std::string port = std::to_string(APort);
    int result = Lookup(AHost, port, AI_NUMERICHOST | AI_NUMERICSERV, &AResult.List);
    if (result == 0)
        return;
    if (result != EAI_NONAME)
        RaiseLookupError(AHost, result, errno);

    auto state = std::make_shared<TResolution>();
    std::thread([state, AHost, port] {
        addrinfo* list = nullptr;
        const int rc = Lookup(AHost, port, AI_NUMERICSERV, &list);
        const int systemError = errno;
        std::lock_guard lock(state->Lock);
        state->Result = rc;
        state->SystemError = systemError;
        state->Addresses.List = rc == 0 ? list : nullptr;
        state->Finished = true;
        state->Done.notify_all();
    }).detach();

    std::unique_lock lock(state->Lock);
    AAttempt.Wait(lock, state->Done, ADeadline, [&] { return state->Finished; });
    if (AAttempt.Cancelled())
        throw ETcpNotConnected();
    if (!state->Finished)
        throw ETcpConnectTimeout();
    if (state->Result != 0)
        RaiseLookupError(AHost, state->Result, state->SystemError);
    std::swap(AResult.List, state->Addresses.List);
}

// A non-blocking connect to one address. Returns the socket, or -1 with AError set.
int ConnectOne(const addrinfo& AAddress, const std::optional<TClock::time_point>& ADeadline,
               TConnectAttempt& AAttempt, int& AError)
{
    const int fd =
        socket(AAddress.ai_family, AAddress.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        AError = errno;
        return -1;
    }
    const auto closeSocket = [&] {
        AAttempt.Unregister();
        close(fd);
    };
    if (!AAttempt.Register(fd)) {
        close(fd);
        throw ETcpNotConnected();
    }
    if (connect(fd, AAddress.ai_addr, AAddress.ai_addrlen) == 0) {
        AAttempt.Unregister();
        return fd;
    }
    if (errno != EINPROGRESS) {
        AError = errno;
        closeSocket();
        return -1;
    }
    pollfd waiter{fd, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&waiter, 1, RemainingMs(ADeadline));
    } while (rc < 0 && errno == EINTR);
    if (AAttempt.Cancelled()) {
        closeSocket();
        throw ETcpNotConnected();
    }
    if (rc == 0) {
        closeSocket();
        throw ETcpConnectTimeout();
    }
    AAttempt.Unregister();
    int error = 0;
    socklen_t length = sizeof(error);
    if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        AError = error;
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

struct TTcpClient::TSocket
{
    explicit TSocket(int AFd) : Fd(AFd) {}
    ~TSocket() { close(Fd); }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;

    // True when a read would not wait: bytes, an end of stream or an error to report.
    bool Readable() const
    {
        pollfd waiter{Fd, POLLIN, 0};
        const int rc = poll(&waiter, 1, 0);
        if (rc < 0 && errno != EINTR)
            RaiseSocketError(errno);
        return rc > 0;
    }

    // Marks the socket as closed by this side and shuts it down, which wakes a poll(), recv() or
    // send() of another thread.
    void ShutDownNow()
    {
        ShutDown = true;
        shutdown(Fd, SHUT_RDWR);
    }

    const int Fd;
    // Set by a close of this side before the shutdown, so a woken call knows the end of stream
    // is ours.
    std::atomic<bool> ShutDown{false};
};

struct TTcpClient::TPendingConnect : TConnectAttempt
{
};

TTcpClient::TTcpClient() : FWaitInterrupt(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TTcpClient::~TTcpClient()
{
    Disconnect();
    if (FWaitInterrupt >= 0)
        close(static_cast<int>(FWaitInterrupt));
}

std::shared_ptr<TTcpClient::TSocket> TTcpClient::OpenSocket(TPendingConnect& AAttempt)
{
    const std::string host = Utf16ToUtf8(Host());
    const std::chrono::milliseconds timeout = ConnectTimeout();
    std::optional<TClock::time_point> deadline;
    if (timeout.count() > 0)
        deadline = TClock::now() + timeout;

    TAddressList addresses;
    Resolve(host, Port(), deadline, AAttempt, addresses);

    int fd = -1;
    int lastError = EHOSTUNREACH;
    for (const addrinfo* address = addresses.List; address != nullptr && fd < 0;
         address = address->ai_next)
        fd = ConnectOne(*address, deadline, AAttempt, lastError);
    if (fd < 0)
        RaiseSocketError(lastError);

    // Every packet goes out as its own flushed write; Nagle's algorithm would hold the second
    // write of a command back until the first is acknowledged.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return std::make_shared<TSocket>(fd);
}

#include "platform/TcpClientCommon.inc"

void TTcpClient::SendAll(std::span<const std::uint8_t> AData)
{
    const auto socket = AcquireSocket();
    while (!AData.empty()) {
        const ssize_t sent = send(socket->Fd, AData.data(), AData.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            AData = AData.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        const int error = errno;
        if (socket->ShutDown)
            throw ETcpNotConnected();
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            RaiseSocketError(error);
        pollfd waiter{socket->Fd, POLLOUT, 0};
        if (poll(&waiter, 1, -1) < 0 && errno != EINTR)
            RaiseSocketError(errno);
    }
}

void TTcpClient::Receive(const std::shared_ptr<TSocket>& ASocket,
                         std::chrono::milliseconds ATimeout)
{
    const std::optional<TClock::time_point> deadline = DeadlineAfter(ATimeout);
    pollfd waiter{ASocket->Fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&waiter, 1, RemainingMs(deadline));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        RaiseSocketError(errno);
    if (ASocket->ShutDown)
        throw ETcpNotConnected();
    if (rc == 0)
        throw ETcpReadTimeout();

    ssize_t received;
    int error = 0;
    {
        std::lock_guard lock(FInputLock);
        const std::size_t oldSize = FInput.size();
        FInput.resize(oldSize + ReceiveChunk);
        received = recv(ASocket->Fd, FInput.data() + oldSize, ReceiveChunk, MSG_DONTWAIT);
        error = errno;
        FInput.resize(oldSize + static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
    }
    if (received > 0)
        return;
    if (ASocket->ShutDown)
        throw ETcpNotConnected();
    if (received == 0)
        PeerClosed(ASocket);
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
        RaiseSocketError(error);
}

bool TTcpClient::WaitForInput(std::chrono::milliseconds ATimeout)
{
    if (InputBufferSize() > 0)
        return true;
    const auto socket = AcquireSocket();
    const std::optional<TClock::time_point> deadline = DeadlineAfter(ATimeout);
    pollfd waiters[2] = {{socket->Fd, POLLIN, 0}, {static_cast<int>(FWaitInterrupt), POLLIN, 0}};
    const nfds_t count = FWaitInterrupt >= 0 ? 2 : 1;
    int rc;
    do {
        rc = poll(waiters, count, RemainingMs(deadline));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        RaiseSocketError(errno);
    if (count == 2 && waiters[1].revents != 0) {
        std::uint64_t signals = 0;
        (void)!read(static_cast<int>(FWaitInterrupt), &signals, sizeof(signals));
        return false;
    }
    if (socket->ShutDown)
        throw ETcpNotConnected();
    return rc > 0;
}

void TTcpClient::InterruptWait()
{
    if (FWaitInterrupt < 0)
        return;
    const std::uint64_t one = 1;
    (void)!write(static_cast<int>(FWaitInterrupt), &one, sizeof(one));
}

#include "platform/TcpClient.h"

#include "platform/TextConv.h"
#include "platform/win/WinText.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <winsock2.h>
#include <ws2tcpip.h>

// Windows: Winsock with every socket in event-select mode (non-blocking). A wait is a wait for
// event objects, so that a Disconnect() from another thread (its own event), InterruptWait()
// and the socket's network events can all end it: shutdown() alone wakes no wait here.

using TClock = std::chrono::steady_clock;

namespace {

// Once for the process; never cleaned up, as a socket may live until the process ends.
void StartWinsock()
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started; // without it every socket call fails with WSANOTINITIALISED, reported there
}

HANDLE NewEvent(bool AManualReset)
{
    return ::CreateEventW(nullptr, AManualReset ? TRUE : FALSE, FALSE, nullptr);
}

std::string SystemMessage(int AErrorCode)
{
    return "Socket error # " + std::to_string(AErrorCode) + ": " +
           SystemErrorText(static_cast<DWORD>(AErrorCode));
}

[[noreturn]] void RaiseSocketError(int AErrorCode)
{
    throw ETcpSocketError(AErrorCode, SystemMessage(AErrorCode));
}

// Milliseconds left until ADeadline, rounded up so that a wait never ends just before it.
DWORD RemainingMs(const std::optional<TClock::time_point>& ADeadline)
{
    if (!ADeadline)
        return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ADeadline - TClock::now());
    return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000));
}

// Waits until one of AEvents is signalled or ADeadline passes. The index of the first signalled
// event (an auto-reset one is reset by this), or none when the deadline passed.
std::optional<std::size_t> WaitForAny(std::span<const HANDLE> AEvents,
                                      const std::optional<TClock::time_point>& ADeadline)
{
    const auto count = static_cast<DWORD>(AEvents.size());
    for (;;) {
        const DWORD rc =
            ::WaitForMultipleObjects(count, AEvents.data(), FALSE, RemainingMs(ADeadline));
        if (rc < WAIT_OBJECT_0 + count)
            return rc - WAIT_OBJECT_0;
        if (rc != WAIT_TIMEOUT)
            RaiseSocketError(static_cast<int>(::GetLastError()));
        if (ADeadline && TClock::now() >= *ADeadline)
            return std::nullopt;
    }
}

// A Connect() under way, as another thread's Disconnect() sees it: the cancel event ends the
// wait for the name resolution and for the TCP connect.
class TConnectAttempt
{
public:
    void Cancel() { ::SetEvent(FCancel.Get()); }
    bool Cancelled() const { return ::WaitForSingleObject(FCancel.Get(), 0) == WAIT_OBJECT_0; }
    HANDLE Event() const { return FCancel.Get(); }

private:
    THandle FCancel{NewEvent(true)};
};

struct TAddressList
{
    TAddressList() = default;
    TAddressList(const TAddressList&) = delete;
    TAddressList& operator=(const TAddressList&) = delete;
    ~TAddressList()
    {
        if (List != nullptr)
            ::FreeAddrInfoW(List);
    }
    ADDRINFOW* List = nullptr;
};

// State shared with a resolver thread that may outlive the Connect() that started it.
struct TResolution
{
    std::mutex Lock;
    THandle Done{NewEvent(true)};
    int Result = 0;
    TAddressList Addresses;
};

int Lookup(const std::wstring& AHost, const std::wstring& APort, int AFlags, ADDRINFOW** AResult)
{
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AFlags;
    return ::GetAddrInfoW(AHost.c_str(), APort.c_str(), &hints, AResult);
}

[[noreturn]] void RaiseLookupError(const std::u16string& AHost, int AResult)
{
    throw ETcpSocketError(AResult, "Host " + Utf16ToUtf8(AHost) + " not found: " +
                                       SystemErrorText(static_cast<DWORD>(AResult)));
}

// GetAddrInfoW() has no time-out of its own: a name goes to a helper thread and we wait for it
// only until the deadline; a late answer is freed by the helper's last reference.
void Resolve(const std::u16string& AHost, std::uint16_t APort,
             const std::optional<TClock::time_point>& ADeadline, TConnectAttempt& AAttempt,
             TAddressList& AResult)
{
    const std::wstring host = ToWide(AHost);
    const std::wstring port = std::to_wstring(APort);
    int result = Lookup(host, port, AI_NUMERICHOST | AI_NUMERICSERV, &AResult.List);
    if (result == 0)
        return;
    if (result != EAI_NONAME)
        RaiseLookupError(AHost, result);

    auto state = std::make_shared<TResolution>();
    if (!state->Done.Valid())
        RaiseSocketError(static_cast<int>(::GetLastError()));
    std::thread([state, host, port] {
        ADDRINFOW* list = nullptr;
        const int rc = Lookup(host, port, AI_NUMERICSERV, &list);
        std::lock_guard lock(state->Lock);
        state->Result = rc;
        state->Addresses.List = rc == 0 ? list : nullptr;
        ::SetEvent(state->Done.Get());
    }).detach();

    const HANDLE events[] = {AAttempt.Event(), state->Done.Get()};
    const auto woken = WaitForAny(events, ADeadline);
    if (AAttempt.Cancelled())
        throw ETcpNotConnected();
    if (!woken)
        throw ETcpConnectTimeout();
    std::lock_guard lock(state->Lock);
    if (state->Result != 0)
        RaiseLookupError(AHost, state->Result);
    std::swap(AResult.List, state->Addresses.List);
}

// One socket in event-select mode. Its network events (connect, read, write, close) signal
// NetworkEvent, which a waiter resets when it takes the recorded events in. A reader and a writer
// may wait at the same time; the one that takes the events in wakes the other through its own
// event, so that neither misses what the other took. Every wake is a hint only: the caller tries
// its call again, and a call that would block waits again.
class TEventSocket
{
public:
    enum class TDirection
    {
        Read,
        Write
    };
    enum class TWake
    {
        Socket, // something happened on the socket, or this side closed it: try again
        Interrupt,
        TimedOut
    };

    explicit TEventSocket(const ADDRINFOW& AAddress)
        : Socket(::WSASocketW(AAddress.ai_family, AAddress.ai_socktype, AAddress.ai_protocol,
                              nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT))
    {
        if (Socket == INVALID_SOCKET)
            FError = ::WSAGetLastError();
        else if (!NetworkEvent.Valid() || !Closed.Valid() || !ReadWake.Valid() ||
                 !WriteWake.Valid())
            FError = static_cast<int>(::GetLastError());
        else if (::WSAEventSelect(Socket, NetworkEvent.Get(),
                                  FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0)
            FError = ::WSAGetLastError();
    }
    ~TEventSocket()
    {
        if (Socket != INVALID_SOCKET)
            ::closesocket(Socket);
    }
    TEventSocket(const TEventSocket&) = delete;
    TEventSocket& operator=(const TEventSocket&) = delete;

    // The system's error of the socket's creation, 0 when it is ready for use.
    int CreationError() const { return FError; }

    // Marks the socket as closed by this side, wakes every wait on it and shuts it down.
    void ShutDownNow()
    {
        ShutDown = true;
        ::SetEvent(Closed.Get());
        ::shutdown(Socket, SD_BOTH);
    }

    // Takes the recorded network events in (NetworkEvent is reset) and wakes the other
    // direction's waiter, which may be waiting for one of them.
    void TakeEvents(TDirection ADirection)
    {
        WSANETWORKEVENTS events{};
        ::WSAEnumNetworkEvents(Socket, NetworkEvent.Get(), &events);
        ::SetEvent(ADirection == TDirection::Read ? WriteWake.Get() : ReadWake.Get());
        if ((events.lNetworkEvents & FD_CONNECT) != 0)
            FConnectResult = events.iErrorCode[FD_CONNECT_BIT];
    }

    // 0 once a connect has succeeded, the system's error once it has failed; none before.
    std::optional<int> ConnectResult() const
    {
        const int result = FConnectResult;
        return result != ConnectPending ? std::optional<int>(result) : std::nullopt;
    }

    // Waits for news on the socket, for this side's close, for AInterrupt when given, or until
    // ADeadline.
    TWake Wait(TDirection ADirection, const std::optional<TClock::time_point>& ADeadline,
               HANDLE AInterrupt = nullptr)
    {
        const HANDLE events[] = {NetworkEvent.Get(), Closed.Get(),
                                 ADirection == TDirection::Read ? ReadWake.Get() : WriteWake.Get(),
                                 AInterrupt};
        const auto woken = WaitForAny({events, AInterrupt != nullptr ? 4u : 3u}, ADeadline);
        if (woken == 3)
            return TWake::Interrupt;
        if (!woken)
            return TWake::TimedOut;
        if (woken == 0)
            TakeEvents(ADirection);
        return TWake::Socket;
    }

    // True when a read would not wait: bytes, an end of stream or an error to report.
    bool Readable() const
    {
        char byte;
        return ::recv(Socket, &byte, 1, MSG_PEEK) != SOCKET_ERROR ||
               ::WSAGetLastError() != WSAEWOULDBLOCK;
    }

    const SOCKET Socket;
    // Set by a close of this side before the shutdown, so a woken call knows the end of stream
    // is ours.
    std::atomic<bool> ShutDown{false};

private:
    const THandle NetworkEvent{NewEvent(true)};
    const THandle Closed{NewEvent(true)};
    const THandle ReadWake{NewEvent(false)};
    const THandle WriteWake{NewEvent(false)};
    static constexpr int ConnectPending = -1;

    int FError = 0;
    std::atomic<int> FConnectResult{ConnectPending};
};

// A non-blocking connect of ASocket to AAddress: 0 when connected, else the system's error.
int ConnectOne(TEventSocket& ASocket, const ADDRINFOW& AAddress,
               const std::optional<TClock::time_point>& ADeadline, TConnectAttempt& AAttempt)
{
    if (ASocket.CreationError() != 0)
        return ASocket.CreationError();
    if (::connect(ASocket.Socket, AAddress.ai_addr, static_cast<int>(AAddress.ai_addrlen)) == 0)
        return 0;
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK)
        return error;
    for (;;) {
        const auto wake =
            ASocket.Wait(TEventSocket::TDirection::Write, ADeadline, AAttempt.Event());
        if (AAttempt.Cancelled())
            throw ETcpNotConnected();
        if (wake == TEventSocket::TWake::TimedOut)
            throw ETcpConnectTimeout();
        if (const auto result = ASocket.ConnectResult())
            return *result;
    }
}

} // namespace

struct TTcpClient::TSocket : TEventSocket
{
    using TEventSocket::TEventSocket;
};

struct TTcpClient::TPendingConnect : TConnectAttempt
{
};

TTcpClient::TTcpClient()
{
    StartWinsock();
    if (HANDLE interrupt = NewEvent(false))
        FWaitInterrupt = reinterpret_cast<std::intptr_t>(interrupt);
}

TTcpClient::~TTcpClient()
{
    Disconnect();
    if (FWaitInterrupt != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(FWaitInterrupt));
}

std::shared_ptr<TTcpClient::TSocket> TTcpClient::OpenSocket(TPendingConnect& AAttempt)
{
    const std::u16string host = Host();
    const std::chrono::milliseconds timeout = ConnectTimeout();
    std::optional<TClock::time_point> deadline;
    if (timeout.count() > 0)
        deadline = TClock::now() + timeout;

    TAddressList addresses;
    Resolve(host, Port(), deadline, AAttempt, addresses);

    int lastError = WSAEHOSTUNREACH;
    for (const ADDRINFOW* address = addresses.List; address != nullptr;
         address = address->ai_next) {
        auto socket = std::make_shared<TSocket>(*address);
        lastError = ConnectOne(*socket, *address, deadline, AAttempt);
        if (lastError != 0)
            continue;
        // Every packet goes out as its own flushed write; Nagle's algorithm would hold the second
        // write of a command back until the first is acknowledged.
        const BOOL one = TRUE;
        ::setsockopt(socket->Socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof(one));
        return socket;
    }
    RaiseSocketError(lastError);
}

#include "platform/TcpClientCommon.inc"

void TTcpClient::SendAll(std::span<const std::uint8_t> AData)
{
    const auto socket = AcquireSocket();
    while (!AData.empty()) {
        const int part = static_cast<int>(std::min<std::size_t>(AData.size(), INT_MAX));
        const int sent =
            ::send(socket->Socket, reinterpret_cast<const char*>(AData.data()), part, 0);
        if (sent != SOCKET_ERROR) {
            AData = AData.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        const int error = ::WSAGetLastError();
        if (socket->ShutDown)
            throw ETcpNotConnected();
        if (error != WSAEWOULDBLOCK)
            RaiseSocketError(error);
        socket->Wait(TSocket::TDirection::Write, std::nullopt);
    }
}

void TTcpClient::Receive(const std::shared_ptr<TSocket>& ASocket,
                         std::chrono::milliseconds ATimeout)
{
    const std::optional<TClock::time_point> deadline = DeadlineAfter(ATimeout);
    for (;;) {
        if (ASocket->ShutDown)
            throw ETcpNotConnected();
        int received;
        int error = 0;
        {
            std::lock_guard lock(FInputLock);
            const std::size_t oldSize = FInput.size();
            FInput.resize(oldSize + ReceiveChunk);
            received = ::recv(ASocket->Socket, reinterpret_cast<char*>(FInput.data() + oldSize),
                              static_cast<int>(ReceiveChunk), 0);
            error = ::WSAGetLastError();
            FInput.resize(oldSize + static_cast<std::size_t>(std::max(received, 0)));
        }
        if (received > 0)
            return;
        if (ASocket->ShutDown)
            throw ETcpNotConnected();
        if (received == 0)
            PeerClosed(ASocket);
        if (error != WSAEWOULDBLOCK && error != WSAEINTR)
            RaiseSocketError(error);
        if (ASocket->Wait(TSocket::TDirection::Read, deadline) == TSocket::TWake::TimedOut) {
            if (ASocket->ShutDown)
                throw ETcpNotConnected();
            throw ETcpReadTimeout();
        }
    }
}

bool TTcpClient::WaitForInput(std::chrono::milliseconds ATimeout)
{
    if (InputBufferSize() > 0)
        return true;
    const auto socket = AcquireSocket();
    const std::optional<TClock::time_point> deadline = DeadlineAfter(ATimeout);
    const HANDLE interrupt =
        FWaitInterrupt != -1 ? reinterpret_cast<HANDLE>(FWaitInterrupt) : nullptr;
    for (;;) {
        // A pending interrupt ends the wait even when input is there.
        if (interrupt != nullptr && ::WaitForSingleObject(interrupt, 0) == WAIT_OBJECT_0)
            return false;
        if (socket->ShutDown)
            throw ETcpNotConnected();
        if (socket->Readable())
            return true;
        switch (socket->Wait(TSocket::TDirection::Read, deadline, interrupt)) {
        case TSocket::TWake::Interrupt:
            return false;
        case TSocket::TWake::TimedOut:
            if (socket->ShutDown)
                throw ETcpNotConnected();
            return false;
        case TSocket::TWake::Socket:
            break;
        }
    }
}

void TTcpClient::InterruptWait()
{
    if (FWaitInterrupt != -1)
        ::SetEvent(reinterpret_cast<HANDLE>(FWaitInterrupt));
}

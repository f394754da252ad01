#pragma once

// A blocking TCP client with its own input buffer, in place of the toolkit's TCP client.
//
// One thread connects and reads; other threads may write (under a lock of their own), test
// Connected() and call Disconnect() at any time: Disconnect() shuts the socket down, which wakes a
// read or write blocked in another thread, and the descriptor is closed only when the last
// operation using it has returned, so a descriptor number is never reused under a running call.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// Base of every failure of the TCP client: the link tells transport errors apart by this class.
class ETcpError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The peer closed the connection (end of stream seen).
class ETcpClosedByPeer : public ETcpError
{
public:
    ETcpClosedByPeer() : ETcpError("Connection closed gracefully.") {}
};

// An operation on a client that is not connected, or whose connection this side closed while
// the operation was under way.
class ETcpNotConnected : public ETcpError
{
public:
    ETcpNotConnected() : ETcpError("Not connected.") {}
};

// No byte arrived within the read time-out. Bytes that did arrive stay in the input buffer.
class ETcpReadTimeout : public ETcpError
{
public:
    ETcpReadTimeout() : ETcpError("Read timed out.") {}
    explicit ETcpReadTimeout(const std::string& AMessage) : ETcpError(AMessage) {}
};

// The connection was not made within the connect time-out (name resolution included).
class ETcpConnectTimeout : public ETcpError
{
public:
    ETcpConnectTimeout() : ETcpError("Connect timed out.") {}
};

// A failure reported by the system: refused, reset, unreachable, unknown host, ...
class ETcpSocketError : public ETcpError
{
public:
    ETcpSocketError(int AErrorCode, const std::string& AMessage)
        : ETcpError(AMessage), FErrorCode(AErrorCode)
    {
    }
    // The system's code of the failing call (errno; on Windows the Winsock error), or 0 for a
    // failed name resolution on POSIX systems.
    int ErrorCode() const { return FErrorCode; }

private:
    int FErrorCode;
};

class TTcpClient
{
public:
    TTcpClient();
    ~TTcpClient();
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    // Host name or IPv4/IPv6 address. Safe to change while another thread connects: a new value
    // takes effect at the next Connect().
    std::u16string Host() const;
    void SetHost(const std::u16string& AHost);
    std::uint16_t Port() const { return FPort.load(); }
    void SetPort(std::uint16_t APort) { FPort = APort; }
    // A wait of WaitForInput() that only input, a close or InterruptWait() ends.
    static constexpr std::chrono::milliseconds NoTimeLimit{-1};

    // 0 or less waits without limit.
    std::chrono::milliseconds ConnectTimeout() const { return FConnectTimeout.load(); }
    void SetConnectTimeout(std::chrono::milliseconds ATimeout) { FConnectTimeout = ATimeout; }
    // Bounds each wait for further bytes of a read; 0 or less waits without limit.
    std::chrono::milliseconds ReadTimeout() const { return FReadTimeout.load(); }
    void SetReadTimeout(std::chrono::milliseconds ATimeout) { FReadTimeout = ATimeout; }

    // Resolves the host and connects to the first address that answers, all within the connect
    // time-out. Starts with an empty input buffer and a closed write buffer. AAborted, when given,
    // is asked once the attempt is registered and again before it completes; when it is true the
    // attempt ends with ETcpNotConnected. A stopping owner sets its flag, then calls Disconnect():
    // an attempt registered before that is woken by it, a later one sees the flag.
    void Connect(const std::function<bool()>& AAborted = {});
    bool Connected() const;
    // Closes the connection at once, without any closing exchange, and ends a Connect() under
    // way in another thread (name resolution or TCP connect) with ETcpNotConnected. Callable
    // from any thread.
    void Disconnect();

    // While the write buffer is open, Write() only collects bytes; FlushWriteBuffer() sends them.
    void OpenWriteBuffer();
    void Write(std::span<const std::uint8_t> AData);
    // Sends what the write buffer holds; the buffer stays open.
    void FlushWriteBuffer();
    void CloseWriteBuffer();
    bool WriteBufferOpen() const;

    // Fills AData completely, first from the input buffer, then from the connection. Each wait
    // for more bytes is bounded by the read time-out; on ETcpReadTimeout every byte received so
    // far stays buffered for the next read, so the stream never loses position.
    void ReadExact(std::span<std::uint8_t> AData);
    std::vector<std::uint8_t> ReadBytes(std::size_t ACount);
    // Takes in what has arrived without waiting and raises ETcpClosedByPeer (disconnecting) when
    // the peer has closed the connection, even when received bytes are still buffered. While 1 MiB
    // of received bytes waits unread it takes in nothing more, so a peer that sends faster than
    // the reader reads is held back by TCP's flow control instead of filling memory; its close is
    // then seen once the reader has caught up.
    void CheckForDisconnect();
    // Waits until input can be read without waiting: bytes are buffered, or the connection has
    // bytes, an end of stream or an error to report (the next read reports it). Returns false when
    // ATimeout (negative, such as NoTimeLimit: no limit) ran out or InterruptWait() ended the
    // wait; raises ETcpNotConnected when there is no connection. Raises nothing on a time-out.
    bool WaitForInput(std::chrono::milliseconds ATimeout);
    // Ends a WaitForInput() under way in another thread, or the next one when none is.
    void InterruptWait();
    // Drops every buffered input byte.
    void ClearInput();
    std::size_t InputBufferSize() const;

private:
    struct TSocket;
    struct TPendingConnect;

    // How much one receive takes in at the most.
    static constexpr std::size_t ReceiveChunk = std::size_t{64} * 1024;
    // CheckForDisconnect takes in nothing more while this much received input waits unread.
    static constexpr std::size_t MaxUnreadInput = 16 * ReceiveChunk;

    void ConnectAttempt(TPendingConnect& AAttempt, const std::function<bool()>& AAborted);
    // The system's part of a connect: resolves the host and connects to the first address that
    // answers within the connect time-out; ETcpNotConnected once AAttempt is cancelled.
    std::shared_ptr<TSocket> OpenSocket(TPendingConnect& AAttempt);
    std::shared_ptr<TSocket> AcquireSocket() const;
    // Reads what is there (waiting at most ATimeout, negative without limit) into the input
    // buffer.
    void Receive(const std::shared_ptr<TSocket>& ASocket, std::chrono::milliseconds ATimeout);
    void SendAll(std::span<const std::uint8_t> AData);
    [[noreturn]] void PeerClosed(const std::shared_ptr<TSocket>& ASocket);

    mutable std::mutex FSettingsLock;
    std::u16string FHost;
    std::atomic<std::uint16_t> FPort{0};
    std::atomic<std::chrono::milliseconds> FConnectTimeout{std::chrono::milliseconds(0)};
    std::atomic<std::chrono::milliseconds> FReadTimeout{std::chrono::milliseconds(0)};

    mutable std::mutex FSocketLock;
    std::shared_ptr<TSocket> FSocket;
    // The attempt of a Connect() under way, so that Disconnect() can end it.
    std::shared_ptr<TPendingConnect> FPending;

    mutable std::mutex FInputLock;
    std::vector<std::uint8_t> FInput;
    std::size_t FInputStart = 0;

    // Signalled by InterruptWait(): an eventfd on POSIX systems, an event handle on Windows; -1
    // when the system gave none (waits then run out instead).
    std::intptr_t FWaitInterrupt = -1;

    mutable std::mutex FWriteLock;
    bool FWriteBufferOpen = false;
    std::vector<std::uint8_t> FWriteBuffer;
};

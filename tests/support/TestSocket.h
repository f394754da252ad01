#pragma once

// The socket of a test's own peer: a listener on a free loopback port, or one connection it
// accepted. POSIX sockets on Linux, Winsock on Windows, so that the peers of the link's tests
// run on both systems. Every wait is bounded by the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#ifndef _WIN32
#include <cerrno>
#endif

// The system's codes for a refused connect and a connection reset by the peer.
#ifdef _WIN32
inline constexpr int ConnectionRefused = 10061; // WSAECONNREFUSED
inline constexpr int ConnectionReset = 10054;   // WSAECONNRESET
#else
inline constexpr int ConnectionRefused = ECONNREFUSED;
inline constexpr int ConnectionReset = ECONNRESET;
#endif

// True when the system's resolver knows the name "localhost". A bare system root made for
// builds may have no hosts file, and then no name resolves without a name server.
bool SystemResolvesLocalhost();

enum class TTestFamily
{
    IPv4, // 127.0.0.1
    IPv6  // ::1
};

class TTestSocket
{
public:
    TTestSocket() = default;
    ~TTestSocket();
    TTestSocket(TTestSocket&& AOther) noexcept;
    TTestSocket& operator=(TTestSocket&& AOther) noexcept;
    TTestSocket(const TTestSocket&) = delete;
    TTestSocket& operator=(const TTestSocket&) = delete;

    // Listens on the loopback address of AFamily on a free port. Not Valid() when the system
    // has no such loopback (IPv6 switched off) or cannot listen.
    static TTestSocket Listen(TTestFamily AFamily = TTestFamily::IPv4, int ABacklog = 16);

    bool Valid() const { return FHandle != Invalid; }
    // The port a listener listens on, or listened on before it was closed.
    std::uint16_t Port() const { return FPort; }

    // The next connection of a listener; not Valid() when none came within AWait.
    TTestSocket Accept(std::chrono::milliseconds AWait);

    // Whether a read would not wait (bytes, an end of stream or an error are there) / a write
    // would take at least one byte, within AWait.
    bool WaitReadable(std::chrono::milliseconds AWait) const;
    bool WaitWritable(std::chrono::milliseconds AWait) const;

    // The bytes sent, which may be fewer than given; 0 when ANoWait is set and nothing could go
    // without waiting; -1 on an error (a closed peer raises no signal).
    std::ptrdiff_t Send(std::span<const std::uint8_t> ABytes, bool ANoWait = false);
    // Sends every byte; false on an error.
    bool SendAll(std::span<const std::uint8_t> ABytes);
    // The bytes received (waiting for at least one), 0 at the end of the stream, -1 on an error.
    std::ptrdiff_t Receive(std::span<std::uint8_t> ABuffer);

    void SetNoDelay();
    // Closes abortively: the peer's next read or write fails with a reset.
    void Reset();
    // Ends the sending direction: the peer sees an end of stream, and may still send.
    void ShutdownWrite();
    void Close();

private:
#ifdef _WIN32
    using THandle = std::uintptr_t; // SOCKET
    static constexpr THandle Invalid = ~THandle{0};
#else
    using THandle = int;
    static constexpr THandle Invalid = -1;
#endif
    explicit TTestSocket(THandle AHandle) : FHandle(AHandle) {}

    THandle FHandle = Invalid;
    std::uint16_t FPort = 0;
};

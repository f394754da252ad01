#pragma once

// The simulator's listener. One network thread serves every client with poll() over non-blocking
// sockets: it accepts, runs the server's side of greeting, key handshake and login, reads and
// decodes the clients' commands, and writes what it is asked to send. Other threads hand it work
// (send, drop, list) and wait for the result, so no socket is ever touched by two threads and a
// slow client never holds up the others.
//
// Everything worth reporting (connections, logins, received commands, protocol faults) becomes one
// line through OnLine, called on the network thread.

#include "KarvexSimAccount.h"
#include "KarvexSimProtocol.h"
#include "link/KarvexProtocol.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class TKarvexIPCrypt;

// The server cannot listen, or a request names a client that is not there.
class ESimServerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

using TSimGreeting = std::array<std::uint8_t, 8>;

struct TSimServerSettings
{
    std::string Host = "127.0.0.1";
    // 0 picks a free port.
    std::uint16_t Port = KarvexServerPort;
    TAESDataBlock PreSharedKey{};
    TSimGreeting Greeting = KarvexDefaultGreeting;
    // From the accept to a complete login.
    std::chrono::milliseconds HandshakeTimeout{10000};
    // No client request comes near it; a larger Size means a broken or hostile peer.
    std::uint32_t MaxPayloadSize = 1024 * 1024;
    // A client that lets this much unsent output pile up is closed.
    std::size_t MaxPendingOutput = std::size_t{64} * 1024 * 1024;
    // Print typed tag passwords instead of ***: for test rigs only.
    bool ShowTagPasswords = false;
    // Close every connection as soon as its login has arrived, as a server does whose pre-shared
    // key or greeting differs from the client's: for trying out the client's reconnect back-off.
    bool DropLogins = false;
    // After each command read or written in full, one more line with the moment on
    // CLOCK_MONOTONIC (see StampLine), for benchmarks that stamp their own side on that clock.
    bool StampLines = false;
    // The account the client's requests are answered from; without one nothing is answered.
    std::optional<TSimAccount> Account;
};

struct TSimClientInfo
{
    std::uint32_t Number = 0;
    std::string Address;
    bool LoggedIn = false;
    std::u16string ComputerName;
    std::u16string UserName;
};

class TSimServer
{
public:
    using TLineEvent = std::function<void(const std::string& ALine)>;

    // Binds and listens at once (so the port is known before Start). Raises ESimServerError.
    TSimServer(const TSimServerSettings& ASettings, TLineEvent AOnLine);
    // Stops the network thread and closes every connection; wipes the keys.
    ~TSimServer();
    TSimServer(const TSimServer&) = delete;
    TSimServer& operator=(const TSimServer&) = delete;

    // "127.0.0.1:10049", "[::1]:10049".
    const std::string& ListenAddress() const { return FListenAddress; }
    std::uint16_t Port() const { return FPort; }

    void Start();
    void Stop();

    // Each runs on the network thread and waits for it. AClient 0 means every logged-in client.
    // A client number that is not connected, or not logged in yet, raises ESimServerError.
    // The result is the number of clients served.
    std::size_t Send(std::uint32_t AClient, const TSimPacket& APacket);
    std::size_t Drop(std::uint32_t AClient);
    std::vector<TSimClientInfo> Clients();

    // Runs AEdit on the account, on the network thread. Without an account AEdit gets a new empty
    // one when AStart is set (kept only when AEdit returns), and ESimServerError is raised
    // otherwise. What AEdit raises (ESimAccountError) reaches the caller.
    void EditAccount(const std::function<void(TSimAccount&)>& AEdit, bool AStart);
    // Off: requests are neither answered nor change the account, as from a server that hangs.
    void SetAnswering(bool AAnswering);

    // A restart or an outage: stops listening and drops every connection at once, then listens
    // again on the same address and port after ADown (connects meanwhile are refused). A second
    // call while away moves the return. The result is the number of clients dropped.
    std::size_t GoAway(std::chrono::milliseconds ADown);
    // Whether the server listens now (false during a restart or an outage).
    bool Listening() const { return FListening.load(); }

    std::size_t LoggedInCount() const { return FLoggedIn.load(); }
    // Readable whenever the number of logged-in clients has changed; the reader drains it.
    int LoginChangeHandle() const { return FLoginChangeRead; }

private:
    struct TSession;
    using TTask = std::function<void()>;

    void Execute();
    void RunOnLoop(TTask ATask);
    void RunTasks();
    void Accept();
    void ReadFrom(TSession& ASession);
    void Process(TSession& ASession);
    bool ProcessOne(TSession& ASession);
    void SendPacket(TSession& ASession, const TSimPacket& APacket);
    void AnswerRequest(TSession& ASession, const TSimClientRequest& ARequest);
    void Flush(TSession& ASession);
    void Close(TSession& ASession, const std::string& AReason);
    void RemoveClosed();
    void CloseAll();
    void NotifyLoginChange();
    std::vector<TSession*> Targets(std::uint32_t AClient, bool ALoggedInOnly);
    // Binds and listens on the settings' host and APort; the listening handle.
    int OpenListener(std::uint16_t APort);
    // Network thread: listens again once the return time of GoAway has come; the milliseconds
    // left until then, or -1 when the server listens.
    int ReturnFromAway();
    void Line(const std::string& AText);
    void StampLine(const TSession& ASession, const char* AWhat, std::uint32_t ACommand,
                   std::int64_t AAt);

    TSimServerSettings FSettings;
    TLineEvent FOnLine;
    std::string FListenAddress;
    std::uint16_t FPort = 0;
    int FListen = -1;
    int FWakeRead = -1, FWakeWrite = -1;
    int FLoginChangeRead = -1, FLoginChangeWrite = -1;

    std::thread FThread;
    std::atomic<bool> FStopping{false};
    std::mutex FTaskLock;
    std::deque<TTask> FTasks;
    bool FLoopEnded = false;

    // Network thread only.
    std::unique_ptr<TKarvexIPCrypt> FCrypt;
    std::vector<std::unique_ptr<TSession>> FSessions;
    std::uint32_t FNextNumber = 1;
    std::atomic<std::size_t> FLoggedIn{0};
    std::atomic<bool> FListening{true};
    std::chrono::steady_clock::time_point FReturnAt;
    std::optional<TSimAccount> FAccount;
    bool FAnswering = true;
};

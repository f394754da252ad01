/*
 * A test server that speaks the client's protocol. One thread runs Execute, a poll loop over a
 * wake pipe, the listener and every client socket, and owns all session state. Other threads reach
 * that state only through RunOnLoop, which queues a task, wakes the loop and waits until the task
 * has run. Each session goes from greeting to key proof to login to ready. Received bytes are
 * buffered and cut into pieces by ProcessOne, and queued output is written without blocking by
 * Flush. A closed session stays in FSessions until the end of the loop pass, and GoAway and
 * ReturnFromAway take the listener down and bring it back on the same port.
 */
#include "KarvexSimServer.h"

#include "link/KarvexIPCrypt.h"
#include "platform/Secret.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Phases in the order a session passes them; every phase before sssReady is bounded by the
// session's Deadline, which Execute enforces.
enum TSimSessionState
{
    sssGreeting, // waiting for the 8 clear greeting bytes
    sssProof,    // session key sent, waiting for the greeting under it
    sssLogin,    // waiting for command 1
    sssReady     // logged in
};

// Room ReadFrom adds to Input before each recv; the vector is shrunk back to the bytes that
// arrived.
constexpr std::size_t ReadChunk = std::size_t{64} * 1024;

std::string SystemError(int AError)
{
    return std::strerror(AError);
}

std::string AddressText(const sockaddr* AAddress, socklen_t ALength)
{
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    getnameinfo(AAddress, ALength, host, sizeof(host), port, sizeof(port),
                NI_NUMERICHOST | NI_NUMERICSERV);
    if (AAddress->sa_family == AF_INET6)
        return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

void MakePipe(int& ARead, int& AWrite)
{
    int ends[2];
    // Both ends are non-blocking: a writer to a full pipe gets an error instead of waiting, and
    // Drain stops once the pipe is empty.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw ESimServerError("cannot make a pipe: " + SystemError(errno));
    ARead = ends[0];
    AWrite = ends[1];
}

void Drain(int AHandle)
{
    char scratch[256];
    // Reads until the pipe is empty, so many wake bytes written before one poll cost a single
    // pass.
    while (read(AHandle, scratch, sizeof(scratch)) > 0) {
    }
}

// The clock a benchmark reads on its side (time.monotonic(), std::chrono::steady_clock).
std::int64_t MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // E.g. 5 s and 200 ns give 5000000200.
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void CloseHandle(int& AHandle)
{
    if (AHandle >= 0)
        close(AHandle);
    // Set to -1 so a later call or a check for >= 0 sees the handle closed; the destructor depends
    // on this to close each handle once.
    AHandle = -1;
}

} // namespace

struct TSimServer::TSession
{
    // Taken from FNextNumber at accept; requests name a client by it.
    std::uint32_t Number = 0;
    int Socket = -1;
    std::string Address;
    TSimSessionState State = sssGreeting;
    // Set only by Close. The object stays in FSessions until RemoveClosed, so pointers taken in
    // the same pass stay valid.
    bool Closed = false;
    // Accept time plus HandshakeTimeout; checked only while the state is not sssReady.
    std::chrono::steady_clock::time_point Deadline;
    std::vector<std::uint8_t> Input;
    // How many bytes at the front of Input ProcessOne has already used; Process erases them after
    // each batch.
    std::size_t InputStart = 0;
    std::vector<std::uint8_t> Output;
    // Bytes of Output already accepted by send(); Flush clears both once everything is out.
    std::size_t OutputStart = 0;
    // Made at the greeting and used for every block after it, in both directions.
    TAESSecretKey SessionKey;
    // A decrypted header whose payload has not fully arrived yet; it carries the header over to
    // the next call of ProcessOne.
    bool HaveHeader = false;
    TKarvexClientPacketHeader Header;
    std::u16string ComputerName;
    std::u16string UserName;
    // With StampLines: when the last read returned bytes; when the send() that wrote the last of
    // the output out was called.
    std::int64_t ReadAt = 0;
    // 0 while queued output has not been written out in full.
    std::int64_t WrittenAt = 0;
};

TSimServer::TSimServer(const TSimServerSettings& ASettings, TLineEvent AOnLine)
    : FSettings(ASettings), FOnLine(std::move(AOnLine)), FCrypt(std::make_unique<TKarvexIPCrypt>())
{
    // The reset leaves FSettings holding no account, whatever the move left behind; from here on
    // the loop thread owns FAccount.
    FAccount = std::move(FSettings.Account);
    FSettings.Account.reset();
    FListen = OpenListener(FSettings.Port);
    // The bound address is read back because the system picks the port when FSettings.Port is 0.
    // FPort keeps the real port so ReturnFromAway listens on it again.
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    getsockname(FListen, reinterpret_cast<sockaddr*>(&bound), &length);
    FListenAddress = AddressText(reinterpret_cast<sockaddr*>(&bound), length);
    FPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // A constructor that throws runs no destructor, so the handles opened so far are closed here.
    try {
        MakePipe(FWakeRead, FWakeWrite);
        MakePipe(FLoginChangeRead, FLoginChangeWrite);
    } catch (...) {
        for (int* handle : {&FListen, &FWakeRead, &FWakeWrite})
            CloseHandle(*handle);
        throw;
    }
}

TSimServer::~TSimServer()
{
    // The loop thread is joined first, so CloseAll and the closes below do not race it; the key is
    // wiped last.
    Stop();
    CloseAll();
    for (int* handle : {&FListen, &FWakeRead, &FWakeWrite, &FLoginChangeRead, &FLoginChangeWrite})
        CloseHandle(*handle);
    WipeMemory(FSettings.PreSharedKey.data(), FSettings.PreSharedKey.size());
}

// Tries each address getaddrinfo gives for Host and port (IPv4 or IPv6) until one binds and
// listens. The error reported is the last failure.
int TSimServer::OpenListener(std::uint16_t APort)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(APort);
    const std::string where = FSettings.Host + " port " + port;
    if (const int error = getaddrinfo(FSettings.Host.c_str(), port.c_str(), &hints, &found);
        error != 0)
        throw ESimServerError("cannot listen on " + where + ": " + gai_strerror(error));
    int listener = -1;
    int lastError = 0;
    for (const addrinfo* address = found; address != nullptr && listener < 0;
         address = address->ai_next) {
        const int handle =
            socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                   address->ai_protocol);
        if (handle < 0) {
            lastError = errno;
            continue;
        }
        const int one = 1;
        // Lets the port be bound again while old connections linger, which ReturnFromAway needs
        // after GoAway.
        setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // A fleet of clients that comes back together must not find the backlog full.
        if (bind(handle, address->ai_addr, address->ai_addrlen) != 0 ||
            listen(handle, SOMAXCONN) != 0) {
            lastError = errno;
            close(handle);
            continue;
        }
        listener = handle;
    }
    freeaddrinfo(found);
    if (listener < 0)
        throw ESimServerError("cannot listen on " + where + ": " + SystemError(lastError));
    return listener;
}

// Runs on the loop thread and returns how many open sessions it closed; sessions already closed
// are not counted.
std::size_t TSimServer::GoAway(std::chrono::milliseconds ADown)
{
    std::size_t dropped = 0;
    RunOnLoop([&] {
        // The listener first: a client that sees its session end finds the server gone.
        if (FListen >= 0) {
            CloseHandle(FListen);
            FListening = false;
        }
        for (const auto& session : FSessions) {
            if (session->Closed)
                continue;
            Close(*session, "dropped: the server goes away");
            ++dropped;
        }
        // Read by ReturnFromAway on each loop pass.
        FReturnAt = std::chrono::steady_clock::now() + ADown;
        Line("not listening for " + std::to_string(ADown.count()) + " ms; " +
             std::to_string(dropped) + " clients dropped");
    });
    return dropped;
}

// Gives the poll timeout for the loop. It returns -1 (no limit) while listening, the milliseconds
// left capped at 1000 while away, or 100 after a failed reopen. E.g. 2500 ms left gives 1000, and
// the next pass checks again.
int TSimServer::ReturnFromAway()
{
    if (FListen >= 0)
        return -1;
    // Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 over and over.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(FReturnAt - std::chrono::steady_clock::now());
    if (left.count() > 0)
        return static_cast<int>(std::min<long long>(left.count(), 1000));
    try {
        FListen = OpenListener(FPort);
        FListening = true;
        Line("listening again on " + FListenAddress);
        return -1;
    } catch (const ESimServerError& e) {
        // The port may still be held for a moment: try again shortly.
        Line(e.what());
        return 100;
    }
}

void TSimServer::Start()
{
    // While a thread runs, a second Start does nothing.
    if (!FThread.joinable())
        FThread = std::thread([this] { Execute(); });
}

void TSimServer::Stop()
{
    FStopping = true;
    if (FThread.joinable()) {
        // Wakes a poll with no time limit so the loop sees FStopping.
        const char wake = 1;
        [[maybe_unused]] const auto written = write(FWakeWrite, &wake, 1);
        FThread.join();
    }
}

// Must not be called from the loop thread, which would wait for itself. The packaged_task carries
// an exception thrown on the loop (e.g. by Targets) back to this caller through done.get(). The
// queued lambda holds task by reference, which holds only because this call waits for it.
void TSimServer::RunOnLoop(TTask ATask)
{
    std::packaged_task<void()> task(std::move(ATask));
    auto done = task.get_future();
    {
        std::lock_guard lock(FTaskLock);
        // Checked under the lock that Execute takes to set FLoopEnded, so every task that gets
        // queued is run by the final RunTasks.
        if (!FThread.joinable() || FLoopEnded)
            throw ESimServerError("the server is not running");
        FTasks.emplace_back([&task] { task(); });
    }
    const char wake = 1;
    [[maybe_unused]] const auto written = write(FWakeWrite, &wake, 1);
    done.get();
}

// Takes one task at a time under the lock and runs it unlocked, so callers can keep queueing while
// a task runs.
void TSimServer::RunTasks()
{
    while (true) {
        TTask task;
        {
            std::lock_guard lock(FTaskLock);
            if (FTasks.empty())
                return;
            task = std::move(FTasks.front());
            FTasks.pop_front();
        }
        task();
    }
}

std::size_t TSimServer::Send(std::uint32_t AClient, const TSimPacket& APacket)
{
    std::size_t served = 0;
    RunOnLoop([&] {
        // Number 0 sends to every logged-in client; a named client that is not logged in raises an
        // error through RunOnLoop.
        for (TSession* session : Targets(AClient, true)) {
            SendPacket(*session, APacket);
            ++served;
        }
    });
    return served;
}

std::size_t TSimServer::Drop(std::uint32_t AClient)
{
    std::size_t served = 0;
    RunOnLoop([&] {
        // Drops sessions whether or not they have logged in.
        for (TSession* session : Targets(AClient, false)) {
            Close(*session, "dropped");
            ++served;
        }
    });
    return served;
}

void TSimServer::EditAccount(const std::function<void(TSimAccount&)>& AEdit, bool AStart)
{
    // Applied on the loop thread, so an edit never overlaps AnswerRequest. Without an account,
    // AStart lets the edit fill a fresh TSimAccount that then becomes the account.
    RunOnLoop([&] {
        if (FAccount) {
            AEdit(*FAccount);
            return;
        }
        if (!AStart)
            throw ESimServerError(
                "there is no account yet: start one with account or --demo-account");
        TSimAccount account;
        AEdit(account);
        FAccount = std::move(account);
    });
}

void TSimServer::SetAnswering(bool AAnswering)
{
    RunOnLoop([&] { FAnswering = AAnswering; });
}

std::vector<TSimClientInfo> TSimServer::Clients()
{
    std::vector<TSimClientInfo> clients;
    RunOnLoop([&] {
        for (const auto& session : FSessions)
            clients.push_back({session->Number, session->Address, session->State == sssReady,
                               session->ComputerName, session->UserName});
    });
    return clients;
}

// Closed sessions are never chosen. With AClient 0 it returns every open session, or the logged-in
// ones, and an empty result is no error. With a number it returns that session, or throws when the
// session is missing, or is not logged in while ALoggedInOnly is set.
std::vector<TSimServer::TSession*> TSimServer::Targets(std::uint32_t AClient, bool ALoggedInOnly)
{
    std::vector<TSession*> targets;
    for (const auto& session : FSessions) {
        if (session->Closed || (AClient != 0 && session->Number != AClient))
            continue;
        if (AClient != 0 && ALoggedInOnly && session->State != sssReady)
            throw ESimServerError("client " + std::to_string(AClient) + " has not logged in yet");
        if (!ALoggedInOnly || session->State == sssReady)
            targets.push_back(session.get());
    }
    if (AClient != 0 && targets.empty())
        throw ESimServerError("client " + std::to_string(AClient) + " is not connected");
    return targets;
}

void TSimServer::Execute()
{
    // Each pass polls, runs queued tasks, accepts, does I/O, enforces handshake deadlines and
    // removes closed sessions.
    while (!FStopping) {
        int timeout = ReturnFromAway();
        // Index 0 is the wake pipe and 1 the listener; poll ignores a negative handle, so a
        // listener taken down by GoAway or a closed session's -1 socket reports nothing.
        std::vector<pollfd> handles{{FWakeRead, POLLIN, 0}, {FListen, POLLIN, 0}};
        std::vector<TSession*> polled;
        auto now = std::chrono::steady_clock::now();
        for (const auto& session : FSessions) {
            const short events = static_cast<short>(
                POLLIN | (session->Output.size() > session->OutputStart ? POLLOUT : 0));
            handles.push_back({session->Socket, events, 0});
            polled.push_back(session.get());
            if (session->State != sssReady && !session->Closed) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(session->Deadline - now);
                const int ms = static_cast<int>(std::max<long long>(left.count(), 0));
                // The nearest handshake deadline narrows the timeout: -1 and 300 ms give 300, and
                // 1000 and 300 give 300.
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        if (poll(handles.data(), handles.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            Line("poll failed: " + SystemError(errno));
            break;
        }
        if (handles[0].revents != 0) {
            Drain(FWakeRead);
            RunTasks();
        }
        if (handles[1].revents != 0 && FListen >= 0)
            Accept();
        // Session i sits at index i + 2, after the two fixed entries.
        for (std::size_t i = 0; i < polled.size(); ++i) {
            TSession& session = *polled[i];
            const short events = handles[i + 2].revents;
            // Pending output is written before reading, which may queue answers on top of it.
            if (!session.Closed && (events & POLLOUT) != 0)
                Flush(session);
            if (!session.Closed && (events & (POLLIN | POLLHUP | POLLERR)) != 0)
                ReadFrom(session);
        }
        // Checked after the I/O, so a login completed in this pass is not closed.
        now = std::chrono::steady_clock::now();
        for (const auto& session : FSessions) {
            if (!session->Closed && session->State != sssReady && now >= session->Deadline)
                Close(*session, "closed: no complete login within " +
                                    std::to_string(FSettings.HandshakeTimeout.count()) + " ms");
        }
        RemoveClosed();
    }
    {
        // Under the task lock, so no RunOnLoop caller can queue after the final RunTasks.
        std::lock_guard lock(FTaskLock);
        FLoopEnded = true;
    }
    // Requests queued before the end are still carried out, so no caller waits for ever.
    RunTasks();
    CloseAll();
}

void TSimServer::Accept()
{
    while (true) {
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        // The listener is non-blocking, so the loop takes every waiting connection and stops at
        // EAGAIN.
        const int handle = accept4(FListen, reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (handle < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // EAGAIN: all taken; EMFILE and the like: try again at the next wake-up.
            return;
        }
        const int one = 1;
        // Small packets leave at once instead of waiting to be merged by Nagle's algorithm.
        setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto session = std::make_unique<TSession>();
        session->Number = FNextNumber++;
        session->Socket = handle;
        session->Address = AddressText(reinterpret_cast<sockaddr*>(&peer), length);
        // The handshake clock starts at accept.
        session->Deadline = std::chrono::steady_clock::now() + FSettings.HandshakeTimeout;
        Line("client " + std::to_string(session->Number) + " connected from " + session->Address);
        FSessions.push_back(std::move(session));
    }
}

void TSimServer::ReadFrom(TSession& ASession)
{
    while (!ASession.Closed) {
        const std::size_t old = ASession.Input.size();
        // Grows Input by a chunk, receives into it, then shrinks it to what arrived; an error or
        // end of stream adds nothing.
        ASession.Input.resize(old + ReadChunk);
        const ssize_t received = recv(ASession.Socket, ASession.Input.data() + old, ReadChunk, 0);
        ASession.Input.resize(old + static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
        // Each chunk is processed at once, so pieces complete within it are handled before the
        // next recv.
        if (received > 0) {
            if (FSettings.StampLines)
                ASession.ReadAt = MonotonicNanoseconds();
            Process(ASession);
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // recv returning 0 means the peer ended the connection.
        Close(ASession,
              received == 0 ? "disconnected" : "closed: connection error: " + SystemError(errno));
    }
}

void TSimServer::Process(TSession& ASession)
{
    // Runs until ProcessOne needs more bytes or the session closes; the used prefix is then
    // erased, leaving only an unfinished piece with InputStart at 0.
    while (!ASession.Closed && ProcessOne(ASession)) {
    }
    if (ASession.InputStart > 0) {
        ASession.Input.erase(ASession.Input.begin(),
                             ASession.Input.begin() +
                                 static_cast<std::ptrdiff_t>(ASession.InputStart));
        ASession.InputStart = 0;
    }
}

// Handles at most one piece: the greeting, the key proof, a header or a payload. It returns true
// when it used a piece and more may follow, and false when it needs more bytes or closed the
// session.
bool TSimServer::ProcessOne(TSession& ASession)
{
    const std::size_t available = ASession.Input.size() - ASession.InputStart;
    const std::uint8_t* next = ASession.Input.data() + ASession.InputStart;
    // Takes the next 16-byte block and moves InputStart past it; the caller first checks that 16
    // bytes are available.
    auto block = [&] {
        TAESDataBlock result{};
        std::copy_n(next, result.size(), result.begin());
        ASession.InputStart += result.size();
        return result;
    };

    switch (ASession.State) {
    case sssGreeting: {
        if (available < FSettings.Greeting.size())
            return false;
        const bool match = std::equal(FSettings.Greeting.begin(), FSettings.Greeting.end(), next);
        // Consumed even on a mismatch; the session closes next anyway.
        ASession.InputStart += FSettings.Greeting.size();
        if (!match) {
            Close(ASession, "closed: wrong greeting");
            return false;
        }
        // A fresh session key is encrypted under the pre-shared key and sent; only a client
        // holding that key can recover it.
        ASession.SessionKey.Mutable() = FCrypt->GenerateSessionKey();
        TAESDataBlock keyBlock = ASession.SessionKey.Value();
        FCrypt->CryptBlock(cmEncrypt, keyBlock, FSettings.PreSharedKey);
        ASession.Output.insert(ASession.Output.end(), keyBlock.begin(), keyBlock.end());
        ASession.State = sssProof;
        Flush(ASession);
        return true;
    }
    case sssProof: {
        if (available < 16)
            return false;
        TAESDataBlock proof = block();
        FCrypt->CryptBlock(cmDecrypt, proof, ASession.SessionKey.Value());
        TAESDataBlock expected{};
        // The expected proof is the greeting padded with zero bytes to one block, encrypted by the
        // client under the session key.
        std::copy(FSettings.Greeting.begin(), FSettings.Greeting.end(), expected.begin());
        // CRYPTO_memcmp compares every byte instead of stopping at the first difference.
        if (CRYPTO_memcmp(proof.data(), expected.data(), proof.size()) != 0) {
            Close(ASession,
                  "closed: wrong greeting proof (the pre-shared key or the greeting differ)");
            return false;
        }
        ASession.State = sssLogin;
        return true;
    }
    case sssLogin:
    case sssReady:
        break;
    }

    if (!ASession.HaveHeader) {
        if (available < 16)
            return false;
        TAESDataBlock header = block();
        FCrypt->CryptBlock(cmDecrypt, header, ASession.SessionKey.Value());
        ASession.Header = BlockToHeader(header);
        if (ASession.Header.Magic != ClientPacketMagic) {
            Close(ASession, "closed: packet with a wrong magic (" +
                                std::to_string(static_cast<std::int32_t>(ASession.Header.Magic)) +
                                ")");
            return false;
        }
        // Checked on the header, before the payload is awaited, so an oversized claim closes the
        // session instead of being buffered.
        if (ASession.Header.Size > FSettings.MaxPayloadSize) {
            Close(ASession, "closed: packet of " + std::to_string(ASession.Header.Size) +
                                " bytes, more than the " +
                                std::to_string(FSettings.MaxPayloadSize) + " allowed");
            return false;
        }
        ASession.HaveHeader = true;
        return true;
    }
    // The payload fills whole 16-byte blocks, PayloadBlockCount of them for the declared size.
    const std::size_t payloadSize = PayloadBlockCount(ASession.Header.Size) * 16;
    if (available < payloadSize)
        return false;
    std::vector<std::uint8_t> payload(next, next + payloadSize);
    ASession.InputStart += payloadSize;
    // Cleared so the next call reads a fresh header.
    ASession.HaveHeader = false;
    FCrypt->CryptAndAlignBuffer(cmDecrypt, payload, ASession.SessionKey.Value());

    const std::string client = "client " + std::to_string(ASession.Number);
    try {
        const TSimClientRequest request = DecodeClientRequest(ASession.Header, payload);
        WipeMemory(payload.data(), payload.size());
        // Until login the only command accepted is cmdLogin; anything else, or --drop-logins,
        // closes the session.
        if (ASession.State == sssLogin) {
            if (request.Command != cmdLogin) {
                Close(ASession, "closed: the first command is " + std::to_string(request.Command) +
                                    ", not the login");
                return false;
            }
            if (FSettings.DropLogins) {
                Close(ASession, "closed: login dropped (--drop-logins)");
                return false;
            }
            ASession.ComputerName = request.ComputerName;
            ASession.UserName = request.UserName;
            ASession.State = sssReady;
            // Counted before the line, so a reader of the line finds the client counted.
            ++FLoggedIn;
            NotifyLoginChange();
            Line(client + " login computer=" + QuoteSimText(request.ComputerName) +
                 " user=" + QuoteSimText(request.UserName));
        } else {
            Line(client + " received " +
                 DescribeClientRequest(request, FSettings.ShowTagPasswords));
            StampLine(ASession, "read", request.Command, ASession.ReadAt);
            AnswerRequest(ASession, request);
        }
    } catch (const std::exception& e) {
        WipeMemory(payload.data(), payload.size());
        if (ASession.State == sssLogin) {
            Close(ASession, std::string("closed: bad login: ") + e.what());
            return false;
        }
        Line(client + " received a bad command: " + e.what());
    }
    return true;
}

void TSimServer::AnswerRequest(TSession& ASession, const TSimClientRequest& ARequest)
{
    // No answer without an account or while answering is switched off; the request is still
    // reported.
    if (!FAccount || !FAnswering)
        return;
    const std::string client = "client " + std::to_string(ASession.Number);
    TSimAnswer answer;
    try {
        answer = FAccount->Answer(ARequest);
    } catch (const std::exception& e) {
        // A text or file of the account too large for its command.
        Line(client + " cannot answer " + std::to_string(ARequest.Command) + " " +
             SimCommandName(ARequest.Command) + ": " + e.what());
        return;
    }
    if (answer.Packet)
        SendPacket(ASession, *answer.Packet);
    if (!answer.Note.empty())
        Line(client + " " + answer.Note);
}

void TSimServer::SendPacket(TSession& ASession, const TSimPacket& APacket)
{
    // Framed under this session's key and queued behind any output still pending.
    const auto wire = FrameSimPacket(*FCrypt, APacket, ASession.SessionKey.Value());
    ASession.Output.insert(ASession.Output.end(), wire.begin(), wire.end());
    // Cleared so that only this Flush, if it empties the queue, sets a moment for the stamp.
    ASession.WrittenAt = 0;
    Flush(ASession);
    // A client that lets more than MaxPendingOutput bytes pile up is closed instead of growing the
    // buffer without limit.
    if (!ASession.Closed &&
        ASession.Output.size() - ASession.OutputStart > FSettings.MaxPendingOutput)
        Close(ASession, "closed: it does not read what it is sent");
    const std::string name = SimCommandName(APacket.Header.Command);
    if (!ASession.Closed)
        Line("client " + std::to_string(ASession.Number) + " sent " +
             std::to_string(APacket.Header.Command) + (name.empty() ? "" : " ") + name +
             " size=" + std::to_string(APacket.Header.Size));
    // Not written out in full yet (a client slow to read): no moment to tell.
    if (!ASession.Closed && ASession.WrittenAt != 0)
        StampLine(ASession, "wrote", APacket.Header.Command, ASession.WrittenAt);
}

// Sends until the queue is empty or the socket would block. A connection error closes the session.
// An empty queue leaves WrittenAt at 0 unless StampLines timed a send.
void TSimServer::Flush(TSession& ASession)
{
    std::int64_t sendingAt = 0;
    while (!ASession.Closed && ASession.OutputStart < ASession.Output.size()) {
        // Taken before the call: the peer may run as soon as the bytes are in, before this
        // thread is back from send().
        if (FSettings.StampLines)
            sendingAt = MonotonicNanoseconds();
        const ssize_t sent = send(ASession.Socket, ASession.Output.data() + ASession.OutputStart,
                                  ASession.Output.size() - ASession.OutputStart, MSG_NOSIGNAL);
        if (sent > 0) {
            ASession.OutputStart += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        Close(ASession, "closed: connection error: " + SystemError(errno));
        return;
    }
    ASession.Output.clear();
    ASession.OutputStart = 0;
    ASession.WrittenAt = sendingAt;
}

void TSimServer::Close(TSession& ASession, const std::string& AReason)
{
    // A second Close does nothing, so FLoggedIn and the line are counted once per session.
    if (ASession.Closed)
        return;
    ASession.Closed = true;
    CloseHandle(ASession.Socket);
    // Only sessions counted at login are uncounted, keeping FLoggedIn equal to the ready sessions
    // still open.
    if (ASession.State == sssReady) {
        --FLoggedIn;
        NotifyLoginChange();
    }
    Line("client " + std::to_string(ASession.Number) + " " + AReason);
}

// Only at the end of a loop pass: tasks and handlers of the pass may still hold a session.
void TSimServer::RemoveClosed()
{
    std::erase_if(FSessions, [](const auto& ASession) { return ASession->Closed; });
}

// Used only on the loop thread or after it has ended; clearing is safe here because no pass holds
// a session.
void TSimServer::CloseAll()
{
    for (const auto& session : FSessions)
        Close(*session, "closed: the simulator stops");
    FSessions.clear();
}

void TSimServer::NotifyLoginChange()
{
    const char changed = 1;
    // A full pipe already tells the reader that something changed.
    [[maybe_unused]] const auto written = write(FLoginChangeWrite, &changed, 1);
}

void TSimServer::Line(const std::string& AText)
{
    // Runs on the thread that calls Line, which for every caller here is the loop thread.
    if (FOnLine)
        FOnLine(AText);
}

// "stamp client 1 wrote 1011 at 5843129004417": the send() that put the command's last byte into
// the socket was called (or the read that completed the command returned) at that many
// nanoseconds of CLOCK_MONOTONIC.
void TSimServer::StampLine(const TSession& ASession, const char* AWhat, std::uint32_t ACommand,
                           std::int64_t AAt)
{
    // With StampLines off nothing is printed, and the times are not taken either.
    if (!FSettings.StampLines)
        return;
    Line("stamp client " + std::to_string(ASession.Number) + " " + AWhat + " " +
         std::to_string(ACommand) + " at " + std::to_string(AAt));
}

#pragma once

// The send, command consumer and keep-alive threads of the server link. The server interface
// creates them suspended, assigns their events, starts them and stops them.

#include "link/KarvexClientTypes.h"
#include "link/KarvexIPCrypt.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

class TKarvexClientCommandQueue;
class TTcpClient;

// Writes queued commands, each as one encrypted header block followed by its encrypted payload,
// while the session is marked connected.
//
// Hand-over with the receive thread: the session key is stored only while Connected is false
// and before Connected turns true (release/acquire), so a command never goes out under a half
// written key. Connected is cleared under the connection write lock, which this thread holds
// from its test of Connected through one whole command write, so after SetConnected(false)
// returns no byte of a command reaches the connection until it is set again.
class TKarvexClientSendThread : public TThread
{
public:
    // While disconnected the thread waits this long at most; marking it connected ends the wait
    // at once, so the first request of a session leaves as soon as the login is written.
    static constexpr std::chrono::milliseconds DisconnectedPause{100};
    // After a pop that found nothing; with the thread's waiting pop this happens only on a stop.
    static constexpr std::chrono::milliseconds EmptyQueuePause{25};
    static constexpr std::chrono::milliseconds FailurePause{100};

    // Created suspended; ATCPClient and ACommandQueue are shared and must outlive the thread.
    // ADisconnectedPause bounds each wait while disconnected.
    TKarvexClientSendThread(TTcpClient& ATCPClient, TKarvexClientCommandQueue& ACommandQueue,
                            std::chrono::milliseconds ADisconnectedPause = DisconnectedPause);
    ~TKarvexClientSendThread() override;

    bool Connected() const { return FConnected.load(std::memory_order_acquire); }
    // Setting false waits for a command write in progress (it takes the connection write lock);
    // setting true wakes the thread at once.
    void SetConnected(bool AValue);
    TAESDataBlock SessionKey() const;
    // Only while Connected() is false.
    void SetSessionKey(const TAESDataBlock& AKey);
    std::mutex& ConnectionWriteLock() { return FConnectionWriteLock; }

protected:
    void Execute() override;
    // Ends the wait for a command: the thread waits for work or its stop, nothing else.
    void Terminating() override;
    // Pads and encrypts a payload in place; tests override it to fail in a way that is not a
    // transport error.
    virtual void EncryptPayload(std::vector<std::uint8_t>& AData, const TAESDataBlock& AKey);

private:
    void WriteCommand(TKarvexClientCommand& ACommand);

    TKarvexIPCrypt FKarvexIPCrypt;
    std::atomic<bool> FConnected{false};
    TTcpClient& FTCPClient;
    TKarvexClientCommandQueue& FCommandQueue;
    const std::chrono::milliseconds FDisconnectedPause;
    TAESSecretKey FSessionKey;
    std::mutex FConnectionWriteLock;
    // A command popped just before a loss was reported; sent first once connected again.
    std::unique_ptr<TKarvexClientCommand> FHeldCommand;
};

// Hands each received command, in arrival order and one at a time, to OnCommandReceived.
class TKarvexClientCommandConsumerThread : public TThread
{
public:
    static constexpr std::chrono::milliseconds IdlePause{25};

    // Created suspended; ACommandQueue must outlive the thread.
    explicit TKarvexClientCommandConsumerThread(TKarvexClientCommandQueue& ACommandQueue);
    ~TKarvexClientCommandConsumerThread() override;

    // Assign before Start(). While unassigned nothing is taken from the queue.
    TCommandReceivedEvent OnCommandReceived;

protected:
    void Execute() override;
    // Ends the wait for a command: the thread waits for work or its stop, nothing else.
    void Terminating() override;

private:
    TKarvexClientCommandQueue& FCommandQueue;
};

// Raises OnKeepAlive whenever more than 30 whole seconds have passed on the wall clock since the
// last time (or since the start), at a priority one step below normal.
//
// Between checks the thread sleeps until the next one can be due: until the distance to the
// last tick reaches the next whole second that is more than the interval. A clock that is set
// (by hand, by a time service, or a change of the local offset) wakes it at once, so a jump of
// more than the interval still raises a keep-alive straight away and restarts the count.
class TKarvexClientKeepAliveThread : public TThread
{
public:
    static constexpr std::int64_t DefaultKeepAliveAfterSeconds = 30;
    // The pause after a turn whose check failed.
    static constexpr std::chrono::milliseconds Turn{10};
    // One step of niceness below a normal thread.
    static constexpr int LowerPriorityNice = 1;

    // Created suspended. AClock defaults to the process clock; AKeepAliveAfterSeconds is the
    // number of whole seconds that must be exceeded.
    explicit TKarvexClientKeepAliveThread(
        std::shared_ptr<const TClock> AClock = nullptr,
        std::int64_t AKeepAliveAfterSeconds = DefaultKeepAliveAfterSeconds);
    ~TKarvexClientKeepAliveThread() override;

    // Assign before Start().
    TKarvexNotifyEvent OnKeepAlive;

    // Checks made so far; a check counts once its keep-alive, if due, has been raised.
    std::uint64_t Turns() const { return FTurns.load(std::memory_order_acquire); }

    // How long, in real time, until the check after one at ANow with the last tick at
    // ALastTick can be due: the distance between the two must reach (AKeepAliveAfterSeconds + 1)
    // whole seconds. A clock that runs on steadily gets there after this long; one that is set
    // wakes the thread before.
    static std::chrono::milliseconds UntilNextCheck(TDateTime ANow, TDateTime ALastTick,
                                                    std::int64_t AKeepAliveAfterSeconds);

protected:
    void Execute() override;

private:
    std::shared_ptr<const TClock> FClock;
    std::int64_t FKeepAliveAfterSeconds;
    std::atomic<std::uint64_t> FTurns{0};
};

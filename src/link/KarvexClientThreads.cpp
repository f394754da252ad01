#include "link/KarvexClientThreads.h"

#include "link/KarvexCommandQueue.h"
#include "log/KarvexLog.h"
#include "platform/TcpClient.h"
#include "platform/TextConv.h"

#include <algorithm>

namespace {

// The message of a failure that carries none: something not derived from std::exception.
const std::u16string UnknownException = u"unknown exception";

std::u16string Message(const std::exception& AError)
{
    return Utf8ToUtf16(AError.what());
}

} // namespace

TKarvexClientSendThread::TKarvexClientSendThread(TTcpClient& ATCPClient,
                                                 TKarvexClientCommandQueue& ACommandQueue,
                                                 std::chrono::milliseconds ADisconnectedPause)
    : FTCPClient(ATCPClient), FCommandQueue(ACommandQueue), FDisconnectedPause(ADisconnectedPause)
{
}

TKarvexClientSendThread::~TKarvexClientSendThread()
{
    Terminate();
    WaitFor();
}

void TKarvexClientSendThread::SetConnected(bool AValue)
{
    if (AValue) {
        FConnected.store(true, std::memory_order_release);
        Wake();
        return;
    }
    std::lock_guard lock(FConnectionWriteLock);
    FConnected.store(false, std::memory_order_release);
}

TAESDataBlock TKarvexClientSendThread::SessionKey() const
{
    return FSessionKey.Value();
}

void TKarvexClientSendThread::SetSessionKey(const TAESDataBlock& AKey)
{
    FSessionKey.Assign(AKey);
}

void TKarvexClientSendThread::Terminating()
{
    FCommandQueue.InterruptPops();
}

void TKarvexClientSendThread::EncryptPayload(std::vector<std::uint8_t>& AData,
                                             const TAESDataBlock& AKey)
{
    FKarvexIPCrypt.CryptAndAlignBuffer(cmEncrypt, AData, AKey);
}

void TKarvexClientSendThread::WriteCommand(TKarvexClientCommand& ACommand)
{
    // The payload is encrypted before anything is written: a failure there must not leave a
    // lone header on the wire, which would put the server's reading out of step. The command
    // keeps its plain payload, so a write that fails can be made again in the next session.
    // Room for the padding first: the copy of the plain payload never moves, and the cipher
    // overwrites it in place.
    std::vector<std::uint8_t> payload;
    payload.reserve(PayloadBlockCount(ACommand.Data().size()) * 16);
    payload.assign(ACommand.Data().begin(), ACommand.Data().end());
    EncryptPayload(payload, FSessionKey.Value());
    TAESDataBlock header = HeaderToBlock(ACommand.CommandHeader());
    FKarvexIPCrypt.EncryptAndWriteDataBlock(FTCPClient, header, FSessionKey.Value());
    if (!payload.empty())
        WriteFlushed(FTCPClient, payload);
}

void TKarvexClientSendThread::Execute()
{
    while (!Terminated()) {
        try {
            if (!Connected()) {
                // The session ended: its key leaves the cipher.
                FKarvexIPCrypt.ReleaseKeys();
                Sleep(FDisconnectedPause);
                continue;
            }
            std::unique_ptr<TKarvexClientCommand> command =
                FHeldCommand ? std::move(FHeldCommand) : FCommandQueue.PopWhenAvailable();
            if (!command) {
                Sleep(EmptyQueuePause);
                continue;
            }
            std::lock_guard lock(FConnectionWriteLock);
            if (!Connected()) {
                // The loss was reported while we waited on the queue. The command was never
                // written, so it is held back and goes out first in the next session, like every
                // command queued while the session is down; dropping it would lose a request
                // that may have been queued after the loss.
                FHeldCommand = std::move(command);
                continue;
            }
            try {
                // The command wipes its payload, which may hold a password, as it goes.
                WriteCommand(*command);
            } catch (const ETcpError& error) {
                // The connection went while we wrote. The server cannot have read this command
                // whole from it, so it goes out first in the next session, sent once in full.
                // A command the socket took whole just before the peer vanished is the only one
                // that can be lost unseen. "Not connected" only means that the receive thread
                // saw the close first and is about to report the loss: not worth a line.
                if (dynamic_cast<const ETcpNotConnected*>(&error) == nullptr)
                    LogError(2,
                             u"TKarvexClientSendThread.Execute --> Exception writing TCP data: " +
                                 Message(error));
                FHeldCommand = std::move(command);
                FConnected.store(false, std::memory_order_release);
                FTCPClient.Disconnect();
                // The receive thread's reads wait outside the input lock, so this cannot
                // cut into one; its next connection starts with empty input anyway.
                FTCPClient.ClearInput();
            } catch (const std::exception& error) {
                // Not a transport error: the session stays up and the command goes.
                LogError(2, u"TKarvexClientSendThread.Execute --> Exception writing TCP data: " +
                                Message(error));
            } catch (...) {
                // Not a transport error: the session stays up.
                LogError(2, u"TKarvexClientSendThread.Execute --> Exception writing TCP data: " +
                                UnknownException);
            }
        } catch (const std::exception& error) {
            LogError(2, u"TKarvexClientSendThread.Execute --> Exception: " + Message(error));
            Sleep(FailurePause);
        } catch (...) {
            LogError(2, u"TKarvexClientSendThread.Execute --> Exception: " + UnknownException);
            Sleep(FailurePause);
        }
    }
}

TKarvexClientCommandConsumerThread::TKarvexClientCommandConsumerThread(
    TKarvexClientCommandQueue& ACommandQueue)
    : FCommandQueue(ACommandQueue)
{
}

TKarvexClientCommandConsumerThread::~TKarvexClientCommandConsumerThread()
{
    Terminate();
    WaitFor();
}

void TKarvexClientCommandConsumerThread::Terminating()
{
    FCommandQueue.InterruptPops();
}

void TKarvexClientCommandConsumerThread::Execute()
{
    while (!Terminated()) {
        if (!OnCommandReceived) {
            Sleep(IdlePause);
            continue;
        }
        try {
            const auto command = FCommandQueue.PopWhenAvailable();
            if (!command) {
                Sleep(IdlePause);
                continue;
            }
            // The command is freed on leaving this block, also when the handler raises.
            OnCommandReceived(command->CommandHeader(), command->Data());
        } catch (const std::exception& error) {
            LogError(2, u"TKarvexClientCommandConsumerThread.Execute --> Exception: " +
                            Message(error));
        } catch (...) {
            LogError(2, u"TKarvexClientCommandConsumerThread.Execute --> Exception: " +
                            UnknownException);
        }
    }
}

TKarvexClientKeepAliveThread::TKarvexClientKeepAliveThread(std::shared_ptr<const TClock> AClock,
                                                           std::int64_t AKeepAliveAfterSeconds)
    : FClock(AClock ? std::move(AClock) : TClock::Instance()),
      FKeepAliveAfterSeconds(AKeepAliveAfterSeconds)
{
    SetPriority(LowerPriorityNice);
}

TKarvexClientKeepAliveThread::~TKarvexClientKeepAliveThread()
{
    Terminate();
    WaitFor();
}

std::chrono::milliseconds
TKarvexClientKeepAliveThread::UntilNextCheck(TDateTime ANow, TDateTime ALastTick,
                                             std::int64_t AKeepAliveAfterSeconds)
{
    const std::int64_t due = (AKeepAliveAfterSeconds + 1) * 1000;
    const std::int64_t distance = MilliSecondsBetween(ANow, ALastTick);
    // Behind the last tick (a clock set back by less than the interval) the distance first
    // shrinks as the clock runs on, then grows again.
    const std::int64_t wait = ANow >= ALastTick ? due - distance : due + distance;
    return std::chrono::milliseconds(std::max<std::int64_t>(wait, 1));
}

void TKarvexClientKeepAliveThread::Execute()
{
    // A set clock ends the sleep, whatever it was waiting for.
    const auto watch = FClock->WatchSets([this] { Wake(); });
    TDateTime lastTick = FClock->Now();
    while (!Terminated()) {
        std::chrono::milliseconds pause = Turn;
        try {
            const TDateTime now = FClock->Now();
            // Whole seconds either way: a clock set back by more than the interval also
            // raises a keep-alive and restarts the count.
            if (SecondsBetween(now, lastTick) > FKeepAliveAfterSeconds) {
                lastTick = now;
                if (OnKeepAlive)
                    OnKeepAlive();
            }
            // Read again: the handler may have waited on a full queue.
            pause = UntilNextCheck(FClock->Now(), lastTick, FKeepAliveAfterSeconds);
        } catch (const std::exception& error) {
            LogError(2, u"TKarvexClientKeepAliveThread.Execute --> Exception: " + Message(error));
        } catch (...) {
            LogError(2, u"TKarvexClientKeepAliveThread.Execute --> Exception: " + UnknownException);
        }
        FTurns.fetch_add(1, std::memory_order_acq_rel);
        Sleep(pause);
    }
}

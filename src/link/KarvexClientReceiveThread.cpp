#include "link/KarvexClientReceiveThread.h"

#include "link/KarvexCommandQueue.h"
#include "link/KarvexWireCodec.h"
#include "log/KarvexLog.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <random>
#include <string>

namespace {

constexpr int ReceiveQueuePushAttempts = 5;

std::u16string Number(std::int64_t AValue)
{
    return Utf8ToUtf16(std::to_string(AValue));
}

} // namespace

TKarvexClientReceiveThread::TKarvexClientReceiveThread(
    TTcpClient& ATCPClient, TKarvexClientCommandQueue& ACommandQueue, const TAESDataBlock& AKey,
    const std::u16string& AUserName, const std::u16string& AComputerName,
    const TKarvexGreeting& AGreeting, const TKarvexReceiveTimings& ATimings,
    const TKarvexReconnectSettings& AReconnect)
    : FCommandQueue(ACommandQueue), FTCPClient(ATCPClient), FAESKey(AKey),
      FComputerName(AComputerName), FUserName(AUserName), FGreeting(AGreeting), FTimings(ATimings),
      FBackoffSettings(AReconnect.Backoff),
      FClock(AReconnect.Clock ? AReconnect.Clock : TKarvexLinkClock::Steady()),
      FBackoff(AReconnect.Backoff,
               AReconnect.Random
                   ? AReconnect.Random
                   : SeededKarvexRandom(AReconnect.Seed.value_or(std::random_device{}())))
{
}

TKarvexClientReceiveThread::~TKarvexClientReceiveThread()
{
    Terminate();
    WaitFor();
}

void TKarvexClientReceiveThread::Terminating()
{
    FTCPClient.InterruptWait();
}

void TKarvexClientReceiveThread::Execute()
{
    TAESSecretKey sessionKey;
    while (!Terminated()) {
        try {
            if (!FTCPClient.Connected()) {
                // No session: its key leaves the cipher.
                FKarvexIPCrypt.ReleaseKeys();
                if (FOnceConnected && !FInConnectState) {
                    // Set first: a failing handler must not raise the loss a second time.
                    FInConnectState = true;
                    SessionEnded();
                    if (OnConnectionLost)
                        OnConnectionLost();
                }
                FInConnectState = true;
                if (!WaitBeforeAttempt())
                    continue;
                FAttemptConnected = false;
                // A stop sets the terminate flag before it disconnects the client, so an attempt
                // that starts after that disconnect ends at once.
                FTCPClient.Connect([this] { return Terminated(); });
                FAttemptConnected = true;
            }
            if (FTCPClient.Connected()) {
                if (FInConnectState) {
                    HandshakeAndLogin(sessionKey);
                } else {
                    if (FStreakCause != TKarvexReconnectCause::None &&
                        FClock->Now() - FLoginAt >= FBackoffSettings.StableSession)
                        SessionLived();
                    ReadPacket(sessionKey);
                }
            }
        } catch (...) {
            HandleFailure();
        }
    }
}

void TKarvexClientReceiveThread::HandleFailure()
{
    Sleep(FTimings.FailurePause);
    std::string message = "unknown exception";
    try {
        throw;
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
    }
    // Whatever ended a connection attempt before its login, the next one waits.
    if (FInConnectState && !Terminated())
        AttemptFailed(message);
    try {
        throw;
    } catch (const ETcpClosedByPeer&) {
        // The next pass finds the client not connected.
    } catch (const ETcpNotConnected&) {
        // Closed on this side (by the send thread, or after a bad header) during a read.
    } catch (const EHeaderReadTimeout&) {
        // An idle connection: poll it again.
    } catch (const ETcpConnectTimeout&) {
    } catch (const ETcpSocketError&) {
        DropConnection();
    } catch (const ETcpReadTimeout&) {
        // In the handshake or inside a packet: the stream cannot be trusted any more.
        DropConnection();
    } catch (const std::exception& error) {
        LogError(2,
                 u"TKarvexClientReceiveThread.Execute --> Exception: " + Utf8ToUtf16(error.what()));
    } catch (...) {
        LogError(2, u"TKarvexClientReceiveThread.Execute --> Exception: unknown exception");
    }
}

bool TKarvexClientReceiveThread::QuietReconnects() const
{
    const TKarvexReconnectCause cause = FStreakCause.load();
    return cause == TKarvexReconnectCause::EndedBeforeLogin ||
           cause == TKarvexReconnectCause::ClosedAfterLogin;
}

void TKarvexClientReceiveThread::AttemptFailed(const std::string& AMessage)
{
    BackOff(FAttemptConnected ? TKarvexReconnectCause::EndedBeforeLogin
                              : TKarvexReconnectCause::Unreachable,
            AMessage);
}

void TKarvexClientReceiveThread::SessionEnded()
{
    const auto lived =
        std::chrono::duration_cast<std::chrono::milliseconds>(FClock->Now() - FLoginAt);
    TKarvexSessionEnd end;
    end.Connected = true;
    end.LoggedIn = true;
    end.Answered = FAnswered;
    end.DroppedForProtocolError = FDroppedForProtocolError;
    end.Lived = lived;
    end.PreviousShort = FPreviousShort;
    FPreviousShort = lived < FBackoffSettings.StableSession;
    const TKarvexReconnectDecision decision = ClassifySessionEnd(end, FBackoffSettings);
    if (decision.BackOff) {
        BackOff(decision.Cause, {});
        return;
    }
    // The server took this session: the loss is logged as such, and the next attempt comes at
    // a random moment of the spread window, so that a fleet whose server went away does not
    // come back all at once.
    if (lived >= FBackoffSettings.StableSession)
        SessionLived();
    FStreakCause = TKarvexReconnectCause::None;
    FDelay = FBackoff.SpreadDelay();
    FDelayFrom = FClock->Now();
}

void TKarvexClientReceiveThread::BackOff(TKarvexReconnectCause ACause, const std::string& AMessage)
{
    FDelay = FBackoff.NextDelay();
    FDelayFrom = FClock->Now();
    if (ACause == TKarvexReconnectCause::None || ACause == FStreakCause)
        return;
    // One line per streak (and per change of cause), not one per attempt.
    FStreakCause = ACause;
    FStreakMessage = AMessage;
    FStreakLinePending = true;
}

void TKarvexClientReceiveThread::WriteStreakLine()
{
    if (!FStreakLinePending)
        return;
    FStreakLinePending = false;
    const std::u16string detail =
        FStreakMessage.empty() ? u"" : u" (" + Utf8ToUtf16(FStreakMessage) + u")";
    const std::u16string retry =
        u", trying again at growing intervals of up to " +
        Number(std::chrono::duration_cast<std::chrono::seconds>(FBackoffSettings.Longest).count()) +
        u" s.";
    const std::u16string checkKey =
        u" Check the pre-shared key and the greeting in the machine file.";
    std::u16string text = u"Connection to BusinessServer " + FTCPClient.Host();
    switch (FStreakCause.load()) {
    case TKarvexReconnectCause::Unreachable:
        text += u" cannot be made" + detail + retry +
                u" Check the server address and that the BusinessServer is running.";
        break;
    case TKarvexReconnectCause::EndedBeforeLogin:
        text += u" ends before the login" + detail + retry + checkKey;
        break;
    case TKarvexReconnectCause::ClosedAfterLogin:
        text += u" is closed by the server right after the login" + retry + checkKey;
        break;
    case TKarvexReconnectCause::ClosedSoonAgain:
        text +=
            u" is closed again within " +
            Number(std::chrono::duration_cast<std::chrono::seconds>(FBackoffSettings.StableSession)
                       .count()) +
            u" s of the login" + retry;
        break;
    case TKarvexReconnectCause::None:
        return;
    }
    LogMessage(text);
}

void TKarvexClientReceiveThread::WriteOwedLoginLine()
{
    if (!FLoginUnreported)
        return;
    // The handlers left this login's line out while the streak ran; now it holds.
    LogMessage(
        u"Connection to BusinessServer " + FTCPClient.Host() +
        (FUnreportedLoginFirst ? u" is successfully established." : u" is successfully restored."));
    FLoginUnreported = false;
}

void TKarvexClientReceiveThread::SessionAnswered()
{
    FAnswered = true;
    // The server took the key and the greeting: a streak that doubted them is over. The count
    // of failures stays until a session lives, so a server that answers and then keeps closing
    // at once meets growing waits all the same (two short sessions in a row).
    if (QuietReconnects()) {
        FStreakCause = TKarvexReconnectCause::None;
        FStreakLinePending = false;
    }
    WriteOwedLoginLine();
}

void TKarvexClientReceiveThread::SessionLived()
{
    WriteOwedLoginLine();
    FStreakCause = TKarvexReconnectCause::None;
    FStreakLinePending = false;
    FBackoff.Reset();
    FDelay.reset();
}

bool TKarvexClientReceiveThread::WaitBeforeAttempt()
{
    WriteStreakLine();
    if (!FDelay)
        return true;
    const auto deadline = FDelayFrom + *FDelay;
    FDelay.reset();
    return FClock->WaitUntil(deadline,
                             [this](std::chrono::milliseconds AWait) { return Sleep(AWait); });
}

void TKarvexClientReceiveThread::DropConnection()
{
    FTCPClient.Disconnect();
    FTCPClient.ClearInput();
}

void TKarvexClientReceiveThread::HandshakeAndLogin(TAESSecretKey& ASessionKey)
{
    FTCPClient.SetReadTimeout(FTimings.HandshakeReadTimeout);
    WriteFlushed(FTCPClient, FGreeting);
    FKarvexIPCrypt.ReadAndDecryptDataBlock(FTCPClient, ASessionKey.Mutable(), FAESKey.Value());

    TAESDataBlock proof{};
    std::copy(FGreeting.begin(), FGreeting.end(), proof.begin());
    FKarvexIPCrypt.EncryptAndWriteDataBlock(FTCPClient, proof, ASessionKey.Value());

    const TKarvexClientCommand login = EncodeLogin(FComputerName, FUserName);
    TAESDataBlock header = HeaderToBlock(login.CommandHeader());
    FKarvexIPCrypt.EncryptAndWriteDataBlock(FTCPClient, header, ASessionKey.Value());
    std::vector<std::uint8_t> payload = login.Data();
    FKarvexIPCrypt.CryptAndAlignBuffer(cmEncrypt, payload, ASessionKey.Value());
    WriteFlushed(FTCPClient, payload);

    if (OnKeyNegotiated)
        OnKeyNegotiated(ASessionKey.Value());
    // No answer to the login is awaited: from here on the session is up.
    FInConnectState = false;
    FLoginAt = FClock->Now();
    FDroppedForProtocolError = false;
    FAnswered = false;
    FLoginUnreported = QuietReconnects();
    FUnreportedLoginFirst = !FOnceConnected;
    if (!FOnceConnected) {
        FOnceConnected = true;
        if (OnConnectionEstablished)
            OnConnectionEstablished();
    } else if (OnConnectionRestored) {
        OnConnectionRestored();
    }
}

void TKarvexClientReceiveThread::ReadPacket(const TAESSecretKey& ASessionKey)
{
    FTCPClient.SetReadTimeout(FTimings.IdleReadTimeout);
    FTCPClient.CheckForDisconnect();
    // An idle session sleeps here until the server sends, closes or fails, or the thread is
    // stopped; nothing is raised when the wait ends quietly. During a back-off streak the pass
    // ends after the idle read time-out, so that a session that lives ends the streak in time.
    const bool streak = FStreakCause != TKarvexReconnectCause::None;
    if (!FTCPClient.WaitForInput(streak ? FTimings.IdleReadTimeout : TTcpClient::NoTimeLimit))
        return;
    TAESDataBlock block;
    try {
        FKarvexIPCrypt.ReadAndDecryptDataBlock(FTCPClient, block, ASessionKey.Value());
    } catch (const ETcpReadTimeout&) {
        // Whatever part of the header did arrive stays buffered for the next pass.
        throw EHeaderReadTimeout();
    }
    const TKarvexClientPacketHeader header = BlockToHeader(block);

    if (header.Magic != ClientPacketMagic) {
        LogError(2, u"TKarvexClientReceiveThread.Execute --> Invalid magic. (" +
                        Number(static_cast<std::int32_t>(header.Magic)) + u") Closing connection");
        FDroppedForProtocolError = true;
        DropConnection();
        return;
    }
    const auto size = static_cast<std::int32_t>(header.Size);
    if (size > MaxReceivedPayloadSize) {
        LogError(2, u"TKarvexClientReceiveThread.Execute --> Invalid size. (" + Number(size) +
                        u") Closing connection");
        FDroppedForProtocolError = true;
        DropConnection();
        return;
    }
    if (!FAnswered)
        SessionAnswered();

    std::vector<std::uint8_t> payload;
    if (size > 0) {
        FTCPClient.SetReadTimeout(FTimings.PayloadReadTimeout);
        // All n blocks in one read, then each decrypted on its own: the same bytes as reading
        // them one by one, and each wait for more of them is still bounded by the time-out.
        payload.resize(PayloadBlockCount(static_cast<std::size_t>(size)) * 16);
        FTCPClient.ReadExact(payload);
        FKarvexIPCrypt.CryptAndAlignBuffer(cmDecrypt, payload, ASessionKey.Value());
    }
    QueueCommand(header, std::move(payload));
}

void TKarvexClientReceiveThread::QueueCommand(const TKarvexClientPacketHeader& AHeader,
                                              std::vector<std::uint8_t>&& AData)
{
    auto command = std::make_unique<TKarvexClientCommand>();
    command->SetCommandHeader(AHeader);
    command->SetData(std::move(AData));
    for (int attempt = 0; attempt < ReceiveQueuePushAttempts; ++attempt)
        if (FCommandQueue.Push(command))
            return;
    LogError(7,
             u"TSpoolerInterface --> System load is too high! The receive queue is full. CMD: (" +
                 Number(static_cast<std::int32_t>(AHeader.Command)) + u")");
}

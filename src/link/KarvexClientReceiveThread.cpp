#include "link/KarvexClientReceiveThread.h"

#include "link/KarvexCommandQueue.h"
#include "log/KarvexLog.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <string>

namespace {

constexpr std::uint32_t cmdLogin = 1;
constexpr int ReceiveQueuePushAttempts = 5;

std::u16string Number(std::int64_t AValue)
{
    return Utf8ToUtf16(std::to_string(AValue));
}

int Milliseconds(std::chrono::milliseconds ADuration)
{
    return static_cast<int>(ADuration.count());
}

} // namespace

std::unique_ptr<TKarvexClientCommand> MakeLoginCommand(const std::u16string& AComputerName,
                                                       const std::u16string& AUserName)
{
    const auto computerBytes = static_cast<std::int32_t>(AComputerName.size() * 2);
    const auto userBytes = static_cast<std::int32_t>(AUserName.size() * 2);
    const std::uint32_t headerSize = 12;
    std::vector<std::uint8_t> payload(headerSize + static_cast<std::size_t>(computerBytes) +
                                      static_cast<std::size_t>(userBytes));
    WritePayloadInteger(payload, 0, 1);
    WritePayloadInteger(payload, 4, computerBytes);
    WritePayloadInteger(payload, 8, userBytes);
    WritePayloadText(payload, headerSize, AComputerName);
    WritePayloadText(payload, headerSize + computerBytes, AUserName);

    auto command = std::make_unique<TKarvexClientCommand>();
    command->SetCommandHeader(
        {ClientPacketMagic, cmdLogin, static_cast<std::uint32_t>(payload.size()), headerSize});
    command->SetData(std::move(payload));
    return command;
}

TKarvexClientReceiveThread::TKarvexClientReceiveThread(
    TTcpClient& ATCPClient, TKarvexClientCommandQueue& ACommandQueue, const TAESDataBlock& AKey,
    const std::u16string& AUserName, const std::u16string& AComputerName,
    const TKarvexGreeting& AGreeting, const TKarvexReceiveTimings& ATimings)
    : FCommandQueue(ACommandQueue), FTCPClient(ATCPClient), FAESKey(AKey),
      FComputerName(AComputerName), FUserName(AUserName), FGreeting(AGreeting), FTimings(ATimings)
{
}

TKarvexClientReceiveThread::~TKarvexClientReceiveThread()
{
    Terminate();
    WaitFor();
    OPENSSL_cleanse(FAESKey.data(), FAESKey.size());
}

void TKarvexClientReceiveThread::Execute()
{
    TAESDataBlock sessionKey{};
    while (!Terminated()) {
        try {
            if (!FTCPClient.Connected()) {
                if (FOnceConnected && !FInConnectState) {
                    // Set first: a failing handler must not raise the loss a second time.
                    FInConnectState = true;
                    if (OnConnectionLost)
                        OnConnectionLost();
                }
                FInConnectState = true;
                FTCPClient.Connect();
            }
            if (FTCPClient.Connected()) {
                if (FInConnectState)
                    HandshakeAndLogin(sessionKey);
                else
                    ReadPacket(sessionKey);
            }
        } catch (...) {
            HandleFailure();
        }
    }
    OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
}

void TKarvexClientReceiveThread::HandleFailure()
{
    Sleep(FTimings.FailurePause);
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

void TKarvexClientReceiveThread::DropConnection()
{
    FTCPClient.Disconnect();
    FTCPClient.ClearInput();
}

void TKarvexClientReceiveThread::HandshakeAndLogin(TAESDataBlock& ASessionKey)
{
    FTCPClient.SetReadTimeout(Milliseconds(FTimings.HandshakeReadTimeout));
    WriteFlushed(FTCPClient, FGreeting);
    FKarvexIPCrypt.ReadAndDecryptDataBlock(FTCPClient, ASessionKey, FAESKey);

    TAESDataBlock proof{};
    std::copy(FGreeting.begin(), FGreeting.end(), proof.begin());
    FKarvexIPCrypt.EncryptAndWriteDataBlock(FTCPClient, proof, ASessionKey);

    const auto login = MakeLoginCommand(FComputerName, FUserName);
    TAESDataBlock header = HeaderToBlock(login->CommandHeader());
    FKarvexIPCrypt.EncryptAndWriteDataBlock(FTCPClient, header, ASessionKey);
    FKarvexIPCrypt.CryptAndAlignBuffer(cmEncrypt, login->Data(), ASessionKey);
    WriteFlushed(FTCPClient, login->Data());

    if (OnKeyNegotiated)
        OnKeyNegotiated(ASessionKey);
    // No answer to the login is awaited: from here on the session is up.
    FInConnectState = false;
    if (!FOnceConnected) {
        FOnceConnected = true;
        if (OnConnectionEstablished)
            OnConnectionEstablished();
    } else if (OnConnectionRestored) {
        OnConnectionRestored();
    }
}

void TKarvexClientReceiveThread::ReadPacket(const TAESDataBlock& ASessionKey)
{
    FTCPClient.SetReadTimeout(Milliseconds(FTimings.IdleReadTimeout));
    FTCPClient.CheckForDisconnect();
    TAESDataBlock block;
    try {
        FKarvexIPCrypt.ReadAndDecryptDataBlock(FTCPClient, block, ASessionKey);
    } catch (const ETcpReadTimeout&) {
        // Whatever part of the header did arrive stays buffered for the next pass.
        throw EHeaderReadTimeout();
    }
    const TKarvexClientPacketHeader header = BlockToHeader(block);

    if (header.Magic != ClientPacketMagic) {
        LogError(2, u"TKarvexClientReceiveThread.Execute --> Invalid magic. (" +
                        Number(static_cast<std::int32_t>(header.Magic)) + u") Closing connection");
        DropConnection();
        return;
    }
    const auto size = static_cast<std::int32_t>(header.Size);
    if (size > MaxReceivedPayloadSize) {
        LogError(2, u"TKarvexClientReceiveThread.Execute --> Invalid size. (" + Number(size) +
                        u") Closing connection");
        DropConnection();
        return;
    }

    std::vector<std::uint8_t> payload;
    if (size > 0) {
        FTCPClient.SetReadTimeout(Milliseconds(FTimings.PayloadReadTimeout));
        const std::size_t blocks = PayloadBlockCount(static_cast<std::size_t>(size));
        payload.resize(blocks * 16);
        for (std::size_t i = 0; i < blocks; ++i) {
            FKarvexIPCrypt.ReadAndDecryptDataBlock(FTCPClient, block, ASessionKey);
            std::copy(block.begin(), block.end(),
                      payload.begin() + static_cast<std::ptrdiff_t>(16 * i));
        }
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

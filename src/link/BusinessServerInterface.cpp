#include "link/BusinessServerInterface.h"

#include "link/KarvexClientThreads.h"
#include "link/KarvexSystemNames.h"
#include "log/KarvexLog.h"
#include "platform/TcpClient.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <openssl/crypto.h>
#include <string>
#include <utility>

namespace {

std::u16string Number(std::int64_t AValue)
{
    return Utf8ToUtf16(std::to_string(AValue));
}

int Milliseconds(std::chrono::milliseconds ADuration)
{
    return static_cast<int>(ADuration.count());
}

// Raises EPayloadRangeError unless [AOffset, AOffset + ALength) lies within AData.
void CheckRange(std::span<const std::uint8_t> AData, std::int64_t AOffset, std::int64_t ALength)
{
    if (AOffset < 0 || ALength < 0 || AOffset > static_cast<std::int64_t>(AData.size()) ||
        ALength > static_cast<std::int64_t>(AData.size()) - AOffset)
        throw EPayloadRangeError("Payload field at " + std::to_string(AOffset) + " of " +
                                 std::to_string(ALength) + " bytes lies outside the payload of " +
                                 std::to_string(AData.size()) + " bytes");
}

// Cuts a text down to ACap: the head, or the tail with AKeepEnd. A surrogate pair
// is never split.
std::u16string CapText(std::u16string AText, const TKarvexTextCap& ACap)
{
    if (AText.size() <= ACap.MaxLength)
        return AText;
    const auto isHigh = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
    const auto isLow = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
    if (ACap.KeepEnd) {
        AText.erase(0, AText.size() - ACap.MaxLength);
        if (!AText.empty() && isLow(AText.front()))
            AText.erase(0, 1);
    } else {
        AText.resize(ACap.MaxLength);
        if (!AText.empty() && isHigh(AText.back()))
            AText.pop_back();
    }
    return AText;
}

// Reads the variable part of a payload: texts and byte blocks lying back to back from a start
// offset. Every declared length must lie wholly inside the data, also the odd last byte of a text
// that the text itself ignores. Of a text only its capped part is read into memory.
class TVariablePart
{
public:
    TVariablePart(std::span<const std::uint8_t> AData, std::int64_t AStart, std::uint32_t ACommand)
        : FData(AData), FAt(AStart), FCommand(ACommand)
    {
    }
    std::u16string Text(std::int32_t AByteLength, const TKarvexTextCap& ACap)
    {
        CheckRange(FData, FAt, AByteLength);
        const std::int64_t units = AByteLength / 2;
        const auto keep =
            std::min<std::int64_t>(units, static_cast<std::int64_t>(ACap.MaxLength) + 1);
        // One unit more than the cap, so that a surrogate pair at the cut is seen whole.
        const std::int64_t from = ACap.KeepEnd ? FAt + 2 * (units - keep) : FAt;
        std::u16string text = CapText(ReadPayloadText(FData, from, 2 * keep), ACap);
        FAt += AByteLength;
        if (units > static_cast<std::int64_t>(ACap.MaxLength))
            LogDebug(u"TBusinessServerInterface --> " + std::u16string(ACap.Name) + u" cut from " +
                     Number(units) + u" to " + Number(static_cast<std::int64_t>(text.size())) +
                     u" characters. CMD: (" + Number(FCommand) + u")");
        return text;
    }
    std::span<const std::uint8_t> Bytes(std::int32_t ACount)
    {
        CheckRange(FData, FAt, ACount);
        const auto bytes =
            FData.subspan(static_cast<std::size_t>(FAt), static_cast<std::size_t>(ACount));
        FAt += ACount;
        return bytes;
    }

private:
    std::span<const std::uint8_t> FData;
    std::int64_t FAt;
    std::uint32_t FCommand;
};

// Runs a decoder's reading part. A payload whose fields reach beyond the received data is
// dropped with one error line; nothing of it reaches an event.
template <typename TDecode>
bool Decode(std::uint32_t ACommand, TDecode ADecode)
{
    try {
        ADecode();
        return true;
    } catch (const EPayloadRangeError&) {
        LogError(2, u"TBusinessServerInterface --> Malformed command dropped: its fields reach "
                    u"beyond the received data. CMD: (" +
                        Number(ACommand) + u")");
        return false;
    }
}

} // namespace

TBusinessServerInterface::TBusinessServerInterface(const TBusinessServerInterfaceOptions& AOptions)
{
    FConnected = false;
    const std::u16string userName = GetCurrentUserName();
    const std::u16string computerName = GetLocalComputerName();

    FTCPClient = std::make_unique<TTcpClient>();
    FReceiveQueue = std::make_unique<TKarvexClientCommandQueue>(
        AOptions.ReceiveQueueDepth, AOptions.QueuePushTimeout, AOptions.QueuePopTimeout);
    FSendQueue = std::make_unique<TKarvexClientCommandQueue>(
        AOptions.SendQueueDepth, AOptions.QueuePushTimeout, AOptions.QueuePopTimeout);

    FHasPreSharedKey = AOptions.PreSharedKey.has_value();
    TAESDataBlock key = AOptions.PreSharedKey.value_or(TAESDataBlock{});
    try {
        FTCPClient->SetPort(AOptions.Port);
        FTCPClient->SetConnectTimeout(Milliseconds(AOptions.ConnectTimeout));
        FTCPClient->SetReadTimeout(Milliseconds(AOptions.ReadTimeout));

        FSendThread = std::make_unique<TKarvexClientSendThread>(*FTCPClient, *FSendQueue);

        FReceiveThread = std::make_unique<TKarvexClientReceiveThread>(
            *FTCPClient, *FReceiveQueue, key, userName, computerName, AOptions.Greeting,
            AOptions.ReceiveTimings, AOptions.Reconnect);
        FReceiveThread->OnConnectionEstablished = [this] { DoConnectionEstablished(); };
        FReceiveThread->OnConnectionLost = [this] { DoConnectionLost(); };
        FReceiveThread->OnConnectionRestored = [this] { DoConnectionRestored(); };
        FReceiveThread->OnKeyNegotiated = [this](const TAESDataBlock& AKey) {
            DoKeyNegotiated(AKey);
        };

        FCommandProcessThread =
            std::make_unique<TKarvexClientCommandConsumerThread>(*FReceiveQueue);
        FCommandProcessThread->OnCommandReceived = [this](const TKarvexClientPacketHeader& AHeader,
                                                          std::span<const std::uint8_t> AData) {
            DoCommandReceived(AHeader, AData);
        };

        FKeepAliveThread = std::make_unique<TKarvexClientKeepAliveThread>(
            AOptions.KeepAliveClock, AOptions.KeepAliveAfterSeconds);
        FKeepAliveThread->OnKeepAlive = [this] { SendKeepAlive(); };
    } catch (const std::exception& error) {
        LogError(0, u"Exception creating BusinessServerInterface: " + Utf8ToUtf16(error.what()));
    }
    OPENSSL_cleanse(key.data(), key.size());
}

TBusinessServerInterface::~TBusinessServerInterface()
{
    // Every thread is asked to stop first and every blocking wait is cut short: the TCP client's
    // disconnect wakes a connect, a handshake read or a write, the queues stop holding their
    // pops for the pop time-out. So a stop takes milliseconds in every state of the link, not
    // the sum of the threads' longest waits. The threads are then waited for in the order
    // keep-alive, consumer, receive, send: the receive thread's handlers still reach the send
    // thread.
    for (TThread* thread :
         std::initializer_list<TThread*>{FKeepAliveThread.get(), FCommandProcessThread.get(),
                                         FReceiveThread.get(), FSendThread.get()})
        if (thread)
            thread->Terminate();
    FTCPClient->Disconnect();
    FReceiveQueue->InterruptPops();
    FSendQueue->InterruptPops();

    FKeepAliveThread.reset();
    if (FCommandProcessThread)
        FCommandProcessThread->WaitFor();
    FCommandProcessThread.reset();
    FReceiveThread.reset();
    if (FSendThread)
        FSendThread->WaitFor();
    FSendThread.reset();
    FSendQueue.reset();
    FReceiveQueue.reset();
    FTCPClient.reset();
}

bool TBusinessServerInterface::Connect()
{
    if (!FHasPreSharedKey)
        return false;
    if (FStarted)
        return true;
    FStarted = true;
    if (FCommandProcessThread)
        FCommandProcessThread->Start();
    if (FReceiveThread)
        FReceiveThread->Start();
    if (FSendThread)
        FSendThread->Start();
    if (FKeepAliveThread)
        FKeepAliveThread->Start();
    return true;
}

std::u16string TBusinessServerInterface::ServerAddress() const
{
    return FTCPClient->Host();
}

void TBusinessServerInterface::SetServerAddress(const std::u16string& AValue)
{
    // The client's host is guarded by its own lock: the receive thread and the connection
    // handlers read it while the link runs.
    FTCPClient->SetHost(AValue);
}

std::size_t TBusinessServerInterface::SendQueueCount() const
{
    return FSendQueue->Count();
}

std::uint64_t TBusinessServerInterface::SendQueueRefusedPushes() const
{
    return FSendQueue->RefusedPushes();
}

bool TBusinessServerInterface::QueueCommand(std::unique_ptr<TKarvexClientCommand> ACommand)
{
    for (int attempt = 0; attempt < SendQueuePushAttempts; ++attempt)
        if (FSendQueue->Push(ACommand))
            return true;
    LogError(7, u"TBusinessServerInterface --> The send queue is full. CMD: (" +
                    Number(ACommand->CommandHeader().Command) + u")");
    // The payload may hold a tag password in the clear.
    auto& data = ACommand->Data();
    OPENSSL_cleanse(data.data(), data.size());
    return false;
}

void TBusinessServerInterface::QueueRequest(TKarvexClientCommandCode ACode,
                                            std::vector<std::uint8_t> APayload,
                                            std::uint32_t AHeaderSize)
{
    auto command = std::make_unique<TKarvexClientCommand>();
    command->SetCommandHeader(
        {ClientPacketMagic, ACode, static_cast<std::uint32_t>(APayload.size()), AHeaderSize});
    command->SetData(std::move(APayload));
    QueueCommand(std::move(command));
}

void TBusinessServerInterface::SendPrintJobMessageReaction(std::int32_t APrintJobID,
                                                           std::uint8_t AReactionType)
{
    std::vector<std::uint8_t> payload(8);
    WritePayloadInteger(payload, 0, APrintJobID);
    WritePayloadInteger(payload, 4, AReactionType);
    QueueRequest(cmdPrintJobMessageReaction, std::move(payload), 8);
}

void TBusinessServerInterface::QueuePrintJobRequest(TKarvexClientCommandCode ACode,
                                                    std::int32_t APrintJobID)
{
    std::vector<std::uint8_t> payload(4);
    WritePayloadInteger(payload, 0, APrintJobID);
    QueueRequest(ACode, std::move(payload), 4);
}

void TBusinessServerInterface::GetPrintJobDetails(std::int32_t APrintJobID)
{
    QueuePrintJobRequest(cmdGetPrintJobDetails, APrintJobID);
}

void TBusinessServerInterface::GetCostCenters()
{
    QueueRequest(cmdGetCostCenters, {}, 0);
}

void TBusinessServerInterface::SetPrintJobDetails(std::int32_t APrintJobID,
                                                  std::int32_t ACostcenterID)
{
    std::vector<std::uint8_t> payload(8);
    WritePayloadInteger(payload, 0, APrintJobID);
    WritePayloadInteger(payload, 4, ACostcenterID);
    QueueRequest(cmdSetPrintJobDetails, std::move(payload), 8);
}

void TBusinessServerInterface::GetPrintJobList()
{
    QueueRequest(cmdGetPrintJobList, {}, 0);
}

void TBusinessServerInterface::GetCustomization()
{
    QueueRequest(cmdGetCustomization, {}, 0);
}

void TBusinessServerInterface::GetPrintJobPreview(std::int32_t APrintJobID)
{
    QueuePrintJobRequest(cmdGetPrintJobPreview, APrintJobID);
}

void TBusinessServerInterface::SetUserDetails(std::int32_t APrintJobID,
                                              const std::u16string& ATagData,
                                              const std::u16string& ATagPassword, bool ACancel)
{
    constexpr std::uint32_t headerSize = 16;
    const auto dataBytes = static_cast<std::int64_t>(ATagData.size()) * 2;
    const auto passwordBytes = static_cast<std::int64_t>(ATagPassword.size()) * 2;
    std::vector<std::uint8_t> payload(headerSize + static_cast<std::size_t>(dataBytes) +
                                      static_cast<std::size_t>(passwordBytes));
    WritePayloadInteger(payload, 0, APrintJobID);
    WritePayloadInteger(payload, 4, static_cast<std::int32_t>(dataBytes));
    WritePayloadInteger(payload, 8, static_cast<std::int32_t>(passwordBytes));
    WritePayloadBoolean(payload, 12, ACancel);
    WritePayloadText(payload, headerSize, ATagData);
    WritePayloadText(payload, headerSize + dataBytes, ATagPassword);
    QueueRequest(cmdSetUserDetails, std::move(payload), headerSize);
}

void TBusinessServerInterface::DeletePrintJob(std::int32_t APrintJobID)
{
    QueuePrintJobRequest(cmdDeletePrintJob, APrintJobID);
}

void TBusinessServerInterface::GetCustomerInfo()
{
    QueueRequest(cmdGetCustomerInfo, {}, 0);
}

void TBusinessServerInterface::SendKeepAlive()
{
    if (!FConnected.load())
        return;
    QueueRequest(cmdKeepAlive, {}, 0);
}

void TBusinessServerInterface::DoKeyNegotiated(const TAESDataBlock& AKey)
{
    if (FSendThread)
        FSendThread->SetSessionKey(AKey);
}

void TBusinessServerInterface::MarkConnected(const std::u16string& AHow,
                                             const TKarvexNotifyEvent& AEvent)
{
    FConnected = true;
    if (FSendThread)
        FSendThread->SetConnected(true);
    // While the server keeps closing sessions at the login, the receive thread logs one line
    // for the whole streak instead.
    if (!QuietReconnects())
        LogMessage(u"Connection to BusinessServer " + ServerAddress() + AHow);
    if (AEvent)
        AEvent();
    GetCustomization();
}

bool TBusinessServerInterface::QuietReconnects() const
{
    return FReceiveThread && FReceiveThread->QuietReconnects();
}

void TBusinessServerInterface::DoConnectionEstablished()
{
    MarkConnected(u" is successfully established.", OnConnectionEstablished);
}

void TBusinessServerInterface::DoConnectionRestored()
{
    MarkConnected(u" is successfully restored.", OnConnectionRestored);
}

void TBusinessServerInterface::DoConnectionLost()
{
    FConnected = false;
    // Takes the connection write lock: a command write under way ends first.
    if (FSendThread)
        FSendThread->SetConnected(false);
    if (!QuietReconnects())
        LogMessage(u"Connection to BusinessServer " + ServerAddress() +
                   u" is lost, trying to reconnect.");
    if (OnConnectionLost)
        OnConnectionLost();
}

void TBusinessServerInterface::DoCommandReceived(const TKarvexClientPacketHeader& AHeader,
                                                 std::span<const std::uint8_t> AData)
{
    const auto headerSize = static_cast<std::int64_t>(AHeader.HeaderSize);
    switch (AHeader.Command) {
    case cmdSimplePopup:
        HandleSimplePopup(headerSize, AData);
        break;
    case cmdPrintJobMessageAction:
        HandlePrintJobMessageAction(headerSize, AData);
        break;
    case cmdPrintJobDetails:
        HandlePrintJobDetails(headerSize, AData);
        break;
    case cmdCostCenterList:
        HandleCostCenterList(headerSize, AData);
        break;
    case cmdPrintJobDetailsRequired:
        HandlePrintJobDetailsRequired(headerSize, AData);
        break;
    case cmdPrintJobList:
        HandlePrintJobList(headerSize, AData);
        break;
    case cmdCustomization:
        HandleCustomization(headerSize, AData);
        break;
    case cmdPreview:
        HandlePreview(headerSize, AData);
        break;
    case cmdUserDetailsRequired:
        HandleUserDetailsRequired(headerSize, AData);
        break;
    case cmdJobCode:
        HandleJobCode(headerSize, AData);
        break;
    case cmdCustomerInfo:
        HandleCustomerInfo(headerSize, AData);
        break;
    default:
        // Codes outside the command set, 1010 among them, are ignored silently.
        break;
    }
}

void TBusinessServerInterface::HandleSimplePopup(std::int64_t AHeaderSize, TPayload AData)
{
    std::u16string message;
    if (!Decode(cmdSimplePopup, [&] {
            const std::int32_t length = ReadPayloadInteger(AData, 0);
            message = TVariablePart(AData, AHeaderSize, cmdSimplePopup).Text(length, CapMessage);
        }))
        return;
    if (OnSimplePopup)
        OnSimplePopup(message);
}

void TBusinessServerInterface::HandlePrintJobMessageAction(std::int64_t AHeaderSize, TPayload AData)
{
    std::int32_t printJobID = 0;
    std::uint8_t messageType = 0;
    std::u16string message;
    if (!Decode(cmdPrintJobMessageAction, [&] {
            printJobID = ReadPayloadInteger(AData, 0);
            messageType = static_cast<std::uint8_t>(ReadPayloadInteger(AData, 4) & 0xFF);
            const std::int32_t length = ReadPayloadInteger(AData, 8);
            message = TVariablePart(AData, AHeaderSize, cmdPrintJobMessageAction)
                          .Text(length, CapMessage);
        }))
        return;
    if (OnPrintJobMessageAction)
        OnPrintJobMessageAction(printJobID, message, messageType);
}

void TBusinessServerInterface::HandlePrintJobDetails(std::int64_t AHeaderSize, TPayload AData)
{
    std::int32_t printJobID = 0;
    std::int32_t costCenterID = 0;
    std::u16string texts[6];
    if (!Decode(cmdPrintJobDetails, [&] {
            printJobID = ReadPayloadInteger(AData, 0);
            costCenterID = ReadPayloadInteger(AData, 4);
            std::int32_t lengths[6];
            for (int i = 0; i < 6; ++i)
                lengths[i] = ReadPayloadInteger(AData, 8 + 4 * i);
            const TKarvexTextCap caps[6] = {CapDocumentName, CapPrinterName, CapStatus,
                                            CapSubmitted,    CapPrice,       CapPaperItems};
            TVariablePart variable(AData, AHeaderSize, cmdPrintJobDetails);
            for (int i = 0; i < 6; ++i)
                texts[i] = variable.Text(lengths[i], caps[i]);
        }))
        return;
    if (OnPrintJobDetails)
        OnPrintJobDetails(printJobID, costCenterID, texts[0], texts[1], texts[2], texts[3],
                          texts[4], texts[5]);
}

void TBusinessServerInterface::HandleCostCenterList(std::int64_t AHeaderSize, TPayload AData)
{
    TKarvexClientCostCenters costCenters;
    if (!Decode(cmdCostCenterList, [&] {
            const std::int32_t count = ReadPayloadInteger(AData, 0);
            // Checked before the array is sized, so a lying count costs no memory.
            CheckRange(AData, AHeaderSize, static_cast<std::int64_t>(count) * CostCenterRecordSize);
            costCenters.resize(static_cast<std::size_t>(count));
            for (std::int32_t i = 0; i < count; ++i) {
                const std::size_t at =
                    static_cast<std::size_t>(AHeaderSize + CostCenterRecordSize * i);
                auto& record = costCenters[static_cast<std::size_t>(i)];
                // The record is taken as it lies in memory on the server: the id little-endian.
                record.CostCenterID =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(AData[at]) |
                                              static_cast<std::uint32_t>(AData[at + 1]) << 8 |
                                              static_cast<std::uint32_t>(AData[at + 2]) << 16 |
                                              static_cast<std::uint32_t>(AData[at + 3]) << 24);
                for (std::size_t c = 0; c < record.ShortName.size(); ++c)
                    record.ShortName[c] =
                        static_cast<char16_t>(AData[at + 4 + 2 * c] | AData[at + 5 + 2 * c] << 8);
            }
        }))
        return;
    if (OnCostCenterList)
        OnCostCenterList(costCenters);
}

void TBusinessServerInterface::HandlePrintJobDetailsRequired(std::int64_t, TPayload AData)
{
    std::int32_t printJobID = 0;
    if (!Decode(cmdPrintJobDetailsRequired, [&] { printJobID = ReadPayloadInteger(AData, 0); }))
        return;
    if (OnPrintJobDetailsRequired)
        OnPrintJobDetailsRequired(printJobID);
}

void TBusinessServerInterface::HandlePrintJobList(std::int64_t AHeaderSize, TPayload AData)
{
    TKarvexClientJobIDList ids;
    if (!Decode(cmdPrintJobList, [&] {
            const std::int32_t count = ReadPayloadInteger(AData, 0);
            CheckRange(AData, AHeaderSize, static_cast<std::int64_t>(count) * 4);
            ids.resize(static_cast<std::size_t>(count));
            for (std::int32_t i = 0; i < count; ++i)
                ids[static_cast<std::size_t>(i)] =
                    ReadPayloadInteger(AData, AHeaderSize + std::int64_t{4} * i);
        }))
        return;
    if (OnPrintJobList)
        OnPrintJobList(ids);
}

void TBusinessServerInterface::HandleCustomization(std::int64_t AHeaderSize, TPayload AData)
{
    std::u16string linkText, linkURL, customText;
    std::vector<std::uint8_t> logo;
    bool alwaysShowDetails = false;
    bool showBalance = false;
    if (!Decode(cmdCustomization, [&] {
            const std::int32_t linkTextLength = ReadPayloadInteger(AData, 0);
            const std::int32_t linkURLLength = ReadPayloadInteger(AData, 4);
            const std::int32_t logoCount = ReadPayloadInteger(AData, 8);
            const std::int32_t customTextLength = ReadPayloadInteger(AData, 12);
            alwaysShowDetails = ReadPayloadBoolean(AData, 16);
            showBalance = ReadPayloadBoolean(AData, 20);
            TVariablePart variable(AData, AHeaderSize, cmdCustomization);
            linkText = variable.Text(linkTextLength, CapLinkText);
            linkURL = variable.Text(linkURLLength, CapLinkURL);
            const auto logoBytes = variable.Bytes(logoCount);
            customText = variable.Text(customTextLength, CapCustomText);
            logo.assign(logoBytes.begin(), logoBytes.end());
        }))
        return;
    // The handler gets a view of this copy, which goes when the call returns or raises.
    if (OnCustomization)
        OnCustomization(linkText, linkURL, customText, logo, alwaysShowDetails, showBalance);
}

void TBusinessServerInterface::HandlePreview(std::int64_t AHeaderSize, TPayload AData)
{
    std::vector<std::uint8_t> preview;
    if (!Decode(cmdPreview, [&] {
            const std::int32_t count = ReadPayloadInteger(AData, 0);
            const auto bytes = TVariablePart(AData, AHeaderSize, cmdPreview).Bytes(count);
            preview.assign(bytes.begin(), bytes.end());
        }))
        return;
    if (OnPreview)
        OnPreview(preview);
}

void TBusinessServerInterface::HandleUserDetailsRequired(std::int64_t, TPayload AData)
{
    std::int32_t printJobID = 0;
    std::u16string documentName;
    if (!Decode(cmdUserDetailsRequired, [&] {
            printJobID = ReadPayloadInteger(AData, 0);
            const std::int32_t length = ReadPayloadInteger(AData, 4);
            // The name lies directly behind the two fixed fields, whatever HeaderSize says.
            documentName =
                TVariablePart(AData, 8, cmdUserDetailsRequired).Text(length, CapDocumentName);
        }))
        return;
    if (OnUserDetailsRequired)
        OnUserDetailsRequired(printJobID, documentName);
}

void TBusinessServerInterface::HandleJobCode(std::int64_t AHeaderSize, TPayload AData)
{
    std::int32_t printJobID = 0;
    std::int32_t numberOfPages = 0;
    std::u16string documentName, jobCode, price;
    if (!Decode(cmdJobCode, [&] {
            printJobID = ReadPayloadInteger(AData, 0);
            const std::int32_t documentNameLength = ReadPayloadInteger(AData, 4);
            const std::int32_t jobCodeLength = ReadPayloadInteger(AData, 8);
            numberOfPages = ReadPayloadInteger(AData, 12);
            const std::int32_t priceLength = ReadPayloadInteger(AData, 16);
            TVariablePart variable(AData, AHeaderSize, cmdJobCode);
            documentName = variable.Text(documentNameLength, CapDocumentName);
            jobCode = variable.Text(jobCodeLength, CapJobCode);
            price = variable.Text(priceLength, CapPrice);
        }))
        return;
    if (OnJobCode)
        OnJobCode(printJobID, documentName, jobCode, price, numberOfPages);
}

void TBusinessServerInterface::HandleCustomerInfo(std::int64_t AHeaderSize, TPayload AData)
{
    std::int32_t customerID = 0;
    std::int32_t defaultCostCenterID = 0;
    std::u16string personalBalance, budgetBalance, languageCode;
    if (!Decode(cmdCustomerInfo, [&] {
            customerID = ReadPayloadInteger(AData, 0);
            const std::int32_t personalBalanceLength = ReadPayloadInteger(AData, 4);
            const std::int32_t budgetBalanceLength = ReadPayloadInteger(AData, 8);
            const std::int32_t languageCodeLength = ReadPayloadInteger(AData, 12);
            defaultCostCenterID = ReadPayloadInteger(AData, 16);
            TVariablePart variable(AData, AHeaderSize, cmdCustomerInfo);
            personalBalance = variable.Text(personalBalanceLength, CapPersonalBalance);
            budgetBalance = variable.Text(budgetBalanceLength, CapBudgetBalance);
            languageCode = variable.Text(languageCodeLength, CapLanguageCode);
        }))
        return;
    if (OnCustomerInfo)
        OnCustomerInfo(customerID, defaultCostCenterID, personalBalance, budgetBalance,
                       languageCode);
}

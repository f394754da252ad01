/*
 * Connects the BusinessServer link's parts. The receive thread reads server packets into the
 * receive queue. The consumer thread pops them into DoCommandReceived, which decodes each one and
 * raises the matching event through TEventRaiser. Requests are encoded, pushed into the send queue
 * and written by the send thread. The receive thread's connection callbacks keep FConnected and
 * the send thread's state in step and hand over the session key; each login then queues the
 * customization request and, if asked, the customer info. The constructor builds everything
 * suspended, Connect starts it once, and the destructor stops every thread before freeing the
 * client and the queues the threads share.
 */
#include "link/BusinessServerInterface.h"

#include "link/KarvexClientThreads.h"
#include "link/KarvexSystemNames.h"
#include "log/KarvexLog.h"
#include "platform/TcpClient.h"
#include "platform/TextConv.h"

#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>

namespace {

// Decimal text of a number, for the log lines only.
std::u16string Number(std::int64_t AValue)
{
    return Utf8ToUtf16(std::to_string(AValue));
}

// Raises the event of one decoded command, when it is assigned.
class TEventRaiser
{
public:
    explicit TEventRaiser(const TBusinessServerInterface& AInterface) : FInterface(AInterface) {}

    // The empty alternative of a decoded command raises nothing.
    void operator()(std::monostate) const {}
    void operator()(const TKarvexSimplePopup& ACommand) const
    {
        Raise(FInterface.OnSimplePopup, ACommand.Message);
    }
    void operator()(const TKarvexPrintJobMessageAction& ACommand) const
    {
        Raise(FInterface.OnPrintJobMessageAction, ACommand.PrintJobID, ACommand.Message,
              ACommand.MessageType);
    }
    void operator()(const TKarvexPrintJobDetails& ACommand) const
    {
        Raise(FInterface.OnPrintJobDetails, ACommand.PrintJobID, ACommand.CostCenterID,
              ACommand.DocumentName, ACommand.PrinterName, ACommand.Status, ACommand.Submitted,
              ACommand.Price, ACommand.PaperItems);
    }
    void operator()(const TKarvexCostCenterList& ACommand) const
    {
        Raise(FInterface.OnCostCenterList, ACommand.CostCenters);
    }
    void operator()(const TKarvexPrintJobDetailsRequired& ACommand) const
    {
        Raise(FInterface.OnPrintJobDetailsRequired, ACommand.PrintJobID);
    }
    void operator()(const TKarvexPrintJobList& ACommand) const
    {
        Raise(FInterface.OnPrintJobList, ACommand.PrintJobIDs);
    }
    void operator()(const TKarvexCustomization& ACommand) const
    {
        // The handler gets a view of the decoded copy, which goes when the call returns or
        // raises.
        Raise(FInterface.OnCustomization, ACommand.LinkText, ACommand.LinkURL, ACommand.CustomText,
              std::span<const std::uint8_t>(ACommand.Logo), ACommand.AlwaysShowDetails,
              ACommand.ShowBalance);
    }
    void operator()(const TKarvexPreview& ACommand) const
    {
        Raise(FInterface.OnPreview, std::span<const std::uint8_t>(ACommand.Preview));
    }
    void operator()(const TKarvexUserDetailsRequired& ACommand) const
    {
        Raise(FInterface.OnUserDetailsRequired, ACommand.PrintJobID, ACommand.DocumentName);
    }
    void operator()(const TKarvexJobCode& ACommand) const
    {
        Raise(FInterface.OnJobCode, ACommand.PrintJobID, ACommand.DocumentName, ACommand.JobCode,
              ACommand.Price, ACommand.NumberOfPages);
    }
    void operator()(const TKarvexCustomerInfo& ACommand) const
    {
        Raise(FInterface.OnCustomerInfo, ACommand.CustomerID, ACommand.DefaultCostCenterID,
              ACommand.PersonalBalance, ACommand.BudgetBalance, ACommand.LanguageCode);
    }

private:
    // Every argument goes to the handler by const reference, so the handler reads the fields of
    // the decoded command directly, without copies of its own.
    template <typename TEvent, typename... TArgs>
    static void Raise(const TEvent& AEvent, const TArgs&... AArgs)
    {
        // An unassigned std::function is skipped, so a command nobody listens to is decoded and
        // then silently discarded.
        if (AEvent)
            AEvent(AArgs...);
    }

    // Safe to hold by reference: a raiser lives only for the one std::visit call in
    // DoCommandReceived.
    const TBusinessServerInterface& FInterface;
};

} // namespace

TBusinessServerInterface::TBusinessServerInterface(const TBusinessServerInterfaceOptions& AOptions)
    : FAskCustomerInfo(AOptions.AskCustomerInfo)
{
    FConnected = false;
    // Empty names fall back to the system's, so several interfaces in one process can log in under
    // distinct names only when given them explicitly.
    const std::u16string userName =
        AOptions.UserName.empty() ? GetCurrentUserName() : AOptions.UserName;
    const std::u16string computerName =
        AOptions.ComputerName.empty() ? GetLocalComputerName() : AOptions.ComputerName;

    FTCPClient = std::make_unique<TTcpClient>();
    FReceiveQueue = std::make_unique<TKarvexClientCommandQueue>(
        AOptions.ReceiveQueueDepth, AOptions.QueuePushTimeout, AOptions.QueuePopTimeout);
    FSendQueue = std::make_unique<TKarvexClientCommandQueue>(
        AOptions.SendQueueDepth, AOptions.QueuePushTimeout, AOptions.QueuePopTimeout);

    // The flag is recorded apart from the key. Without a key, a value-initialized block stands in
    // so the receive thread can still be built, and Connect refuses to start, so that block never
    // reaches a handshake.
    FHasPreSharedKey = AOptions.PreSharedKey.has_value();
    const TAESSecretKey key(AOptions.PreSharedKey.value_or(TAESDataBlock{}));
    // A throw from here on leaves the later threads null. Connect and the destructor test each
    // thread before use, while the client and both queues already exist.
    try {
        FTCPClient->SetPort(AOptions.Port);
        FTCPClient->SetConnectTimeout(AOptions.ConnectTimeout);
        FTCPClient->SetReadTimeout(AOptions.ReadTimeout);

        // The send thread keeps references to the client and the send queue, which is why the
        // destructor frees those only after the thread is gone.
        FSendThread = std::make_unique<TKarvexClientSendThread>(*FTCPClient, *FSendQueue);

        FReceiveThread = std::make_unique<TKarvexClientReceiveThread>(
            *FTCPClient, *FReceiveQueue, key.Value(), userName, computerName, AOptions.Greeting,
            AOptions.ReceiveTimings, AOptions.Reconnect);
        // These callbacks capture this and run on the receive thread.
        FReceiveThread->OnConnectionEstablished = [this] { DoConnectionEstablished(); };
        FReceiveThread->OnConnectionLost = [this] { DoConnectionLost(); };
        FReceiveThread->OnConnectionRestored = [this] { DoConnectionRestored(); };
        FReceiveThread->OnKeyNegotiated = [this](const TAESDataBlock& AKey) {
            DoKeyNegotiated(AKey);
        };

        // The consumer pops from the receive queue the receive thread fills.
        FCommandProcessThread =
            std::make_unique<TKarvexClientCommandConsumerThread>(*FReceiveQueue);
        FCommandProcessThread->OnCommandReceived = [this](const TKarvexClientPacketHeader& AHeader,
                                                          std::span<const std::uint8_t> AData) {
            DoCommandReceived(AHeader, AData);
        };

        // The keep-alive thread only fires SendKeepAlive; whether anything is queued depends on
        // FConnected.
        FKeepAliveThread = std::make_unique<TKarvexClientKeepAliveThread>(
            AOptions.KeepAliveClock, AOptions.KeepAliveAfterSeconds);
        FKeepAliveThread->OnKeepAlive = [this] { SendKeepAlive(); };
    } catch (const std::exception& error) {
        LogError(0, u"Exception creating BusinessServerInterface: " + Utf8ToUtf16(error.what()));
    }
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

    // The keep-alive thread goes first, so no keep-alive is queued while the others are being
    // stopped.
    FKeepAliveThread.reset();
    if (FCommandProcessThread)
        FCommandProcessThread->WaitFor();
    FCommandProcessThread.reset();
    // The receive thread's own destructor calls Terminate and WaitFor, so the reset alone joins
    // it.
    FReceiveThread.reset();
    if (FSendThread)
        FSendThread->WaitFor();
    FSendThread.reset();
    // The queues and the client go last: every thread that referenced them has been joined by now.
    FSendQueue.reset();
    FReceiveQueue.reset();
    FTCPClient.reset();
}

bool TBusinessServerInterface::Connect()
{
    // No pre-shared key: nothing starts, and FStarted stays false.
    if (!FHasPreSharedKey)
        return false;
    // A second call is a no-op that reports success.
    if (FStarted)
        return true;
    FStarted = true;
    // The consumer starts before the receive thread, so the receive queue has a reader before the
    // first packet can arrive.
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
    // Each refused Push has waited a push time-out, so a full queue holds the caller for up to
    // five of them. A refusal leaves the command with ACommand, which the error line below still
    // reads.
    for (int attempt = 0; attempt < SendQueuePushAttempts; ++attempt)
        if (FSendQueue->Push(ACommand))
            return true;
    LogError(7, u"TBusinessServerInterface --> The send queue is full. CMD: (" +
                    Number(ACommand->CommandHeader().Command) + u")");
    // The command wipes its payload, which may hold a tag password, as it goes.
    return false;
}

void TBusinessServerInterface::QueueRequest(TKarvexClientCommand ARequest)
{
    // The result of QueueCommand is dropped: a request that finds the queue full is lost apart
    // from the error line.
    QueueCommand(std::make_unique<TKarvexClientCommand>(std::move(ARequest)));
}

void TBusinessServerInterface::SendPrintJobMessageReaction(std::int32_t APrintJobID,
                                                           std::uint8_t AReactionType)
{
    QueueRequest(EncodePrintJobMessageReaction(APrintJobID, AReactionType));
}

void TBusinessServerInterface::GetPrintJobDetails(std::int32_t APrintJobID)
{
    QueueRequest(EncodeGetPrintJobDetails(APrintJobID));
}

void TBusinessServerInterface::GetCostCenters()
{
    QueueRequest(EncodeGetCostCenters());
}

void TBusinessServerInterface::SetPrintJobDetails(std::int32_t APrintJobID,
                                                  std::int32_t ACostcenterID)
{
    QueueRequest(EncodeSetPrintJobDetails(APrintJobID, ACostcenterID));
}

void TBusinessServerInterface::GetPrintJobList()
{
    QueueRequest(EncodeGetPrintJobList());
}

void TBusinessServerInterface::GetCustomization()
{
    QueueRequest(EncodeGetCustomization());
}

void TBusinessServerInterface::GetPrintJobPreview(std::int32_t APrintJobID)
{
    QueueRequest(EncodeGetPrintJobPreview(APrintJobID));
}

void TBusinessServerInterface::SetUserDetails(std::int32_t APrintJobID,
                                              const std::u16string& ATagData,
                                              const std::u16string& ATagPassword, bool ACancel)
{
    QueueRequest(EncodeSetUserDetails(APrintJobID, ATagData, ATagPassword, ACancel));
}

void TBusinessServerInterface::DeletePrintJob(std::int32_t APrintJobID)
{
    QueueRequest(EncodeDeletePrintJob(APrintJobID));
}

void TBusinessServerInterface::GetCustomerInfo()
{
    QueueRequest(EncodeGetCustomerInfo());
}

void TBusinessServerInterface::SendKeepAlive()
{
    // Unlike the other requests, which queue whatever the state, keep-alives are skipped while the
    // link is down, so they do not pile up in the send queue.
    if (!FConnected.load())
        return;
    QueueRequest(EncodeKeepAlive());
}

void TBusinessServerInterface::DoKeyNegotiated(const TAESDataBlock& AKey)
{
    // HandshakeAndLogin raises this before the connection events, so the send thread holds the new
    // session key before MarkConnected lets it write.
    if (FSendThread)
        FSendThread->SetSessionKey(AKey);
}

void TBusinessServerInterface::MarkConnected(const std::u16string& AHow,
                                             const TKarvexNotifyEvent& AEvent)
{
    // Set before the event and the requests, so keep-alives and IsConnected already see the link
    // up inside the handler.
    FConnected = true;
    if (FSendThread)
        FSendThread->SetConnected(true);
    // While the server keeps closing sessions at the login, the receive thread logs one line
    // for the whole streak instead.
    if (!QuietReconnects())
        LogMessage(u"Connection to BusinessServer " + ServerAddress() + AHow);
    if (AEvent)
        AEvent();
    // The handler has run by now, and customization is queued before customer info, so the server
    // sees command 7 first.
    GetCustomization();
    if (FAskCustomerInfo)
        GetCustomerInfo();
}

bool TBusinessServerInterface::QuietReconnects() const
{
    // Without a receive thread there is no streak, so the lines are logged.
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
    // Cleared first, so the keep-alive thread stops queueing before the send thread is told.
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
    // The decoded command owns copies of its fields, so the spans handed to the handlers stay
    // valid only until this method returns.
    const TKarvexDecodedCommand decoded = DecodeServerCommand(AHeader, AData);
    // Texts the decoder shortened are reported at debug level only; the command is still
    // dispatched.
    for (const TKarvexTextCut& cut : decoded.Cuts)
        LogDebug(u"TBusinessServerInterface --> " + std::u16string(cut.Name) + u" cut from " +
                 Number(cut.From) + u" to " + Number(cut.To) + u" characters. CMD: (" +
                 Number(AHeader.Command) + u")");
    if (decoded.Malformed) {
        // Nothing of a payload whose fields reach beyond the received data reaches an event.
        LogError(2, u"TBusinessServerInterface --> Malformed command dropped: its fields reach "
                    u"beyond the received data. CMD: (" +
                        Number(AHeader.Command) + u")");
        return;
    }
    // A shortened print job list is reported as an error, yet the shortened list still reaches
    // OnPrintJobList.
    if (decoded.ListCut)
        LogError(2, u"TBusinessServerInterface --> Print job list cut from " +
                        Number(decoded.ListCut->From) + u" to " + Number(decoded.ListCut->To) +
                        u" ids. CMD: (" + Number(AHeader.Command) + u")");
    // Calls the raiser overload for the alternative the decoded command holds, on the consumer
    // thread, one command at a time.
    std::visit(TEventRaiser(*this), decoded.Command);
}

#pragma once

// The one object through which the client talks to the BusinessServer. It owns the TCP client,
// the receive and send queues and the four link threads; it offers one request method per
// client command, one event per server command, the connection events and the server address.
// The payloads themselves are encoded and decoded by the wire codec (link/KarvexWireCodec.h).
//
// The link never reads the settings: whoever creates the interface hands it the pre-shared key
// and the greeting of the installation.

#include "link/KarvexClientCommands.h"
#include "link/KarvexClientReceiveThread.h"
#include "link/KarvexClientTypes.h"
#include "link/KarvexCommandQueue.h"
#include "link/KarvexProtocol.h"
#include "link/KarvexWireCodec.h"
#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

class TTcpClient;
class TKarvexClientSendThread;
class TKarvexClientCommandConsumerThread;
class TKarvexClientKeepAliveThread;

// Events of the server's commands. Every text is UTF-16; a byte stream is valid for the duration
// of the call only, so a handler copies what it keeps.
using TSimplePopupEvent = std::function<void(const std::u16string& AMessage)>;
// AMessageType is the ordinal of the print job actions' TPopupMessageType (the lowest byte of the
// wire value); the link layer does not know the actions' types.
using TPrintJobMessageActionEvent = std::function<void(
    std::int32_t PrintJobID, const std::u16string& PopupMessage, std::uint8_t MessageType)>;
using TPrintJobDetailsEvent =
    std::function<void(std::int32_t PrintJobID, std::int32_t CostCenterID,
                       const std::u16string& DocumentName, const std::u16string& PrinterName,
                       const std::u16string& Status, const std::u16string& Submitted,
                       const std::u16string& Price, const std::u16string& PaperItems)>;
using TCostcenterListEvent = std::function<void(const TKarvexClientCostCenters& Costcenters)>;
using TPrintJobIDEvent = std::function<void(std::int32_t PrintJobID)>;
using TPrintJobListEvent = std::function<void(const TKarvexClientJobIDList& PrintJobIDs)>;
using TUserDetailsEvent =
    std::function<void(std::int32_t PrintJobID, const std::u16string& DocumentName)>;
using TJobCodeEvent = std::function<void(
    std::int32_t PrintJobID, const std::u16string& DocumentName, const std::u16string& JobCode,
    const std::u16string& Price, std::int32_t NumberOfPages)>;
using TCustomerInfoEvent =
    std::function<void(std::int32_t CustomerID, std::int32_t ADefaultCostCenterID,
                       const std::u16string& PersonalBalance, const std::u16string& BudgetBalance,
                       const std::u16string& LanguageCode)>;
using TCustomizationEvent =
    std::function<void(const std::u16string& ALinkText, const std::u16string& ALinkURL,
                       const std::u16string& ACustomText, std::span<const std::uint8_t> ALogoStream,
                       bool AlwaysShowDetails, bool ShowBalance)>;
using TPreviewEvent = std::function<void(std::span<const std::uint8_t> APreviewStream)>;

// What the interface is built with. The defaults are the product's; tests shorten the waits.
struct TBusinessServerInterfaceOptions
{
    // The 16 bytes shared with the server. Without them Connect() starts nothing, so the link
    // never connects with a made-up key.
    std::optional<TAESDataBlock> PreSharedKey;
    TKarvexGreeting Greeting = KarvexDefaultGreeting;
    std::uint16_t Port = KarvexServerPort;
    std::chrono::milliseconds ConnectTimeout{5000};
    std::chrono::milliseconds ReadTimeout{10000};
    TKarvexReceiveTimings ReceiveTimings;
    TKarvexReconnectSettings Reconnect;
    std::size_t ReceiveQueueDepth = 1000;
    std::size_t SendQueueDepth = 100;
    std::chrono::milliseconds QueuePushTimeout = TKarvexClientCommandQueue::DefaultPushTimeout;
    std::chrono::milliseconds QueuePopTimeout = TKarvexClientCommandQueue::DefaultPopTimeout;
    // Null takes the process clock.
    std::shared_ptr<const TClock> KeepAliveClock;
    std::int64_t KeepAliveAfterSeconds = 30;
    // After every login (established and restored) ask for the customer info (12) as well,
    // right behind the customization request (7), which the server keeps seeing first.
    bool AskCustomerInfo = false;
    // The names sent at login; empty takes the system's (GetCurrentUserName,
    // GetLocalComputerName). A fleet of client cores in one process gives each its own.
    std::u16string UserName;
    std::u16string ComputerName;
};

class TBusinessServerInterface
{
public:
    // Attempts to push a command into the full send queue before it is dropped.
    static constexpr int SendQueuePushAttempts = 5;

    // Builds the TCP client, the queues and the four threads (suspended). A failure while
    // configuring the client or creating the threads is logged, not raised; the interface then
    // lacks what was not created.
    explicit TBusinessServerInterface(const TBusinessServerInterfaceOptions& AOptions = {});
    // Stops the threads (keep-alive, consumer, receive, send), then frees the send queue, the
    // receive queue and the TCP client. Commands still queued are never sent or dispatched.
    ~TBusinessServerInterface();
    TBusinessServerInterface(const TBusinessServerInterface&) = delete;
    TBusinessServerInterface& operator=(const TBusinessServerInterface&) = delete;

    // Starts the consumer, receive, send and keep-alive threads, in this order; the receive
    // thread then connects. Call once, after the events are assigned. Returns false and starts
    // nothing when the interface has no pre-shared key.
    bool Connect();
    bool IsConnected() const { return FConnected.load(); }
    bool HasPreSharedKey() const { return FHasPreSharedKey; }

    // The TCP client's host. A new address takes effect at the next connection attempt; a live
    // connection stays. Safe to write while the link runs.
    std::u16string ServerAddress() const;
    void SetServerAddress(const std::u16string& AValue);

    // Requests. Each queues one command for the send thread, whatever the connection state; it
    // goes out after the next handshake when the link is down. A command that finds the send
    // queue full for five push time-outs is dropped with an error line.
    void SendPrintJobMessageReaction(std::int32_t APrintJobID, std::uint8_t AReactionType);
    void GetPrintJobDetails(std::int32_t APrintJobID);
    void GetCostCenters();
    void SetPrintJobDetails(std::int32_t APrintJobID, std::int32_t ACostcenterID);
    void GetPrintJobList();
    void GetCustomization();
    void GetPrintJobPreview(std::int32_t APrintJobID);
    void SetUserDetails(std::int32_t APrintJobID, const std::u16string& ATagData,
                        const std::u16string& ATagPassword, bool ACancel);
    void DeletePrintJob(std::int32_t APrintJobID);
    void GetCustomerInfo();

    // Commands waiting in the send queue.
    std::size_t SendQueueCount() const;
    // Pushes into the send queue that it refused because it stayed full for a push time-out.
    std::uint64_t SendQueueRefusedPushes() const;

    // Assign before Connect(); each is called only when assigned. The connection events run on
    // the receive thread, the others on the command consumer thread, one command at a time.
    TKarvexNotifyEvent OnConnectionEstablished;
    TKarvexNotifyEvent OnConnectionRestored;
    TKarvexNotifyEvent OnConnectionLost;
    TSimplePopupEvent OnSimplePopup;
    TPrintJobMessageActionEvent OnPrintJobMessageAction;
    TPrintJobDetailsEvent OnPrintJobDetails;
    TCostcenterListEvent OnCostCenterList;
    TPrintJobIDEvent OnPrintJobDetailsRequired;
    TUserDetailsEvent OnUserDetailsRequired;
    TJobCodeEvent OnJobCode;
    TPrintJobListEvent OnPrintJobList;
    TCustomizationEvent OnCustomization;
    TPreviewEvent OnPreview;
    TCustomerInfoEvent OnCustomerInfo;

private:
    bool QueueCommand(std::unique_ptr<TKarvexClientCommand> ACommand);
    void QueueRequest(TKarvexClientCommand ARequest);
    void SendKeepAlive();
    void DoKeyNegotiated(const TAESDataBlock& AKey);
    void DoConnectionEstablished();
    void DoConnectionLost();
    void DoConnectionRestored();
    void MarkConnected(const std::u16string& AHow, const TKarvexNotifyEvent& AEvent);
    bool QuietReconnects() const;
    void DoCommandReceived(const TKarvexClientPacketHeader& AHeader,
                           std::span<const std::uint8_t> AData);

    // The receive thread writes it, the keep-alive thread and any caller read it.
    std::atomic<bool> FConnected{false};
    bool FHasPreSharedKey = false;
    bool FStarted = false;
    const bool FAskCustomerInfo;
    std::unique_ptr<TTcpClient> FTCPClient;
    std::unique_ptr<TKarvexClientCommandQueue> FReceiveQueue;
    std::unique_ptr<TKarvexClientCommandQueue> FSendQueue;
    std::unique_ptr<TKarvexClientReceiveThread> FReceiveThread;
    std::unique_ptr<TKarvexClientSendThread> FSendThread;
    std::unique_ptr<TKarvexClientCommandConsumerThread> FCommandProcessThread;
    std::unique_ptr<TKarvexClientKeepAliveThread> FKeepAliveThread;
};

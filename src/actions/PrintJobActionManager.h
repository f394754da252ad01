#pragma once

// The action manager stands between the server link and the popup window: it turns the server's
// print codes and credential requests into pending actions, passes the connection events and the
// window customization on, and keeps the server address in step with the client settings. Its
// reaction handler sends the answers of answered credential requests and removes every answered
// action from the list.

#include "actions/PrintJobActions.h"
#include "link/BusinessServerInterface.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Sends each answered credential request with SetUserDetails and removes every answered action,
// in list order, one pass at a time. A pass runs as soon as Wake() is called (the list raises it
// for every answer); with nothing left to send it then sleeps until the next wake-up. Only a pass
// cut short by a failure is followed by another after the pass pause. The list lock is not held
// while a request is queued, since a full send queue can take more than a second.
class TPrintJobReactionHandler : public TThread
{
public:
    static constexpr std::chrono::milliseconds DefaultPassPause{250};

    // Created suspended; set both properties, then Start().
    explicit TPrintJobReactionHandler(std::chrono::milliseconds APassPause = DefaultPassPause);
    ~TPrintJobReactionHandler() override;

    // Neither is owned; both must outlive the thread.
    TBusinessServerInterface* BusinessServerInterface() const { return FBusinessServerInterface; }
    void SetBusinessServerInterface(TBusinessServerInterface* AValue)
    {
        FBusinessServerInterface = AValue;
    }
    TPrintJobActions* PrintJobActions() const { return FPrintJobActions; }
    void SetPrintJobActions(TPrintJobActions* AValue) { FPrintJobActions = AValue; }

    // Runs a pass at once (or right after the one under way). Any thread; never blocks.
    void Wake();
    // Passes run so far, and whether the thread now waits for a wake-up with no deadline at all.
    std::uint64_t Passes() const { return FPasses.load(); }
    bool WaitsForWork() const { return FWaitsForWork.load(); }

protected:
    void Execute() override;
    // Cuts the wait for work short, so Terminate() ends the loop at once.
    void Terminating() override { Wake(); }

private:
    void Pass();
    // Waits for Wake() or Terminate(); with a pause, also ends when it is over.
    void WaitForWork(std::optional<std::chrono::milliseconds> APause);

    TBusinessServerInterface* FBusinessServerInterface = nullptr;
    TPrintJobActions* FPrintJobActions = nullptr;
    const std::chrono::milliseconds FPassPause;
    std::mutex FWakeLock;
    std::condition_variable FWakeSignal;
    bool FWoken = false;
    std::atomic<std::uint64_t> FPasses{0};
    std::atomic<bool> FWaitsForWork{false};
};

struct TPrintJobActionManagerOptions
{
    // The link's port, waits and queues. The pre-shared key and the greeting in it are replaced
    // by the installation values of the client settings.
    TBusinessServerInterfaceOptions Link;
    // The reaction handler's pause before it tries a failed pass again.
    std::chrono::milliseconds ReactionPassPause = TPrintJobReactionHandler::DefaultPassPause;
    // Unanswered actions the list holds at most, whatever the server sends (docs/limits.md).
    std::int32_t MaxPendingActions = 100;
    // How long a cost-center popup waits for the server's list of cost centers before it is
    // shown without one.
    std::chrono::milliseconds CostCenterListTimeout{10000};
};

class TPrintJobActionManager
{
public:
    // Builds the action list, the server interface (host, pre-shared key and greeting from
    // ClientSettings()) and the reaction handler, which starts at once. Does not connect.
    explicit TPrintJobActionManager(const TPrintJobActionManagerOptions& AOptions = {});
    // Stops the reaction handler, then the server link, then frees the list with its actions.
    ~TPrintJobActionManager();
    TPrintJobActionManager(const TPrintJobActionManager&) = delete;
    TPrintJobActionManager& operator=(const TPrintJobActionManager&) = delete;

    // Starts the server link's threads. Without a valid pre-shared key (or with a malformed
    // greeting) the link is not started: one error line says why, and the client stays offline
    // until it is restarted with a valid value.
    void Start();

    // Reads the client settings' address, not the interface's current host.
    std::u16string ServerAddress() const;
    // A non-empty value becomes the interface's host and the settings' address, and the settings
    // are saved. An empty value changes nothing and writes nothing.
    void SetServerAddress(const std::u16string& AValue);

    // The pending actions. Take the list's lock (Hold()) around every look and every answer.
    TPrintJobActions& PrintJobActions() { return *FPrintJobActions; }

    // Adds an informational popup that no print job owns and that sends nothing back: a simple
    // message of the server that the desktop could not show as a notification. Any thread.
    void AddInformation(const std::u16string& AMessage);
    // The customer info the server sent last (balances, language, default cost center); empty
    // until the first one comes. Any thread.
    std::optional<TKarvexCustomerInfo> CustomerInfo() const;
    TBusinessServerInterface& BusinessServerInterface() { return *FBusinessServerInterface; }

    // Assign before Start(). The connection events run on the link's receive thread,
    // OnCustomization on its command consumer thread: a listener that touches the window hands
    // the work over to the user-interface thread.
    TKarvexNotifyEvent OnConnectionEstablished;
    TKarvexNotifyEvent OnConnectionRestored;
    TKarvexNotifyEvent OnConnectionLost;
    TCustomizationEvent OnCustomization;
    // The server's answers and messages that are not pending actions, passed on unchanged on the
    // link's command consumer thread: simple messages, the customer info (after the manager has
    // kept it), and the print job list, a job's details and a preview for the print jobs window.
    TSimplePopupEvent OnSimplePopup;
    TCustomerInfoEvent OnCustomerInfo;
    TPrintJobListEvent OnPrintJobList;
    TPrintJobDetailsEvent OnPrintJobDetails;
    TPreviewEvent OnPreview;

private:
    void BusinessServerConnectionEstablished();
    void BusinessServerConnectionRestored();
    void BusinessServerConnectionLost();
    void BusinessServerJobCode(std::int32_t APrintJobID, const std::u16string& ADocumentName,
                               const std::u16string& AJobCode, const std::u16string& APrice,
                               std::int32_t ANumberOfPages);
    void BusinessServerUserDetailsRequired(std::int32_t APrintJobID,
                                           const std::u16string& ADocumentName);
    // Under the list's lock, before an add: whether the list takes one more action. When the
    // unanswered actions reach the limit, the oldest print code not yet shown makes room; when
    // there is none (all are credential requests or on screen), the new one is refused.
    bool MakeRoom(std::int32_t APrintJobID, std::u16string_view AWhat);
    void BusinessServerCustomization(const std::u16string& ALinkText,
                                     const std::u16string& ALinkURL,
                                     const std::u16string& ACustomText,
                                     std::span<const std::uint8_t> ALogoStream,
                                     bool AlwaysShowDetails, bool ShowBalance);

    std::unique_ptr<TBusinessServerInterface> FBusinessServerInterface;
    std::unique_ptr<TPrintJobReactionHandler> FPrintJobReactionHandler;
    std::unique_ptr<TPrintJobActions> FPrintJobActions;
    const std::int32_t FMaxPendingActions;
    // Why the link must not start, or empty; never the value itself.
    std::u16string FLinkConfigurationError;
};

// The one manager of the process, made on first use (on the user-interface thread, at start-up).
TPrintJobActionManager& PrintJobActionManager();
// Frees the manager at program end, before the settings and the log manager: the accessor is
// cleared first, then the manager stops its threads. Does nothing when there is none.
void FreePrintJobActionManager();

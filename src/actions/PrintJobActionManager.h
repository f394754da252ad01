#pragma once

// The action manager stands between the server link and the popup window: it turns the server's
// print codes, credential requests, message actions and details requests into pending actions,
// gathers the cost centers a cost-center choice offers, keeps the customer info, passes the
// connection events, the window customization and the print jobs window's answers on, and keeps
// the server address in step with the client settings. Its reaction handler sends the answers of
// answered actions back and removes every answered action from the list.

#include "actions/PrintJobActions.h"
#include "link/BusinessServerInterface.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Sends the answer of each answered action the server waits for and removes every answered
// action, in list order, one pass at a time: a credential request goes back with SetUserDetails;
// a message action or details request (ReactionExpected) as a message reaction with the answer's
// ordinal, a cost center first with SetPrintJobDetails; print codes and informational popups send
// nothing. A pass runs as soon as Wake() is called (the list raises it for every answer); with
// nothing left to send it then sleeps until the next wake-up or deadline. Only a pass cut short
// by a failure is followed by another after the pass pause. The list lock is not held while a
// request is queued, since a full send queue can take more than a second.
class TPrintJobReactionHandler : public TThread
{
public:
    static constexpr std::chrono::milliseconds DefaultPassPause{250};
    using TTimePoint = std::chrono::steady_clock::time_point;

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
    // Runs OnDeadline on this thread once ADeadline has come, so that a wait for the server ends
    // without a thread of its own. Each deadline asked for runs it once (deadlines that come
    // together, once for all of them). Any thread; never blocks.
    void WakeAt(TTimePoint ADeadline);
    // Set before Start(). Failures in it are swallowed like those of a pass.
    std::function<void()> OnDeadline;
    // Passes run so far, and whether the thread now waits for a wake-up with no deadline at all.
    std::uint64_t Passes() const { return FPasses.load(); }
    bool WaitsForWork() const { return FWaitsForWork.load(); }

protected:
    void Execute() override;
    // Cuts the wait for work short, so Terminate() ends the loop at once.
    void Terminating() override { Wake(); }

private:
    void Pass();
    // Waits for Wake(), Terminate() or the earliest deadline; with a pause, also ends when it is
    // over.
    void WaitForWork(std::optional<std::chrono::milliseconds> APause);
    // Takes the deadlines that have come out; true when there were any.
    bool TakeDueDeadlines();

    TBusinessServerInterface* FBusinessServerInterface = nullptr;
    TPrintJobActions* FPrintJobActions = nullptr;
    const std::chrono::milliseconds FPassPause;
    std::mutex FWakeLock;
    std::condition_variable FWakeSignal;
    bool FWoken = false;
    std::multiset<TTimePoint> FDeadlines;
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
    // Unanswered actions the list holds at most, whatever the server sends (docs/limits.md):
    // print codes, and apart from them everything else (messages, requests, information), so
    // that no flood of messages takes the room of a print code.
    std::int32_t MaxPendingActions = 100;
    std::int32_t MaxPendingPrintCodes = 100;
    // How long a cost-center popup waits for the server's list of cost centers before it is
    // shown without one.
    std::chrono::milliseconds CostCenterListTimeout{10000};
};

// The cost centers of the server's list as a popup offers them: the short name is cut at its
// first NUL and loses its trailing blanks.
std::vector<TCostCenterChoice> CostCenterChoices(const TKarvexClientCostCenters& ACostCenters);

// What becomes of the server's commands (on the link's command consumer thread):
// - 1011 print code, 1009 credential request: an action each, unless the job has an action
//   pending already; then the new one is dropped with a line that says so.
// - A message action or details request for a job that has an action pending is kept and shown
//   after it: the server waits for each answer. One that repeats a pending one (same kind, same
//   text) is dropped with a line.
// - 1002 message action: an action with the server's text that waits for the user's answer
//   (ReactionExpected), sent back as a reaction. Kinds 0-2 as they come; 3 a cost-center choice;
//   4 a credential request as for 1009 (without a document name, answered with the credentials,
//   not a reaction); 5 (a print code without a code) and kinds this client does not know an
//   informational popup whose OK goes back as pmrOk.
// - 1005 details request: a cost-center choice without a text; the job's details (3) are asked
//   for, and a 1003 fills the choice while the window has not taken it.
// - A cost-center choice preselects the customer's default cost center and is shown once the
//   cost-center list (4 -> 1004) is in, or with none after CostCenterListTimeout. One list
//   request is out at a time; its answer serves every choice that waits.
// - 1012 customer info: kept (CustomerInfo()), then passed on; choices not yet shown that have
//   no cost center take the default.
// - 1001, 1003, 1006, 1008: passed on.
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
    // Its PrintJobID is 0, but the one-action-per-job rule passes over such popups (pmtInform
    // without ReactionExpected, a pair no server command makes): any number of them stand beside
    // the action of the server's job 0. A full list drops the oldest unshown one to make room,
    // as it drops print codes.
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
    // The customer info and a job's details go on as the decoded structures.
    TSimplePopupEvent OnSimplePopup;
    std::function<void(const TKarvexCustomerInfo&)> OnCustomerInfo;
    TPrintJobListEvent OnPrintJobList;
    std::function<void(const TKarvexPrintJobDetails&)> OnPrintJobDetails;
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
    void BusinessServerPrintJobMessageAction(std::int32_t APrintJobID,
                                             const std::u16string& APopupMessage,
                                             std::uint8_t AMessageType);
    void BusinessServerPrintJobDetailsRequired(std::int32_t APrintJobID);
    void BusinessServerPrintJobDetails(const TKarvexPrintJobDetails& ADetails);
    void BusinessServerCostCenterList(const TKarvexClientCostCenters& ACostCenters);
    void BusinessServerCustomerInfo(const TKarvexCustomerInfo& AInfo);
    // Adds the action unless its print job has one already or the list is full; one step under
    // the list's lock. True when it was added.
    bool AddAction(std::unique_ptr<TPrintJobAction> AAction);
    // A cost-center choice for the job, complete once the cost centers have come. With
    // AAskDetails the job's details are asked for too, before the list.
    void AddCostCenterChoice(std::int32_t APrintJobID, const std::u16string& AMessage,
                             bool AAskDetails);
    // On the reaction handler: the list has not come in time.
    void CostCenterListDeadline();
    // Under the list's lock: completes every cost-center choice still waiting, with these.
    void CompleteCostCenterChoices(const std::vector<TCostCenterChoice>& AChoices);
    // Under the list's lock: the pending action of ANew's job that keeps ANew out, if any. For a
    // print code or credential request any action of the job (informational popups left out);
    // for a message or details request one that it repeats (same kind, same text).
    TPrintJobAction* FindPending(const TPrintJobAction& ANew);
    // Under the list's lock, before an add: whether the list takes one more action. Print codes
    // and the other actions each have a limit of their own. When the unanswered actions of the
    // new one's kind reach it, the oldest of them that is not shown yet and expects no answer (a
    // print code, an informational popup) makes room; when there is none (all wait for an answer
    // to the server or are on screen), the new one is refused.
    bool MakeRoom(const TPrintJobAction& ANew);
    void BusinessServerCustomization(const std::u16string& ALinkText,
                                     const std::u16string& ALinkURL,
                                     const std::u16string& ACustomText,
                                     std::span<const std::uint8_t> ALogoStream,
                                     bool AlwaysShowDetails, bool ShowBalance);

    std::unique_ptr<TBusinessServerInterface> FBusinessServerInterface;
    std::unique_ptr<TPrintJobReactionHandler> FPrintJobReactionHandler;
    std::unique_ptr<TPrintJobActions> FPrintJobActions;
    const std::int32_t FMaxPendingActions;
    const std::int32_t FMaxPendingPrintCodes;
    const std::chrono::milliseconds FCostCenterListTimeout;
    // A cost-center list is asked for and has not come yet, until the deadline: one request at a
    // time. Under the list's lock.
    bool FCostCenterListAsked = false;
    TPrintJobReactionHandler::TTimePoint FCostCenterListDeadline;
    mutable std::mutex FCustomerInfoLock;
    std::optional<TKarvexCustomerInfo> FCustomerInfo;
    // Why the link must not start, or empty; never the value itself.
    std::u16string FLinkConfigurationError;
};

// The one manager of the process, made on first use (on the user-interface thread, at start-up).
TPrintJobActionManager& PrintJobActionManager();
// Frees the manager at program end, before the settings and the log manager: the accessor is
// cleared first, then the manager stops its threads. Does nothing when there is none.
void FreePrintJobActionManager();

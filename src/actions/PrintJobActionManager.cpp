#include "actions/PrintJobActionManager.h"

#include "log/KarvexLog.h"
#include "platform/Secret.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace {

std::u16string InstallationValueError(const char16_t* AWhat, TInstallationValueState AState,
                                      const char16_t* AKey, const char16_t* AForm)
{
    return u"TPrintJobActionManager --> No connection to the BusinessServer: the " +
           std::u16string(AWhat) + (AState == ivsMissing ? u" is missing." : u" is malformed.") +
           u" Set \"" + AKey + u"\" (" + AForm + u") in section [" + SettingsSectionConnection +
           u"] of " + TKarvexClientSettings::GetMachineWriteFileName();
}

std::u16string IntToText(std::int32_t AValue)
{
    return Utf8ToUtf16(std::to_string(AValue));
}

std::mutex TheManagerLock;
std::unique_ptr<TPrintJobActionManager> TheManager;

// A simple message of the server shown in the popup window: it belongs to no print job and
// nothing goes back. Every action the server's commands create either has another kind or
// expects a reaction, so this tells the two apart whatever job id the server uses.
bool IsInformation(const TPrintJobAction& AAction)
{
    return AAction.MessageType() == pmtInform && !AAction.ReactionExpected();
}

// What the error lines of a full list call an action.
std::u16string ActionPhrase(const TPrintJobAction& AAction)
{
    if (IsInformation(AAction))
        return u"the information";
    std::u16string kind = u"message";
    if (AAction.MessageType() == pmtJobCode)
        kind = u"print code";
    else if (AAction.MessageType() == pmtEnterUserDetails)
        kind = u"credential request";
    else if (AAction.MessageType() == pmtCostCenter)
        kind = u"cost-center choice";
    return u"the " + kind + u" for job " + IntToText(AAction.PrintJobID());
}

// A cost-center choice that has not been shown yet: what it offers may still change.
bool IsUnshownCostCenterChoice(const TPrintJobAction& AAction)
{
    return AAction.MessageType() == pmtCostCenter && !AAction.Handled() && !AAction.OnceShown();
}

} // namespace

std::vector<TCostCenterChoice> CostCenterChoices(const TKarvexClientCostCenters& ACostCenters)
{
    std::vector<TCostCenterChoice> choices;
    choices.reserve(ACostCenters.size());
    for (const TKarvexClientCostcenter& costCenter : ACostCenters) {
        std::u16string name(costCenter.ShortName.begin(), costCenter.ShortName.end());
        name.resize(std::min(name.find(u'\0'), name.size()));
        name.resize(name.find_last_not_of(u' ') + 1);
        choices.push_back({costCenter.CostCenterID, std::move(name)});
    }
    return choices;
}

TPrintJobReactionHandler::TPrintJobReactionHandler(std::chrono::milliseconds APassPause)
    : FPassPause(APassPause)
{
}

TPrintJobReactionHandler::~TPrintJobReactionHandler()
{
    Terminate();
    WaitFor();
}

void TPrintJobReactionHandler::Wake()
{
    {
        std::lock_guard lock(FWakeLock);
        FWoken = true;
    }
    FWakeSignal.notify_one();
}

void TPrintJobReactionHandler::WakeAt(TTimePoint ADeadline)
{
    {
        std::lock_guard lock(FWakeLock);
        FDeadlines.insert(ADeadline);
    }
    // The thread may wait for a later moment or for nothing at all: it looks again.
    FWakeSignal.notify_one();
}

void TPrintJobReactionHandler::Execute()
{
    while (!Terminated()) {
        bool failed = false;
        try {
            if (TakeDueDeadlines() && OnDeadline)
                OnDeadline();
            Pass();
        } catch (...) {
            // A failed pass ends early; the next one starts again from the first action.
            failed = true;
        }
        ++FPasses;
        // A completed pass leaves nothing answered behind: the next answer wakes the thread.
        // What a failure left is tried again after the pause.
        WaitForWork(failed ? std::optional(FPassPause) : std::nullopt);
    }
}

bool TPrintJobReactionHandler::TakeDueDeadlines()
{
    std::lock_guard lock(FWakeLock);
    const auto due = FDeadlines.upper_bound(std::chrono::steady_clock::now());
    if (due == FDeadlines.begin())
        return false;
    FDeadlines.erase(FDeadlines.begin(), due);
    return true;
}

void TPrintJobReactionHandler::WaitForWork(std::optional<std::chrono::milliseconds> APause)
{
    std::unique_lock lock(FWakeLock);
    const std::optional<TTimePoint> pauseEnd =
        APause ? std::optional(std::chrono::steady_clock::now() + *APause) : std::nullopt;
    while (!FWoken && !Terminated()) {
        std::optional<TTimePoint> until = pauseEnd;
        if (!FDeadlines.empty() && (!until || *FDeadlines.begin() < *until))
            until = *FDeadlines.begin();
        if (!until) {
            FWaitsForWork = true;
            FWakeSignal.wait(lock);
            FWaitsForWork = false;
            continue;
        }
        if (std::chrono::steady_clock::now() >= *until)
            break;
        // Woken early by WakeAt, the loop takes the new earliest moment.
        FWakeSignal.wait_until(lock, *until);
    }
    // An answer given during the pass just made has woken the thread already: it is in the
    // next pass.
    FWoken = false;
}

void TPrintJobReactionHandler::Pass()
{
    if (FPrintJobActions == nullptr)
        return;
    TPrintJobActions& actions = *FPrintJobActions;
    std::int32_t index = 0;
    for (;;) {
        const TPrintJobAction* action = nullptr;
        bool sendUserDetails = false;
        bool sendReaction = false;
        std::int32_t printJobID = 0;
        std::u16string tagData;
        TSecretText tagPassword;
        bool cancel = false;
        TPopupMessageReactionType answer = pmrOk;
        std::int32_t costCenterID = 0;
        {
            const auto hold = actions.Hold();
            if (index >= actions.Count())
                return;
            action = actions.Items(index);
            if (!action->Handled()) {
                ++index;
                continue;
            }
            printJobID = action->PrintJobID();
            answer = action->Answer();
            if (action->ReactionExpected()) {
                sendReaction = true;
                costCenterID = action->CostCenterID();
            } else if (answer == pmrUserDetails) {
                sendUserDetails = true;
                tagData = action->TagData();
                tagPassword = action->TagPassword().Copy();
                cancel = action->Cancel();
            }
        }
        // Only this thread removes answered actions, so this one stays in the list while the
        // lock is released for the request.
        if (FBusinessServerInterface != nullptr) {
            if (sendUserDetails)
                FBusinessServerInterface->SetUserDetails(printJobID, tagData, tagPassword.Value(),
                                                         cancel);
            if (sendReaction) {
                // The server learns the cost center before the reaction that confirms it.
                if (answer == pmrCostCenter)
                    FBusinessServerInterface->SetPrintJobDetails(printJobID, costCenterID);
                FBusinessServerInterface->SendPrintJobMessageReaction(
                    printJobID, static_cast<std::uint8_t>(answer));
            }
        }
        const auto hold = actions.Hold();
        // The next action moves into the index the answered one had. The manager may have
        // removed an unanswered action before it meanwhile, to make room.
        const std::int32_t at = actions.Remove(action);
        if (at >= 0)
            index = at;
    }
}

TPrintJobActionManager::TPrintJobActionManager(const TPrintJobActionManagerOptions& AOptions)
    : FMaxPendingActions(AOptions.MaxPendingActions),
      FMaxPendingPrintCodes(AOptions.MaxPendingPrintCodes),
      FCostCenterListTimeout(AOptions.CostCenterListTimeout)
{
    FPrintJobActions = std::make_unique<TPrintJobActions>();

    const TKarvexClientSettings& settings = ClientSettings();
    TBusinessServerInterfaceOptions linkOptions = AOptions.Link;
    linkOptions.PreSharedKey.reset();
    linkOptions.Greeting = KarvexDefaultGreeting;
    // The balance and the default cost center are wanted from every login on.
    linkOptions.AskCustomerInfo = true;
    linkOptions.Reconnect.Backoff.ReconnectWindow =
        std::chrono::milliseconds(settings.ReconnectWindow());
    const TPreSharedKey& key = settings.PreSharedKey();
    const TGreeting& greeting = settings.Greeting();
    if (key.State != ivsValid) {
        FLinkConfigurationError = InstallationValueError(
            u"pre-shared key", key.State, SettingsKeyPreSharedKey, u"32 hexadecimal digits");
    } else if (greeting.State == ivsMalformed) {
        FLinkConfigurationError = InstallationValueError(
            u"greeting", greeting.State, SettingsKeyGreeting, u"16 hexadecimal digits");
    } else {
        linkOptions.PreSharedKey = key.Bytes;
        // An empty greeting is the protocol's own.
        if (greeting.State == ivsValid)
            linkOptions.Greeting = greeting.Bytes;
    }
    FBusinessServerInterface = std::make_unique<TBusinessServerInterface>(linkOptions);
    if (linkOptions.PreSharedKey)
        WipeMemory(linkOptions.PreSharedKey->data(), linkOptions.PreSharedKey->size());
    FBusinessServerInterface->SetServerAddress(settings.ServerAddress());

    auto& bsi = *FBusinessServerInterface;
    bsi.OnConnectionEstablished = [this] { BusinessServerConnectionEstablished(); };
    bsi.OnConnectionRestored = [this] { BusinessServerConnectionRestored(); };
    bsi.OnConnectionLost = [this] { BusinessServerConnectionLost(); };
    bsi.OnJobCode = [this](std::int32_t APrintJobID, const std::u16string& ADocumentName,
                           const std::u16string& AJobCode, const std::u16string& APrice,
                           std::int32_t ANumberOfPages) {
        BusinessServerJobCode(APrintJobID, ADocumentName, AJobCode, APrice, ANumberOfPages);
    };
    bsi.OnUserDetailsRequired = [this](std::int32_t APrintJobID,
                                       const std::u16string& ADocumentName) {
        BusinessServerUserDetailsRequired(APrintJobID, ADocumentName);
    };
    bsi.OnCustomization = [this](const std::u16string& ALinkText, const std::u16string& ALinkURL,
                                 const std::u16string& ACustomText,
                                 std::span<const std::uint8_t> ALogoStream, bool AlwaysShowDetails,
                                 bool ShowBalance) {
        BusinessServerCustomization(ALinkText, ALinkURL, ACustomText, ALogoStream,
                                    AlwaysShowDetails, ShowBalance);
    };
    bsi.OnSimplePopup = [this](const std::u16string& AMessage) {
        if (OnSimplePopup)
            OnSimplePopup(AMessage);
    };
    bsi.OnPrintJobMessageAction = [this](std::int32_t APrintJobID,
                                         const std::u16string& APopupMessage,
                                         std::uint8_t AMessageType) {
        BusinessServerPrintJobMessageAction(APrintJobID, APopupMessage, AMessageType);
    };
    bsi.OnPrintJobDetailsRequired = [this](std::int32_t APrintJobID) {
        BusinessServerPrintJobDetailsRequired(APrintJobID);
    };
    bsi.OnPrintJobDetails =
        [this](std::int32_t APrintJobID, std::int32_t ACostCenterID,
               const std::u16string& ADocumentName, const std::u16string& APrinterName,
               const std::u16string& AStatus, const std::u16string& ASubmitted,
               const std::u16string& APrice, const std::u16string& APaperItems) {
            BusinessServerPrintJobDetails({.PrintJobID = APrintJobID,
                                           .CostCenterID = ACostCenterID,
                                           .DocumentName = ADocumentName,
                                           .PrinterName = APrinterName,
                                           .Status = AStatus,
                                           .Submitted = ASubmitted,
                                           .Price = APrice,
                                           .PaperItems = APaperItems});
        };
    bsi.OnCostCenterList = [this](const TKarvexClientCostCenters& ACostCenters) {
        BusinessServerCostCenterList(ACostCenters);
    };
    bsi.OnCustomerInfo = [this](std::int32_t ACustomerID, std::int32_t ADefaultCostCenterID,
                                const std::u16string& APersonalBalance,
                                const std::u16string& ABudgetBalance,
                                const std::u16string& ALanguageCode) {
        BusinessServerCustomerInfo({.CustomerID = ACustomerID,
                                    .DefaultCostCenterID = ADefaultCostCenterID,
                                    .PersonalBalance = APersonalBalance,
                                    .BudgetBalance = ABudgetBalance,
                                    .LanguageCode = ALanguageCode});
    };
    bsi.OnPrintJobList = [this](const TKarvexClientJobIDList& APrintJobIDs) {
        if (OnPrintJobList)
            OnPrintJobList(APrintJobIDs);
    };
    bsi.OnPreview = [this](std::span<const std::uint8_t> APreviewStream) {
        if (OnPreview)
            OnPreview(APreviewStream);
    };

    FPrintJobReactionHandler =
        std::make_unique<TPrintJobReactionHandler>(AOptions.ReactionPassPause);
    FPrintJobReactionHandler->OnDeadline = [this] { CostCenterListDeadline(); };
    FPrintJobReactionHandler->SetBusinessServerInterface(FBusinessServerInterface.get());
    FPrintJobReactionHandler->SetPrintJobActions(FPrintJobActions.get());
    // Every answer written into the list wakes the handler: the request leaves at once.
    FPrintJobActions->SetOnActionAnswered(
        [handler = FPrintJobReactionHandler.get()] { handler->Wake(); });
    FPrintJobReactionHandler->Start();
}

TPrintJobActionManager::~TPrintJobActionManager()
{
    if (FPrintJobActions)
        FPrintJobActions->SetOnActionAnswered(nullptr);
    if (FPrintJobReactionHandler) {
        FPrintJobReactionHandler->Terminate();
        FPrintJobReactionHandler->WaitFor();
    }
    // Stops the link's threads before the list they add to goes. The stopped handler stays
    // until then: a cost-center choice the consumer adds meanwhile still sets its deadline.
    FBusinessServerInterface.reset();
    FPrintJobReactionHandler.reset();
    FPrintJobActions.reset();
}

void TPrintJobActionManager::Start()
{
    if (!FLinkConfigurationError.empty()) {
        LogError(0, FLinkConfigurationError);
        return;
    }
    FBusinessServerInterface->Connect();
}

std::u16string TPrintJobActionManager::ServerAddress() const
{
    return ClientSettings().ServerAddress();
}

void TPrintJobActionManager::SetServerAddress(const std::u16string& AValue)
{
    if (AValue.empty())
        return;
    FBusinessServerInterface->SetServerAddress(AValue);
    TKarvexClientSettings& settings = ClientSettings();
    settings.SetServerAddress(AValue);
    settings.SaveSettings();
}

void TPrintJobActionManager::BusinessServerConnectionEstablished()
{
    if (OnConnectionEstablished)
        OnConnectionEstablished();
}

void TPrintJobActionManager::BusinessServerConnectionRestored()
{
    if (OnConnectionRestored)
        OnConnectionRestored();
}

void TPrintJobActionManager::BusinessServerConnectionLost()
{
    if (OnConnectionLost)
        OnConnectionLost();
}

void TPrintJobActionManager::BusinessServerJobCode(std::int32_t APrintJobID,
                                                   const std::u16string& ADocumentName,
                                                   const std::u16string& AJobCode,
                                                   const std::u16string& APrice,
                                                   std::int32_t ANumberOfPages)
{
    auto action = std::make_unique<TPrintJobAction>();
    action->SetJobCode(AJobCode);
    action->SetMandatory(true);
    action->SetPrintJobID(APrintJobID);
    action->SetDocumentName(ADocumentName);
    action->SetPrice(APrice);
    action->SetNumberOfPages(ANumberOfPages);
    action->SetMessageType(pmtJobCode);
    action->SetDetailsComplete(true);
    AddAction(std::move(action));
}

void TPrintJobActionManager::BusinessServerUserDetailsRequired(std::int32_t APrintJobID,
                                                               const std::u16string& ADocumentName)
{
    auto action = std::make_unique<TPrintJobAction>();
    action->SetMessageText(u"Please provide user details");
    action->SetMandatory(true);
    action->SetPrintJobID(APrintJobID);
    action->SetDocumentName(ADocumentName);
    action->SetMessageType(pmtEnterUserDetails);
    action->SetDetailsComplete(true);
    AddAction(std::move(action));
}

void TPrintJobActionManager::BusinessServerPrintJobMessageAction(
    std::int32_t APrintJobID, const std::u16string& APopupMessage, std::uint8_t AMessageType)
{
    TPopupMessageType type = pmtInform;
    switch (AMessageType) {
    case pmtInform:
    case pmtAccept:
    case pmtAccceptDecline:
        type = static_cast<TPopupMessageType>(AMessageType);
        break;
    case pmtCostCenter:
        AddCostCenterChoice(APrintJobID, APopupMessage, false);
        return;
    case pmtEnterUserDetails:
        // The server asks for the user's credentials for the job: the same popup and the same
        // answer (a user-details request, also when cancelled) as its credential request, not a
        // reaction; the message carries no document name.
        BusinessServerUserDetailsRequired(APrintJobID, u"");
        return;
    default:
        // A print code without a code (5), or a kind this client does not know: the user still
        // reads the message, and its OK goes back as pmrOk, so the server is not left waiting.
        type = pmtInform;
        break;
    }
    auto action = std::make_unique<TPrintJobAction>();
    action->SetMessageText(APopupMessage);
    action->SetMandatory(true);
    action->SetPrintJobID(APrintJobID);
    action->SetMessageType(type);
    action->SetReactionExpected(true);
    action->SetDetailsComplete(true);
    AddAction(std::move(action));
}

void TPrintJobActionManager::BusinessServerPrintJobDetailsRequired(std::int32_t APrintJobID)
{
    // The window writes the caption of a details request itself.
    AddCostCenterChoice(APrintJobID, u"", true);
}

void TPrintJobActionManager::AddCostCenterChoice(std::int32_t APrintJobID,
                                                 const std::u16string& AMessage, bool AAskDetails)
{
    auto action = std::make_unique<TPrintJobAction>();
    action->SetMessageText(AMessage);
    action->SetMandatory(true);
    action->SetPrintJobID(APrintJobID);
    action->SetMessageType(pmtCostCenter);
    action->SetReactionExpected(true);
    if (const auto info = CustomerInfo())
        action->SetCostCenterID(info->DefaultCostCenterID);
    // Shown once the cost centers are in (or their wait is over).
    action->SetDetailsComplete(false);
    bool askList = false;
    TPrintJobReactionHandler::TTimePoint deadline;
    {
        const auto hold = FPrintJobActions->Hold();
        if (!AddAction(std::move(action)))
            return;
        // One request at a time: its list serves every choice that waits meanwhile.
        if (!FCostCenterListAsked) {
            FCostCenterListAsked = true;
            FCostCenterListDeadline = std::chrono::steady_clock::now() + FCostCenterListTimeout;
            deadline = FCostCenterListDeadline;
            askList = true;
        }
    }
    // The requests wait for room in the send queue: never under the list's lock. The details
    // go first, so that a server answering in order sends them before the list completes the
    // choice.
    if (AAskDetails)
        FBusinessServerInterface->GetPrintJobDetails(APrintJobID);
    if (askList) {
        FBusinessServerInterface->GetCostCenters();
        FPrintJobReactionHandler->WakeAt(deadline);
    }
}

void TPrintJobActionManager::BusinessServerCostCenterList(
    const TKarvexClientCostCenters& ACostCenters)
{
    const std::vector<TCostCenterChoice> choices = CostCenterChoices(ACostCenters);
    const auto hold = FPrintJobActions->Hold();
    FCostCenterListAsked = false;
    CompleteCostCenterChoices(choices);
}

void TPrintJobActionManager::CostCenterListDeadline()
{
    const auto hold = FPrintJobActions->Hold();
    // The list came, or this is the deadline of an earlier request that was answered.
    if (!FCostCenterListAsked || std::chrono::steady_clock::now() < FCostCenterListDeadline)
        return;
    FCostCenterListAsked = false;
    std::int32_t waiting = 0;
    for (std::int32_t i = 0; i < FPrintJobActions->Count(); ++i) {
        const TPrintJobAction* action = FPrintJobActions->Items(i);
        if (action->MessageType() == pmtCostCenter && !action->DetailsComplete())
            ++waiting;
    }
    if (waiting == 0)
        return;
    LogError(0, u"TPrintJobActionManager --> The BusinessServer sent no cost centers within " +
                    Utf8ToUtf16(std::to_string(FCostCenterListTimeout.count())) + u" ms: " +
                    IntToText(waiting) + u" cost-center choices are shown without them");
    // The window then offers only OK, which goes back as pmrOk.
    CompleteCostCenterChoices({});
}

void TPrintJobActionManager::CompleteCostCenterChoices(
    const std::vector<TCostCenterChoice>& AChoices)
{
    for (std::int32_t i = 0; i < FPrintJobActions->Count(); ++i) {
        TPrintJobAction* action = FPrintJobActions->Items(i);
        if (action->MessageType() != pmtCostCenter || action->DetailsComplete())
            continue;
        action->SetCostCenters(AChoices);
        FPrintJobActions->MarkComplete(action);
    }
}

void TPrintJobActionManager::BusinessServerPrintJobDetails(const TKarvexPrintJobDetails& ADetails)
{
    {
        const auto hold = FPrintJobActions->Hold();
        // Only into the job's cost-center choices the window has not taken yet: it reads the
        // fields of the one it shows without the lock.
        for (std::int32_t i = 0; i < FPrintJobActions->Count(); ++i) {
            TPrintJobAction* action = FPrintJobActions->Items(i);
            if (action->PrintJobID() != ADetails.PrintJobID || !action->BelongsToJob() ||
                !IsUnshownCostCenterChoice(*action))
                continue;
            action->SetDocumentName(ADetails.DocumentName);
            action->SetPrinterName(ADetails.PrinterName);
            action->SetStatus(ADetails.Status);
            action->SetSubmitted(ADetails.Submitted);
            action->SetPrice(ADetails.Price);
            action->SetPaperItems(ADetails.PaperItems);
        }
    }
    if (OnPrintJobDetails)
        OnPrintJobDetails(ADetails);
}

void TPrintJobActionManager::BusinessServerCustomerInfo(const TKarvexCustomerInfo& AInfo)
{
    {
        std::lock_guard lock(FCustomerInfoLock);
        FCustomerInfo = AInfo;
    }
    {
        const auto hold = FPrintJobActions->Hold();
        for (std::int32_t i = 0; i < FPrintJobActions->Count(); ++i) {
            TPrintJobAction* action = FPrintJobActions->Items(i);
            if (IsUnshownCostCenterChoice(*action) && action->CostCenterID() == 0)
                action->SetCostCenterID(AInfo.DefaultCostCenterID);
        }
    }
    if (OnCustomerInfo)
        OnCustomerInfo(AInfo);
}

std::optional<TKarvexCustomerInfo> TPrintJobActionManager::CustomerInfo() const
{
    std::lock_guard lock(FCustomerInfoLock);
    return FCustomerInfo;
}

void TPrintJobActionManager::AddInformation(const std::u16string& AMessage)
{
    auto action = std::make_unique<TPrintJobAction>();
    action->SetMessageText(AMessage);
    action->SetMandatory(false);
    action->SetPrintJobID(0);
    action->SetMessageType(pmtInform);
    action->SetReactionExpected(false);
    action->SetDetailsComplete(true);
    AddAction(std::move(action));
}

TPrintJobAction* TPrintJobActionManager::FindPending(const TPrintJobAction& ANew)
{
    for (std::int32_t i = 0; i < FPrintJobActions->Count(); ++i) {
        TPrintJobAction* action = FPrintJobActions->Items(i);
        if (action->PrintJobID() != ANew.PrintJobID() || IsInformation(*action))
            continue;
        if (!ANew.ReactionExpected() ||
            (action->ReactionExpected() && action->MessageType() == ANew.MessageType() &&
             action->MessageText() == ANew.MessageText()))
            return action;
    }
    return nullptr;
}

bool TPrintJobActionManager::AddAction(std::unique_ptr<TPrintJobAction> AAction)
{
    // Look-up and add are one step: the window and the reaction handler use the list meanwhile.
    const auto hold = FPrintJobActions->Hold();
    // Informational popups belong to no job: any number of them stand beside the actions of
    // every job, job 0 included, and neither kind keeps the other out. A message or details
    // request the server waits an answer for queues behind the job's pending action (the list
    // shows it after that one), unless it repeats one that is pending; a print code or
    // credential request is one per job.
    if (!IsInformation(*AAction)) {
        if (const TPrintJobAction* pending = FindPending(*AAction)) {
            LogMessage(u"TPrintJobActionManager --> " + ActionPhrase(*AAction) + u" is dropped: " +
                       ActionPhrase(*pending) + u" is pending");
            return false;
        }
    }
    if (!MakeRoom(*AAction))
        return false;
    FPrintJobActions->Add(std::move(AAction));
    return true;
}

bool TPrintJobActionManager::MakeRoom(const TPrintJobAction& ANew)
{
    TPrintJobActions& actions = *FPrintJobActions;
    // Print codes have room of their own: no flood of messages or requests can take it, and
    // they in turn never make room by dropping a print code.
    const auto isPrintCode = [](const TPrintJobAction& AAction) {
        return AAction.MessageType() == pmtJobCode && !AAction.ReactionExpected();
    };
    const bool printCode = isPrintCode(ANew);
    std::int32_t pending = 0;
    TPrintJobAction* oldestDroppable = nullptr;
    // Answered actions leave within one pass of the reaction handler: they do not count.
    for (std::int32_t i = 0; i < actions.Count(); ++i) {
        TPrintJobAction* action = actions.Items(i);
        if (action->Handled() || isPrintCode(*action) != printCode)
            continue;
        ++pending;
        if (oldestDroppable == nullptr && !action->OnceShown() &&
            (isPrintCode(*action) || IsInformation(*action)))
            oldestDroppable = action;
    }
    if (pending < (printCode ? FMaxPendingPrintCodes : FMaxPendingActions))
        return true;
    const std::u16string full =
        u"TPrintJobActionManager --> " + IntToText(pending) + u" actions are pending: ";
    if (oldestDroppable == nullptr) {
        LogError(0, full + ActionPhrase(ANew) + u" is dropped");
        return false;
    }
    // An action the server waits an answer for is never dropped once taken in, nor an action on
    // screen: the server waits for the one, the user reads the other.
    LogError(
        0, full + ActionPhrase(*oldestDroppable) + u" is dropped to make room for " +
               (IsInformation(ANew) ? u"the information" : u"job " + IntToText(ANew.PrintJobID())));
    actions.Remove(oldestDroppable);
    return true;
}

void TPrintJobActionManager::BusinessServerCustomization(const std::u16string& ALinkText,
                                                         const std::u16string& ALinkURL,
                                                         const std::u16string& ACustomText,
                                                         std::span<const std::uint8_t> ALogoStream,
                                                         bool AlwaysShowDetails, bool ShowBalance)
{
    if (OnCustomization)
        OnCustomization(ALinkText, ALinkURL, ACustomText, ALogoStream, AlwaysShowDetails,
                        ShowBalance);
}

TPrintJobActionManager& PrintJobActionManager()
{
    std::lock_guard lock(TheManagerLock);
    if (!TheManager)
        TheManager = std::make_unique<TPrintJobActionManager>();
    return *TheManager;
}

void FreePrintJobActionManager()
{
    std::unique_ptr<TPrintJobActionManager> manager;
    {
        std::lock_guard lock(TheManagerLock);
        manager = std::move(TheManager);
    }
    manager.reset();
}

#include "actions/PrintJobActionManager.h"

#include "log/KarvexLog.h"
#include "platform/Secret.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"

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
           u"] of " + TKarvexClientSettings::GetMachineIniFileName();
}

std::u16string IntToText(std::int32_t AValue)
{
    return Utf8ToUtf16(std::to_string(AValue));
}

std::mutex TheManagerLock;
std::unique_ptr<TPrintJobActionManager> TheManager;

} // namespace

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

void TPrintJobReactionHandler::Execute()
{
    while (!Terminated()) {
        bool failed = false;
        try {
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

void TPrintJobReactionHandler::WaitForWork(std::optional<std::chrono::milliseconds> APause)
{
    std::unique_lock lock(FWakeLock);
    const auto woken = [this] { return FWoken || Terminated(); };
    if (APause) {
        FWakeSignal.wait_for(lock, *APause, woken);
    } else {
        FWaitsForWork = true;
        FWakeSignal.wait(lock, woken);
        FWaitsForWork = false;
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
        std::int32_t printJobID = 0;
        std::u16string tagData;
        TSecretText tagPassword;
        bool cancel = false;
        {
            const auto hold = actions.Hold();
            if (index >= actions.Count())
                return;
            action = actions.Items(index);
            if (!action->Handled()) {
                ++index;
                continue;
            }
            if (action->Answer() == pmrUserDetails) {
                sendUserDetails = true;
                printJobID = action->PrintJobID();
                tagData = action->TagData();
                tagPassword = action->TagPassword().Copy();
                cancel = action->Cancel();
            }
        }
        // Only this thread removes answered actions, so this one stays in the list while the
        // lock is released for the request.
        if (sendUserDetails && FBusinessServerInterface != nullptr)
            FBusinessServerInterface->SetUserDetails(printJobID, tagData, tagPassword.Value(),
                                                     cancel);
        const auto hold = actions.Hold();
        // The next action moves into the index the answered one had. The manager may have
        // removed an unanswered action before it meanwhile, to make room.
        const std::int32_t at = actions.Remove(action);
        if (at >= 0)
            index = at;
    }
}

TPrintJobActionManager::TPrintJobActionManager(const TPrintJobActionManagerOptions& AOptions)
    : FMaxPendingActions(AOptions.MaxPendingActions)
{
    FPrintJobActions = std::make_unique<TPrintJobActions>();

    const TKarvexClientSettings& settings = ClientSettings();
    TBusinessServerInterfaceOptions linkOptions = AOptions.Link;
    linkOptions.PreSharedKey.reset();
    linkOptions.Greeting = KarvexDefaultGreeting;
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

    FPrintJobReactionHandler =
        std::make_unique<TPrintJobReactionHandler>(AOptions.ReactionPassPause);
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
    FPrintJobReactionHandler.reset();
    // Stops the link's threads before the list they add to goes.
    FBusinessServerInterface.reset();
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

void TPrintJobActionManager::AddInformation(const std::u16string& AMessage)
{
    // No print job owns it and nothing goes back: the reaction handler only removes it once
    // answered.
    auto action = std::make_unique<TPrintJobAction>();
    action->SetMessageType(pmtInform);
    action->SetMessageText(AMessage);
    action->SetMandatory(false);
    action->SetDetailsComplete(true);
    FPrintJobActions->Add(std::move(action));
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
    // Look-up and add are one step: the window and the reaction handler use the list meanwhile.
    const auto hold = FPrintJobActions->Hold();
    if (FPrintJobActions->FindByPrintJobID(APrintJobID) != nullptr)
        return;
    if (!MakeRoom(APrintJobID, u"print code"))
        return;
    auto action = std::make_unique<TPrintJobAction>();
    action->SetJobCode(AJobCode);
    action->SetMandatory(true);
    action->SetPrintJobID(APrintJobID);
    action->SetDocumentName(ADocumentName);
    action->SetPrice(APrice);
    action->SetNumberOfPages(ANumberOfPages);
    action->SetMessageType(pmtJobCode);
    action->SetDetailsComplete(true);
    FPrintJobActions->Add(std::move(action));
}

void TPrintJobActionManager::BusinessServerUserDetailsRequired(std::int32_t APrintJobID,
                                                               const std::u16string& ADocumentName)
{
    const auto hold = FPrintJobActions->Hold();
    if (FPrintJobActions->FindByPrintJobID(APrintJobID) != nullptr)
        return;
    if (!MakeRoom(APrintJobID, u"credential request"))
        return;
    auto action = std::make_unique<TPrintJobAction>();
    action->SetMessageText(u"Please provide user details");
    action->SetMandatory(true);
    action->SetPrintJobID(APrintJobID);
    action->SetDocumentName(ADocumentName);
    action->SetMessageType(pmtEnterUserDetails);
    action->SetDetailsComplete(true);
    FPrintJobActions->Add(std::move(action));
}

bool TPrintJobActionManager::MakeRoom(std::int32_t APrintJobID, std::u16string_view AWhat)
{
    TPrintJobActions& actions = *FPrintJobActions;
    std::int32_t pending = 0;
    TPrintJobAction* oldestUnshownCode = nullptr;
    // Answered actions leave within one pass of the reaction handler: they do not count.
    for (std::int32_t i = 0; i < actions.Count(); ++i) {
        TPrintJobAction* action = actions.Items(i);
        if (action->Handled())
            continue;
        ++pending;
        if (oldestUnshownCode == nullptr && action->MessageType() == pmtJobCode &&
            !action->OnceShown())
            oldestUnshownCode = action;
    }
    if (pending < FMaxPendingActions)
        return true;
    const std::u16string full =
        u"TPrintJobActionManager --> " + IntToText(pending) + u" actions are pending: ";
    if (oldestUnshownCode == nullptr) {
        LogError(0, full + u"the " + std::u16string(AWhat) + u" for job " + IntToText(APrintJobID) +
                        u" is dropped");
        return false;
    }
    // A credential request is never dropped once taken in, nor an action on screen: the
    // server waits for the one, the user reads the other.
    LogError(0, full + u"the print code for job " + IntToText(oldestUnshownCode->PrintJobID()) +
                    u" is dropped to make room for job " + IntToText(APrintJobID));
    actions.Remove(oldestUnshownCode);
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

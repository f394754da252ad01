#pragma once

// The server link may start before the window exists, so that the login runs while the toolkit,
// the fonts, the pictures and the tray are still being made. What the link hands over to the
// window meanwhile waits here: a customization that arrives before the window takes it is kept
// (copied, the logo too) and handed over when the window is attached; after that each one goes
// straight on. No event reaches a window that is still being built.
//
// Header only: the program entry starts the link, the window's creation handler attaches itself,
// and both live in different targets.

#include "actions/PrintJobActionManager.h"
#include "link/KarvexWireCodec.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// One customization as the link hands it over, the logo stream copied.
using TCustomization = TKarvexCustomization;

// A newer customization in place of an older one that was not applied yet, with the same effect
// as applying both in turn: every text and flag is the newer one's, and a newer customization
// without a logo leaves the older one's logo in place (applying it changes no logo).
inline void MergeCustomization(TCustomization& ANewer, TCustomization&& AOlder)
{
    if (ANewer.Logo.empty())
        ANewer.Logo = std::move(AOlder.Logo);
}

class TCustomizationRelay
{
public:
    // On the link's command consumer thread.
    void Deliver(const std::u16string& ALinkText, const std::u16string& ALinkURL,
                 const std::u16string& ACustomText, std::span<const std::uint8_t> ALogoStream,
                 bool AlwaysShowDetails, bool AShowBalance)
    {
        std::lock_guard hold(FLock);
        if (FTarget) {
            FTarget(ALinkText, ALinkURL, ACustomText, ALogoStream, AlwaysShowDetails, AShowBalance);
            return;
        }
        // One waits at most, whatever the server sends before the window is there.
        TCustomization newer{
            ALinkText,         ALinkURL,
            ACustomText,       std::vector<std::uint8_t>(ALogoStream.begin(), ALogoStream.end()),
            AlwaysShowDetails, AShowBalance};
        if (FPending)
            MergeCustomization(newer, std::move(*FPending));
        FPending = std::move(newer);
    }

    // The window, once built: first what waited (all that came, merged into one), then each new
    // one.
    void Attach(TCustomizationEvent ATarget)
    {
        std::lock_guard hold(FLock);
        FTarget = std::move(ATarget);
        if (!FTarget || !FPending)
            return;
        const TCustomization pending = *std::exchange(FPending, std::nullopt);
        FTarget(pending.LinkText, pending.LinkURL, pending.CustomText, pending.Logo,
                pending.AlwaysShowDetails, pending.ShowBalance);
    }

    // Nothing is handed over any more and nothing waits (the window or the link goes).
    void Reset()
    {
        std::lock_guard hold(FLock);
        FTarget = nullptr;
        FPending.reset();
    }

private:
    std::mutex FLock;
    TCustomizationEvent FTarget;
    std::optional<TCustomization> FPending;
};

// What the window tells the user about the server link.
enum TConnectionState
{
    csNotConnected, // the link is not running, or it lost its connection and tries again
    csConnecting,   // the link runs and has not reached the server yet
    csConnected
};

// Hands one kind of value from a link thread to one listener and keeps the last one, so that a
// listener attached later learns what it missed; each new value goes straight on. Without a
// first value (AInitial empty) a listener hears nothing until one comes.
template <typename TValue>
class TLastValueRelay
{
public:
    using TListener = std::function<void(const TValue&)>;

    explicit TLastValueRelay(std::optional<TValue> AInitial = {})
        : FInitial(AInitial), FLast(std::move(AInitial))
    {
    }

    // On a link thread, or the user-interface thread at the start.
    void Deliver(const TValue& AValue)
    {
        std::lock_guard hold(FLock);
        FLast = AValue;
        if (FTarget)
            FTarget(AValue);
        if (FObserver)
            FObserver(AValue);
    }
    // A second listener beside the attached one (the program entry's state file), kept across
    // Reset() until an empty one replaces it: the last value at once, then each new one.
    void Observe(TListener AObserver)
    {
        std::lock_guard hold(FLock);
        FObserver = std::move(AObserver);
        if (FObserver && FLast)
            FObserver(*FLast);
    }
    // The last value at once (when there is one), then each new one.
    void Attach(TListener ATarget)
    {
        std::lock_guard hold(FLock);
        FTarget = std::move(ATarget);
        if (FTarget && FLast)
            FTarget(*FLast);
    }
    // Nobody listens, and the value is the initial one again.
    void Reset()
    {
        std::lock_guard hold(FLock);
        FTarget = nullptr;
        FLast = FInitial;
    }

private:
    std::mutex FLock;
    TListener FTarget;
    TListener FObserver;
    const std::optional<TValue> FInitial;
    std::optional<TValue> FLast;
};

// The link's connection state for the window: kept from the link's start, so that a window built
// later learns the state it missed (not connected until the link says otherwise).
class TConnectionStateRelay : public TLastValueRelay<TConnectionState>
{
public:
    TConnectionStateRelay() : TLastValueRelay(csNotConnected) {}
};

// The customer info for the window and the tray: a listener attached later still learns the
// balance.
using TCustomerInfoRelay = TLastValueRelay<TKarvexCustomerInfo>;

// The server's simple messages: those that come before the window listens wait (the newest
// MaxWaiting of them) and are handed over in order when it attaches.
class TServerMessageRelay
{
public:
    using TListener = std::function<void(const std::u16string&)>;
    static constexpr std::size_t MaxWaiting = 20;

    // On the link's command consumer thread.
    void Deliver(const std::u16string& AMessage)
    {
        std::lock_guard hold(FLock);
        if (FTarget) {
            FTarget(AMessage);
            return;
        }
        if (FWaiting.size() == MaxWaiting)
            FWaiting.pop_front();
        FWaiting.push_back(AMessage);
    }
    void Attach(TListener ATarget)
    {
        std::lock_guard hold(FLock);
        FTarget = std::move(ATarget);
        if (!FTarget)
            return;
        for (const std::u16string& waiting : FWaiting)
            FTarget(waiting);
        FWaiting.clear();
    }
    void Reset()
    {
        std::lock_guard hold(FLock);
        FTarget = nullptr;
        FWaiting.clear();
    }

private:
    std::mutex FLock;
    TListener FTarget;
    std::deque<std::u16string> FWaiting;
};

// What the print jobs window hears from the server. Each member may be empty.
struct TPrintJobsListener
{
    std::function<void(const TKarvexClientJobIDList&)> List;
    std::function<void(const TKarvexPrintJobDetails&)> Details;
    // The bytes are valid during the call only.
    std::function<void(std::span<const std::uint8_t>)> Preview;
};

// The server's answers for the print jobs window: handed on while a window listens, dropped
// otherwise (a window that opens asks again).
class TPrintJobsRelay
{
public:
    // On the link's command consumer thread.
    void DeliverList(const TKarvexClientJobIDList& AList)
    {
        std::lock_guard hold(FLock);
        if (FTarget.List)
            FTarget.List(AList);
    }
    void DeliverDetails(const TKarvexPrintJobDetails& ADetails)
    {
        std::lock_guard hold(FLock);
        if (FTarget.Details)
            FTarget.Details(ADetails);
    }
    void DeliverPreview(std::span<const std::uint8_t> APreview)
    {
        std::lock_guard hold(FLock);
        if (FTarget.Preview)
            FTarget.Preview(APreview);
    }
    void Attach(TPrintJobsListener ATarget)
    {
        std::lock_guard hold(FLock);
        FTarget = std::move(ATarget);
    }
    void Reset() { Attach({}); }

private:
    std::mutex FLock;
    TPrintJobsListener FTarget;
};

// The start of the process's one action manager and link (all on the user-interface thread).
class TServerLinkStart
{
public:
    TCustomizationRelay& Relay() { return FRelay; }
    TConnectionStateRelay& ConnectionState() { return FConnectionState; }
    TCustomerInfoRelay& CustomerInfo() { return FCustomerInfo; }
    TServerMessageRelay& Messages() { return FMessages; }
    TPrintJobsRelay& PrintJobs() { return FPrintJobs; }

    // Makes the manager (the first use loads the settings), routes its customization through the
    // relay and starts the link; each only once for a manager. Throws what they throw; a start
    // that failed throws its error again at the next call, so the window's creation handler
    // reports it at its own step.
    void Start()
    {
        TPrintJobActionManager& manager = PrintJobActionManager();
        // A manager without a listener is a new one (the last was freed): it starts anew.
        if (!manager.OnCustomization) {
            FRelay.Reset();
            FConnectionState.Reset();
            FCustomerInfo.Reset();
            FMessages.Reset();
            FPrintJobs.Reset();
            FStarted = false;
            FStartError = nullptr;
            manager.OnCustomization =
                [this](const std::u16string& ALinkText, const std::u16string& ALinkURL,
                       const std::u16string& ACustomText, std::span<const std::uint8_t> ALogoStream,
                       bool AlwaysShowDetails, bool AShowBalance) {
                    FRelay.Deliver(ALinkText, ALinkURL, ACustomText, ALogoStream, AlwaysShowDetails,
                                   AShowBalance);
                };
            manager.OnConnectionEstablished = [this] { FConnectionState.Deliver(csConnected); };
            manager.OnConnectionRestored = [this] { FConnectionState.Deliver(csConnected); };
            manager.OnConnectionLost = [this] { FConnectionState.Deliver(csNotConnected); };
            manager.OnSimplePopup = [this](const std::u16string& AMessage) {
                FMessages.Deliver(AMessage);
            };
            manager.OnCustomerInfo = [this](const TKarvexCustomerInfo& AInfo) {
                FCustomerInfo.Deliver(AInfo);
            };
            manager.OnPrintJobList = [this](const TKarvexClientJobIDList& AList) {
                FPrintJobs.DeliverList(AList);
            };
            manager.OnPrintJobDetails = [this](const TKarvexPrintJobDetails& ADetails) {
                FPrintJobs.DeliverDetails(ADetails);
            };
            manager.OnPreview = [this](std::span<const std::uint8_t> APreview) {
                FPrintJobs.DeliverPreview(APreview);
            };
        }
        if (FStartError)
            std::rethrow_exception(std::exchange(FStartError, nullptr));
        if (FStarted)
            return;
        FStarted = true;
        // Before the threads start: the first connection may come before Start() returns.
        // Without a valid pre-shared key the link does not start at all.
        if (manager.BusinessServerInterface().HasPreSharedKey())
            FConnectionState.Deliver(csConnecting);
        try {
            manager.Start();
        } catch (...) {
            FConnectionState.Deliver(csNotConnected);
            FStartError = std::current_exception();
            throw;
        }
    }

    // The entry's early start: a failure is left for the window's creation handler, which meets
    // it again at its own step (a settings file that cannot be read, a link that does not start)
    // and shows it.
    void StartEarly()
    {
        try {
            Start();
        } catch (const std::exception&) {
        }
    }

private:
    TCustomizationRelay FRelay;
    TConnectionStateRelay FConnectionState;
    TCustomerInfoRelay FCustomerInfo;
    TServerMessageRelay FMessages;
    TPrintJobsRelay FPrintJobs;
    bool FStarted = false;
    std::exception_ptr FStartError;
};

inline TServerLinkStart& ServerLinkStart()
{
    static TServerLinkStart start;
    return start;
}

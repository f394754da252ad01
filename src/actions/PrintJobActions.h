#pragma once

// Pending popups of print jobs (a job's later ones wait behind its first): what the server told
// about a job and, once the user has answered, the answer. The action manager fills and adds
// them, the popup window takes the newest unshown one and writes the answer, the reaction
// handler sends answered ones and removes them.

#include "platform/Secret.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The ordinals travel on the wire as 32-bit integers: never renumber.
enum TPopupMessageType : std::uint8_t
{
    pmtInform = 0,
    pmtAccept = 1,
    pmtAccceptDecline = 2, // spelled with three c, as the server's command set names it
    pmtCostCenter = 3,
    pmtEnterUserDetails = 4,
    pmtJobCode = 5,
};

enum TPopupMessageReactionType : std::uint8_t
{
    pmrOk = 0,
    pmrAccept = 1,
    pmrDecline = 2,
    pmrCostCenter = 3,
    pmrUserDetails = 4,
};

// One cost center a print job may be charged to, as the server lists them.
struct TCostCenterChoice
{
    std::int32_t CostCenterID = 0;
    std::u16string ShortName;
    bool operator==(const TCostCenterChoice&) const = default;
};

// One pending popup. The setters only store; a new action is all zero, empty and false.
class TPrintJobAction
{
public:
    std::int32_t PrintJobID() const { return FPrintJobID; }
    void SetPrintJobID(std::int32_t AValue) { FPrintJobID = AValue; }
    std::int32_t CostCenterID() const { return FCostCenterID; }
    void SetCostCenterID(std::int32_t AValue) { FCostCenterID = AValue; }
    const std::u16string& MessageText() const { return FMessageText; }
    void SetMessageText(const std::u16string& AValue) { FMessageText = AValue; }
    TPopupMessageType MessageType() const { return FMessageType; }
    void SetMessageType(TPopupMessageType AValue) { FMessageType = AValue; }
    TPopupMessageReactionType Answer() const { return FAnswer; }
    void SetAnswer(TPopupMessageReactionType AValue) { FAnswer = AValue; }
    bool Handled() const { return FHandled; }
    void SetHandled(bool AValue) { FHandled = AValue; }
    bool OnceShown() const { return FOnceShown; }
    void SetOnceShown(bool AValue) { FOnceShown = AValue; }
    const std::u16string& TagData() const { return FTagData; }
    void SetTagData(const std::u16string& AValue) { FTagData = AValue; }
    // The previous password is wiped when a new one is set, the last one with the action.
    const TSecretText& TagPassword() const { return FTagPassword; }
    void SetTagPassword(TSecretText AValue) { FTagPassword = std::move(AValue); }
    const std::u16string& DocumentName() const { return FDocumentName; }
    void SetDocumentName(const std::u16string& AValue) { FDocumentName = AValue; }
    const std::u16string& PrinterName() const { return FPrinterName; }
    void SetPrinterName(const std::u16string& AValue) { FPrinterName = AValue; }
    const std::u16string& Status() const { return FStatus; }
    void SetStatus(const std::u16string& AValue) { FStatus = AValue; }
    const std::u16string& Submitted() const { return FSubmitted; }
    void SetSubmitted(const std::u16string& AValue) { FSubmitted = AValue; }
    const std::u16string& Price() const { return FPrice; }
    void SetPrice(const std::u16string& AValue) { FPrice = AValue; }
    const std::u16string& PaperItems() const { return FPaperItems; }
    void SetPaperItems(const std::u16string& AValue) { FPaperItems = AValue; }
    bool DetailsComplete() const { return FDetailsComplete; }
    void SetDetailsComplete(bool AValue) { FDetailsComplete = AValue; }
    bool Mandatory() const { return FMandatory; }
    void SetMandatory(bool AValue) { FMandatory = AValue; }
    bool Cancel() const { return FCancel; }
    void SetCancel(bool AValue) { FCancel = AValue; }
    const std::u16string& JobCode() const { return FJobCode; }
    void SetJobCode(const std::u16string& AValue) { FJobCode = AValue; }
    std::int32_t NumberOfPages() const { return FNumberOfPages; }
    void SetNumberOfPages(std::int32_t AValue) { FNumberOfPages = AValue; }
    // The server waits for the answer (a message action or a details request): the reaction
    // handler sends it back as a reaction, after the chosen cost center for pmrCostCenter.
    bool ReactionExpected() const { return FReactionExpected; }
    void SetReactionExpected(bool AValue) { FReactionExpected = AValue; }
    // The cost centers a pmtCostCenter popup offers; CostCenterID holds the one preselected, and
    // after the answer the one chosen.
    const std::vector<TCostCenterChoice>& CostCenters() const { return FCostCenters; }
    void SetCostCenters(std::vector<TCostCenterChoice> AValue) { FCostCenters = std::move(AValue); }
    // Whether the action is about its print job: all but an informational popup that expects no
    // answer (a simple message of the server, which belongs to no job whatever its id).
    bool BelongsToJob() const { return FMessageType != pmtInform || FReactionExpected; }

private:
    std::u16string FMessageText;
    TPopupMessageReactionType FAnswer = pmrOk;
    bool FHandled = false;
    TPopupMessageType FMessageType = pmtInform;
    std::int32_t FPrintJobID = 0;
    std::u16string FPrice;
    std::u16string FPaperItems;
    std::u16string FDocumentName;
    std::u16string FStatus;
    std::u16string FPrinterName;
    std::u16string FSubmitted;
    bool FDetailsComplete = false;
    std::int32_t FCostCenterID = 0;
    bool FMandatory = false;
    TSecretText FTagPassword;
    std::u16string FTagData;
    bool FOnceShown = false;
    bool FCancel = false;
    std::u16string FJobCode;
    std::int32_t FNumberOfPages = 0;
    bool FReactionExpected = false;
    std::vector<TCostCenterChoice> FCostCenters;
};

// An index outside the list.
class EListError : public std::out_of_range
{
public:
    using std::out_of_range::out_of_range;
};

// An ordered list of actions, oldest at index 0. The list the system uses owns its actions:
// removing one, replacing one or destroying the list frees it. The pages that GetActions returns
// do not own theirs; destroying a page leaves the actions in their owning list.
//
// Every operation takes the list's lock. The lock is recursive, so a caller that needs several
// operations as one step (look up then add; write the answer then Handled; read then remove)
// holds it across them with Hold() or Lock()/Unlock().
class TPrintJobActions
{
public:
    TPrintJobActions() = default;
    TPrintJobActions(const TPrintJobActions&) = delete;
    TPrintJobActions& operator=(const TPrintJobActions&) = delete;

    // Appends the action and returns its index; the list takes it over. A page (not owning)
    // takes no new actions, and no list takes a null action: EListError.
    std::int32_t Add(std::unique_ptr<TPrintJobAction> AObject);
    // The newest action that is complete, unhandled and not yet shown, now marked shown; null
    // when there is none. An action of a job waits behind the job's older unanswered ones (a
    // message that came while the job's print code is pending is shown after it); actions that
    // belong to no job never wait.
    TPrintJobAction* GetAction();
    // Every complete, unhandled action, in list order, each marked shown.
    std::unique_ptr<TPrintJobActions> GetActions();
    // One page of complete, unhandled actions in list order, each marked shown. AOffset counts
    // such actions to skip, not list positions. AMoreItemsAvailable is true when the page filled
    // up before the end of the list, whatever the unscanned rest holds.
    std::unique_ptr<TPrintJobActions> GetActions(std::int32_t APageSize, std::int32_t AOffset,
                                                 bool& AMoreItemsAvailable);
    // The first action from index 0 up with this print job id; null when there is none.
    TPrintJobAction* FindByPrintJobID(std::int32_t APrintJobID);

    std::int32_t Count() const;
    // Throws EListError for an index outside 0..Count-1.
    TPrintJobAction* Items(std::int32_t AIndex) const;
    // Puts the action at the index and frees the one it replaces (owning list only).
    void SetItems(std::int32_t AIndex, std::unique_ptr<TPrintJobAction> AValue);
    // Takes the action out of the list (freeing it when the list owns it) and returns the index
    // it had; -1 when it is not in the list.
    std::int32_t Remove(const TPrintJobAction* AObject);
    bool OwnsObjects() const { return FOwnsObjects; }

    // The answer is in: sets the action's Handled and tells OnActionAnswered. Whoever answers
    // writes the answer fields first, holding the lock across both, so that Handled is never
    // seen before the answer.
    void MarkAnswered(TPrintJobAction* AObject);
    // The details an action waited for are in (a cost-center list): sets its DetailsComplete and
    // tells OnActionAdded, as an add does, since the action may be shown from now on. Whoever
    // completes it writes those details first, holding the lock across both.
    void MarkComplete(TPrintJobAction* AObject);

    // Wake-ups for the threads that wait on the list instead of polling it: OnActionAdded after
    // every Add and MarkComplete, OnActionAnswered after every MarkAnswered. Both run on the thread
    // that changed the list, with the lock held: they only hand a wake-up over and never wait for
    // another thread. Set and cleared under the lock, so at any time.
    using TListEvent = std::function<void()>;
    void SetOnActionAdded(TListEvent AEvent);
    void SetOnActionAnswered(TListEvent AEvent);

    void Lock() const { FLock.lock(); }
    void Unlock() const { FLock.unlock(); }
    [[nodiscard]] std::unique_lock<std::recursive_mutex> Hold() const
    {
        return std::unique_lock<std::recursive_mutex>(FLock);
    }

private:
    struct TNotOwning
    {
    };
    explicit TPrintJobActions(TNotOwning) : FOwnsObjects(false) {}

    // Frees the action only when the list owns it.
    struct TEntryDelete
    {
        bool Owns = true;
        void operator()(TPrintJobAction* AObject) const
        {
            if (Owns)
                delete AObject;
        }
    };
    using TEntry = std::unique_ptr<TPrintJobAction, TEntryDelete>;

    TPrintJobAction* GetPrintJobAction(std::int32_t AIndex) const;
    void SetPrintJobAction(std::int32_t AIndex, std::unique_ptr<TPrintJobAction> AValue);
    void CheckIndex(std::int32_t AIndex) const;
    void CheckOwning() const;
    static void CheckAssigned(const TPrintJobAction* AObject);

    std::vector<TEntry> FItems;
    const bool FOwnsObjects = true;
    TListEvent FOnActionAdded;
    TListEvent FOnActionAnswered;
    mutable std::recursive_mutex FLock;
};

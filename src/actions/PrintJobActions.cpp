/*
 * Keeps the locked list of pending print job popups. Add and SetItems take ownership of actions.
 * MarkAnswered and MarkComplete set an action's flag and fire its wake-up. GetAction and
 * GetActions choose what the popup window shows and mark it shown. Each public method except the
 * Items/SetItems wrappers takes the recursive lock first, and those wrappers lock in the helpers
 * they call, so a thread that already holds it can nest calls. Pages from GetActions hold
 * non-deleting entries that point at the owning list's actions.
 */
#include "actions/PrintJobActions.h"

#include <limits>
#include <string>
#include <unordered_set>

std::int32_t TPrintJobActions::Add(std::unique_ptr<TPrintJobAction> AObject)
{
    std::lock_guard hold(FLock);
    CheckOwning();
    CheckAssigned(AObject.get());
    // If push_back throws, the temporary entry still owns the action and frees it, so nothing
    // leaks.
    FItems.push_back(TEntry(AObject.release(), TEntryDelete{true}));
    const auto index = static_cast<std::int32_t>(FItems.size() - 1);
    if (FOnActionAdded)
        FOnActionAdded();
    return index;
}

void TPrintJobActions::MarkAnswered(TPrintJobAction* AObject)
{
    std::lock_guard hold(FLock);
    CheckAssigned(AObject);
    AObject->SetHandled(true);
    if (FOnActionAnswered)
        FOnActionAnswered();
}

void TPrintJobActions::MarkComplete(TPrintJobAction* AObject)
{
    std::lock_guard hold(FLock);
    CheckAssigned(AObject);
    AObject->SetDetailsComplete(true);
    if (FOnActionAdded)
        FOnActionAdded();
}

void TPrintJobActions::SetOnActionAdded(TListEvent AEvent)
{
    std::lock_guard hold(FLock);
    FOnActionAdded = std::move(AEvent);
}

void TPrintJobActions::SetOnActionAnswered(TListEvent AEvent)
{
    std::lock_guard hold(FLock);
    FOnActionAnswered = std::move(AEvent);
}

TPrintJobAction* TPrintJobActions::GetAction()
{
    std::lock_guard hold(FLock);
    // Only the oldest unanswered action of each job may be shown.
    std::vector<bool> waits(FItems.size(), false);
    // The first pass puts the first unhandled job action of each job id, in list order, into jobs,
    // and marks every later one waiting. For example, job 7 unhandled at 0 and 2 gives waits[2]
    // true. The older action holds the later one back even while it is incomplete.
    std::unordered_set<std::int32_t> jobs;
    for (std::size_t i = 0; i < FItems.size(); ++i) {
        const TPrintJobAction* action = FItems[i].get();
        if (!action->Handled() && action->BelongsToJob() &&
            !jobs.insert(action->PrintJobID()).second)
            waits[i] = true;
    }
    // The second pass walks from the end so the newest eligible action wins. The post-decrement
    // test stops after index 0 without wrapping the unsigned index.
    for (std::size_t i = FItems.size(); i-- > 0;) {
        TPrintJobAction* action = FItems[i].get();
        if (!waits[i] && !action->Handled() && action->DetailsComplete() && !action->OnceShown()) {
            action->SetOnceShown(true);
            return action;
        }
    }
    return nullptr;
}

std::unique_ptr<TPrintJobActions> TPrintJobActions::GetActions()
{
    bool ignored = false;
    // The largest page size and offset 0 give one page covering every eligible action.
    return GetActions(std::numeric_limits<std::int32_t>::max(), 0, ignored);
}

std::unique_ptr<TPrintJobActions> TPrintJobActions::GetActions(std::int32_t APageSize,
                                                               std::int32_t AOffset,
                                                               bool& AMoreItemsAvailable)
{
    std::lock_guard hold(FLock);
    // The non-owning constructor is private, so make_unique cannot reach it.
    std::unique_ptr<TPrintJobActions> page(new TPrintJobActions(TNotOwning{}));
    AMoreItemsAvailable = false;
    std::size_t index = 0;
    std::int32_t eligible = 0;
    std::int32_t added = 0;
    // Example: page size 2, offset 1, and eligible actions at 0, 2, 3 and 5. Index 0 is skipped, 2
    // and 3 are added, and the loop stops at index 4, so more is true. A page size of 0 or less
    // yields an empty page.
    while (index < FItems.size() && added < APageSize) {
        TPrintJobAction* action = FItems[index].get();
        if (!action->Handled() && action->DetailsComplete()) {
            ++eligible;
            if (eligible > AOffset) {
                ++added;
                action->SetOnceShown(true);
                page->FItems.push_back(TEntry(action, TEntryDelete{false}));
            }
        }
        ++index;
    }
    if (index < FItems.size())
        AMoreItemsAvailable = true;
    return page;
}

TPrintJobAction* TPrintJobActions::FindByPrintJobID(std::int32_t APrintJobID)
{
    std::lock_guard hold(FLock);
    for (const auto& entry : FItems) {
        // Handled and informational actions match too.
        if (entry->PrintJobID() == APrintJobID)
            return entry.get();
    }
    return nullptr;
}

std::int32_t TPrintJobActions::Count() const
{
    std::lock_guard hold(FLock);
    return static_cast<std::int32_t>(FItems.size());
}

TPrintJobAction* TPrintJobActions::Items(std::int32_t AIndex) const
{
    return GetPrintJobAction(AIndex);
}

void TPrintJobActions::SetItems(std::int32_t AIndex, std::unique_ptr<TPrintJobAction> AValue)
{
    SetPrintJobAction(AIndex, std::move(AValue));
}

std::int32_t TPrintJobActions::Remove(const TPrintJobAction* AObject)
{
    std::lock_guard hold(FLock);
    for (std::size_t i = 0; i < FItems.size(); ++i) {
        if (FItems[i].get() == AObject) {
            // The entry's deleter frees the action only in an owning list.
            FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

TPrintJobAction* TPrintJobActions::GetPrintJobAction(std::int32_t AIndex) const
{
    std::lock_guard hold(FLock);
    CheckIndex(AIndex);
    return FItems[static_cast<std::size_t>(AIndex)].get();
}

void TPrintJobActions::SetPrintJobAction(std::int32_t AIndex,
                                         std::unique_ptr<TPrintJobAction> AValue)
{
    std::lock_guard hold(FLock);
    CheckOwning();
    CheckIndex(AIndex);
    CheckAssigned(AValue.get());
    // All checks run before release, so a throw leaves AValue owning. Assigning destroys the old
    // entry, which frees the replaced action.
    FItems[static_cast<std::size_t>(AIndex)] = TEntry(AValue.release(), TEntryDelete{true});
}

void TPrintJobActions::CheckIndex(std::int32_t AIndex) const
{
    // The negative test runs first because short-circuiting keeps -1 from reaching the size_t
    // cast, where it would wrap.
    if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= FItems.size())
        throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
}

void TPrintJobActions::CheckOwning() const
{
    // A page refers to actions of another list; an action put into it would belong to no one.
    if (!FOwnsObjects)
        throw EListError("A page of print job actions takes no actions");
}

void TPrintJobActions::CheckAssigned(const TPrintJobAction* AObject)
{
    // Every scan reads the entries' fields, so the list holds no empty entries.
    if (AObject == nullptr)
        throw EListError("No print job action given");
}

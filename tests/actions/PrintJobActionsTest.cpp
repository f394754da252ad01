/*
 * Tests the list of print-job actions shared by the window and the reaction code. The tests cover
 * how GetAction and GetActions pick complete, unhandled actions and mark them shown, how look-up,
 * add, remove and replace behave, and when listeners fire. The fixture fills one list, FList, from
 * short TActionState records and reads it back through Ids and Drain, so each case states its
 * expectations as lists of print-job IDs. The threaded and listener tests take the list's Hold
 * around each compound step, so a look-up and the change that follows it act as one.
 */
#include "actions/PrintJobActions.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// One action's starting flags as an aggregate, so a case reads {id, complete, handled, shown};
// fields left out give a complete, unhandled, never shown action, which GetAction would select.
struct TActionState
{
    std::int32_t id;
    bool complete = true;
    bool handled = false;
    bool shown = false;
};

class PrintJobActionsTest : public ::testing::Test
{
protected:
    // Each test starts with an empty list, and Add takes ownership of every action Fill creates.
    TPrintJobActions FList;

    // Appends one action per state in the given order, so the first state ends at the lowest
    // index; a later Fill appends after earlier ones, which the newest-first checks depend on.
    void Fill(std::initializer_list<TActionState> AStates)
    {
        for (const auto& state : AStates) {
            auto action = std::make_unique<TPrintJobAction>();
            action->SetPrintJobID(state.id);
            action->SetDetailsComplete(state.complete);
            action->SetHandled(state.handled);
            action->SetOnceShown(state.shown);
            FList.Add(std::move(action));
        }
    }

    // Reads IDs by index from any list, including a non-owning page, so a page's order can be
    // compared with an expected vector.
    static std::vector<std::int32_t> Ids(const TPrintJobActions& AList)
    {
        std::vector<std::int32_t> ids;
        ids.reserve(static_cast<std::size_t>(AList.Count()));
        for (std::int32_t i = 0; i < AList.Count(); ++i)
            ids.push_back(AList.Items(i)->PrintJobID());
        return ids;
    }

    // Calls GetAction until it returns null and records IDs in the order handed out; because each
    // hand-out marks the action shown, a second Drain over the same actions returns nothing.
    std::vector<std::int32_t> Drain()
    {
        std::vector<std::int32_t> ids;
        while (TPrintJobAction* action = FList.GetAction())
            ids.push_back(action->PrintJobID());
        return ids;
    }
};

using TIds = std::vector<std::int32_t>;

} // namespace

// Each popup type and reaction must fit one byte and keep its declared position, 0 to 5 and 0 to
// 4; the second half pins a fresh action's defaults: zero numbers, every flag false, every string
// empty, answer pmrOk and type pmtInform.
TEST(PrintJobActionTest, OrdinalsAreTheWireValuesAndANewActionIsBlank)
{
    EXPECT_EQ(sizeof(TPopupMessageType), 1u);
    EXPECT_EQ(sizeof(TPopupMessageReactionType), 1u);
    const int types[] = {pmtInform,     pmtAccept,           pmtAccceptDecline,
                         pmtCostCenter, pmtEnterUserDetails, pmtJobCode};
    const int reactions[] = {pmrOk, pmrAccept, pmrDecline, pmrCostCenter, pmrUserDetails};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(types[i], i);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(reactions[i], i);

    const TPrintJobAction action;
    EXPECT_EQ(action.Answer(), pmrOk);
    EXPECT_EQ(action.MessageType(), pmtInform);
    EXPECT_EQ(action.PrintJobID(), 0);
    EXPECT_EQ(action.CostCenterID(), 0);
    EXPECT_EQ(action.NumberOfPages(), 0);
    EXPECT_FALSE(action.Handled() || action.OnceShown() || action.DetailsComplete() ||
                 action.Mandatory() || action.Cancel());
    EXPECT_TRUE(action.MessageText().empty() && action.TagData().empty() &&
                action.TagPassword().empty() && action.DocumentName().empty() &&
                action.JobCode().empty() && action.Price().empty());
}

// On an empty list both selectors return nothing and report no more items, even with page size 0,
// where a filled list reports more; indexing throws EListError.
TEST_F(PrintJobActionsTest, EmptyListYieldsNothing)
{
    EXPECT_EQ(FList.GetAction(), nullptr);
    EXPECT_EQ(FList.FindByPrintJobID(0), nullptr);
    bool more = true;
    EXPECT_EQ(FList.GetActions(10, 0, more)->Count(), 0);
    EXPECT_FALSE(more);
    more = true;
    EXPECT_EQ(FList.GetActions(0, 0, more)->Count(), 0);
    EXPECT_FALSE(more);
    EXPECT_THROW(FList.Items(0), EListError);
}

// Selection runs from the highest index down, so the most recently added waiting action comes
// first; handing one out only marks it shown and removes nothing.
TEST_F(PrintJobActionsTest, GetActionHandsOutNewestFirstAndEachOnlyOnce)
{
    Fill({{1}, {2}, {3}});
    EXPECT_EQ(Drain(), (TIds{3, 2, 1}));
    EXPECT_EQ(FList.GetAction(), nullptr);
    EXPECT_EQ(FList.Count(), 3) << "handing out removes nothing";

    // A newer action shows before older ones that still wait.
    Fill({{4}, {5}});
    // Taking 5 leaves 4 waiting; 6 is then appended after it and so comes before 4 in the next
    // drain.
    EXPECT_EQ(FList.GetAction()->PrintJobID(), 5);
    Fill({{6}});
    EXPECT_EQ(Drain(), (TIds{6, 4}));
}

// Only complete, unhandled, never shown actions are handed out: 2 was shown, 3 and 7 are handled,
// 4 and 6 are incomplete, which leaves 5 and then 1.
TEST_F(PrintJobActionsTest, GetActionSkipsIncompleteHandledAndShownActions)
{
    Fill({{1},
          {2, true, false, true},
          {3, true, true},
          {4, false},
          {5},
          {6, false, false},
          {7, true, true, false}});
    EXPECT_EQ(Drain(), (TIds{5, 1}));
    // Passing over an action does not mark it, so an incomplete or handled action stays unshown.
    EXPECT_FALSE(FList.FindByPrintJobID(4)->OnceShown());
    EXPECT_FALSE(FList.FindByPrintJobID(7)->OnceShown());
}

// The offset counts eligible actions, not list indexes: with id 2 incomplete the eligible run is
// 1, 3, 4, 5, so size 2 at offset 1 gives 3 and 4 with more set because 5 follows, and offset 3
// gives only 5 with none. Pages follow list order, unlike GetAction. A page size of 0 or less
// gives an empty page yet reports more, and a negative offset acts as 0.
TEST_F(PrintJobActionsTest, PagesCountTheOffsetInEligibleActions)
{
    struct Case
    {
        std::int32_t pageSize, offset;
        TIds expected;
        bool more;
    };
    // A complete, B incomplete, C, D, E complete; none handled.
    const Case cases[] = {
        {2, 1, {3, 4}, true},  {2, 3, {5}, false},
        {2, 0, {1, 3}, true},  {4, 0, {1, 3, 4, 5}, false},
        {1, 3, {5}, false},    {10, 4, {}, false},
        {0, 0, {}, true},      {-1, 0, {}, true},
        {2, -5, {1, 3}, true},
    };
    for (const auto& c : cases) {
        // A fresh list per case, because the OnceShown check below expects only this case's page
        // to be marked.
        TPrintJobActions list;
        for (std::int32_t id = 1; id <= 5; ++id) {
            auto action = std::make_unique<TPrintJobAction>();
            action->SetPrintJobID(id);
            action->SetDetailsComplete(id != 2);
            list.Add(std::move(action));
        }
        // Starting the flag at the opposite of the expected value shows that GetActions sets it
        // rather than leaving it alone.
        bool more = !c.more;
        const auto page = list.GetActions(c.pageSize, c.offset, more);
        EXPECT_EQ(Ids(*page), c.expected) << c.pageSize << "/" << c.offset;
        EXPECT_EQ(more, c.more) << c.pageSize << "/" << c.offset;
        // The page only borrows the list's actions and must not delete them when it goes away.
        EXPECT_FALSE(page->OwnsObjects());
        // Exactly the actions on the page become shown; eligible ones skipped by the offset or
        // lying past the page stay unmarked.
        for (std::int32_t id = 1; id <= 5; ++id) {
            const bool onPage =
                std::find(c.expected.begin(), c.expected.end(), id) != c.expected.end();
            EXPECT_EQ(list.FindByPrintJobID(id)->OnceShown(), onPage)
                << "id " << id << " with " << c.pageSize << "/" << c.offset;
        }
    }
}

// A page of one at offset 0 is filled by action 1, and the flag then reports more merely because
// positions 2 and 3 remain.
TEST_F(PrintJobActionsTest, MoreItemsIsDecidedByPositionAlone)
{
    // The page fills up with 1; 2 and 3 are handled, yet the flag says more.
    Fill({{1}, {2, true, true}, {3, true, true}});
    bool more = false;
    EXPECT_EQ(Ids(*FList.GetActions(1, 0, more)), TIds{1});
    EXPECT_TRUE(more);
}

// Without arguments GetActions lists every complete, unhandled action in list order whether or not
// it was shown, here 1 and 4, and marks them shown, so GetAction then finds nothing.
TEST_F(PrintJobActionsTest, GetActionsReturnsShownButNotHandledOrIncomplete)
{
    Fill({{1, true, false, true}, {2, true, true}, {3, false}, {4}});
    EXPECT_EQ(Ids(*FList.GetActions()), (TIds{1, 4}));
    EXPECT_EQ(FList.GetAction(), nullptr) << "the full listing marked 4 shown";
}

// Duplicate IDs may coexist; the look-up scans from index 0 and returns the first match, so the
// later 7, marked by its job code, is never found this way.
TEST_F(PrintJobActionsTest, FindByPrintJobIdTakesTheLowestIndex)
{
    Fill({{7}, {8}, {7}});
    FList.Items(2)->SetJobCode(u"later");
    EXPECT_EQ(FList.FindByPrintJobID(7), FList.Items(0));
    EXPECT_EQ(FList.FindByPrintJobID(8), FList.Items(1));
    EXPECT_EQ(FList.FindByPrintJobID(9), nullptr);
    EXPECT_EQ(FList.FindByPrintJobID(-7), nullptr);
}

// A page from GetActions is a non-owning view: removing from it detaches the pointer from the page
// only, and it refuses Add and SetItems with EListError, so it can only shrink.
TEST_F(PrintJobActionsTest, OwningListFreesWhatItRemovesAndPagesFreeNothing)
{
    Fill({{1}, {2}, {3}});
    {
        auto page = FList.GetActions();
        ASSERT_EQ(page->Count(), 3);
        EXPECT_EQ(page->Items(1), FList.Items(1));
        // Remove returns the index the action had, here 1.
        EXPECT_EQ(page->Remove(page->Items(1)), 1);
        EXPECT_THROW(page->Add(std::make_unique<TPrintJobAction>()), EListError);
        EXPECT_THROW(page->SetItems(0, std::make_unique<TPrintJobAction>()), EListError);
    }
    // The page is gone; the actions are intact (the sanitizer build would see a use after free).
    ASSERT_EQ(FList.Count(), 3);
    EXPECT_EQ(Ids(FList), (TIds{1, 2, 3}));

    TPrintJobAction* middle = FList.Items(1);
    // On the owning list Remove also returns the former index, and -1 once the pointer is no
    // longer in the list.
    EXPECT_EQ(FList.Remove(middle), 1);
    EXPECT_EQ(FList.Remove(middle), -1);
    EXPECT_EQ(Ids(FList), (TIds{1, 3}));

    auto replacement = std::make_unique<TPrintJobAction>();
    replacement->SetPrintJobID(9);
    // SetItems puts the new action at an existing index and keeps the order of the rest.
    FList.SetItems(0, std::move(replacement));
    EXPECT_EQ(Ids(FList), (TIds{9, 3}));
    // Add returns the new action's index, which is the count before the add.
    EXPECT_EQ(FList.Add(std::make_unique<TPrintJobAction>()), 2);

    // Each out-of-range index and a null action throw EListError and leave the count at 3.
    EXPECT_THROW(FList.Items(3), EListError);
    EXPECT_THROW(FList.Items(-1), EListError);
    EXPECT_THROW(FList.SetItems(3, std::make_unique<TPrintJobAction>()), EListError);
    EXPECT_THROW(FList.Add(nullptr), EListError);
    EXPECT_EQ(FList.Count(), 3);
}

// Each thread takes Hold before touching the list, so look-up and add, take and answer, and scan
// and remove each run as one step. Every job must be shown exactly once even though the consumer
// offers each ID twice, and all must end removed.
TEST_F(PrintJobActionsTest, ThreeThreadsShareTheListUnderItsLock)
{
    // The roles of the system: the consumer thread looks up and adds, the window takes and
    // answers, the reaction handler removes answered actions.
    constexpr std::int32_t Jobs = 2000;
    std::atomic<bool> producing{true};
    std::set<std::int32_t> shown;

    // Both tries for an ID run under one hold, so the second look-up sees the first add and only
    // one action per job enters the list.
    std::thread consumer([this, &producing] {
        for (std::int32_t id = 0; id < Jobs; ++id) {
            // The server may announce a job twice; the look-up and the add are one step.
            auto hold = FList.Hold();
            for (int repeat = 0; repeat < 2; ++repeat) {
                if (FList.FindByPrintJobID(id) != nullptr)
                    continue;
                auto action = std::make_unique<TPrintJobAction>();
                action->SetPrintJobID(id);
                action->SetDetailsComplete(true);
                FList.Add(std::move(action));
            }
        }
        producing = false;
    });
    std::thread window([this, &producing, &shown] {
        for (;;) {
            // Read before taking the hold: if production had ended by then, every add is already
            // in the list, so an empty GetAction in this round means the work is done.
            const bool lastRound = !producing;
            auto hold = FList.Hold();
            TPrintJobAction* action = FList.GetAction();
            if (action == nullptr) {
                if (lastRound)
                    return;
                continue;
            }
            // A false result from insert would mean GetAction handed out the same job twice.
            EXPECT_TRUE(shown.insert(action->PrintJobID()).second);
            action->SetAnswer(pmrUserDetails);
            action->SetHandled(true);
        }
    });
    std::thread reactionHandler([this, &producing] {
        while (producing || FList.Count() > 0) {
            auto hold = FList.Hold();
            // Walking from the end keeps the remaining indexes valid while Remove shifts later
            // items down.
            for (std::int32_t i = FList.Count() - 1; i >= 0; --i) {
                TPrintJobAction* action = FList.Items(i);
                if (action->Handled()) {
                    EXPECT_EQ(action->Answer(), pmrUserDetails);
                    FList.Remove(action);
                }
            }
        }
    });
    consumer.join();
    window.join();
    reactionHandler.join();
    EXPECT_EQ(shown.size(), static_cast<std::size_t>(Jobs));
    EXPECT_EQ(FList.Count(), 0);
}

// Listeners run inside Add and MarkAnswered after the change is made, so a callback reading the
// list sees the new last action or the handled flag already set; MarkAnswered sets Handled itself.
TEST_F(PrintJobActionsTest, AddAndAnswerTellTheirListenersOnceTheChangeIsInPlace)
{
    std::vector<std::string> heard;
    FList.SetOnActionAdded([&] {
        // The new action is in, and the list is still held by the adding thread.
        heard.push_back("added " + std::to_string(FList.Items(FList.Count() - 1)->PrintJobID()));
    });
    FList.SetOnActionAnswered([&] {
        std::string handled;
        for (std::int32_t i = 0; i < FList.Count(); ++i)
            if (FList.Items(i)->Handled())
                handled += " " + std::to_string(FList.Items(i)->PrintJobID());
        heard.push_back("answered" + handled);
    });
    Fill({{1}, {2}});
    {
        const auto hold = FList.Hold();
        TPrintJobAction* action = FList.FindByPrintJobID(2);
        action->SetTagData(u"t");
        FList.MarkAnswered(action);
        EXPECT_TRUE(action->Handled());
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"added 1", "added 2", "answered 2"}));
    // A null action throws EListError and adds nothing to heard.
    EXPECT_THROW(FList.MarkAnswered(nullptr), EListError);

    // Passing nullptr clears a listener; afterwards adding 3 and answering 1 still work but heard
    // stays at three entries.
    FList.SetOnActionAdded(nullptr);
    FList.SetOnActionAnswered(nullptr);
    Fill({{3}});
    FList.MarkAnswered(FList.FindByPrintJobID(1));
    EXPECT_TRUE(FList.FindByPrintJobID(1)->Handled());
    EXPECT_EQ(heard.size(), 3u);
}

// MarkComplete sets DetailsComplete and then calls the added listener, so an action waiting for
// details becomes selectable as if newly added: 2, skipped by the first drain, is complete when
// the listener reads the list and is then handed out alone.
TEST_F(PrintJobActionsTest, AnActionThatBecomesCompleteIsSelectableAndWakesTheWindowAsAnAddDoes)
{
    Fill({{1}, {2, false}, {3}});
    EXPECT_EQ(Drain(), (TIds{3, 1}));
    std::vector<std::string> heard;
    FList.SetOnActionAdded([&] {
        // Told with the action already complete, while the completing thread holds the list.
        std::string complete;
        for (std::int32_t i = 0; i < FList.Count(); ++i)
            if (FList.Items(i)->DetailsComplete())
                complete += " " + std::to_string(FList.Items(i)->PrintJobID());
        heard.push_back("added, complete:" + complete);
    });
    {
        const auto hold = FList.Hold();
        TPrintJobAction* waiting = FList.FindByPrintJobID(2);
        waiting->SetCostCenters({{5, u"Sales"}});
        FList.MarkComplete(waiting);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"added, complete: 1 2 3"}));
    EXPECT_EQ(Drain(), (TIds{2}));
    // A null action throws EListError.
    EXPECT_THROW(FList.MarkComplete(nullptr), EListError);
    FList.SetOnActionAdded(nullptr);
}

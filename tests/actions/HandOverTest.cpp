// Values handed from a link thread to the window's thread: the newest waits, older ones go, and
// answers nobody asked for are dropped.

#include "actions/HandOver.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

// Put returns hoWake only when nothing is waiting. Later puts overwrite the waiting value and
// return hoReplaced, so the receiver is woken once per value it takes.
TEST(HandOverTest, OnlyTheNewestValueWaitsAndOnlyTheFirstOneWakes)
{
    TNewestValueHandOver<std::vector<int>> handOver;
    EXPECT_FALSE(handOver.Take());
    // The hand-over is empty at this point, so this first value asks for a wake-up.
    EXPECT_EQ(handOver.Put({1}), THandOverResult::hoWake);
    EXPECT_EQ(handOver.Put({2, 2}), THandOverResult::hoReplaced);
    EXPECT_EQ(handOver.Put({3, 3, 3}), THandOverResult::hoReplaced);
    // Values {2, 2} and {3, 3, 3} each overwrote a value that had not been taken yet, which makes
    // two replacements.
    EXPECT_EQ(handOver.Replaced(), 2u);
    EXPECT_EQ(handOver.Take(), (std::vector<int>{3, 3, 3}));
    EXPECT_FALSE(handOver.Waiting());
    EXPECT_FALSE(handOver.Take());
    // Taken: the next value wakes again.
    EXPECT_EQ(handOver.Put({4}), THandOverResult::hoWake);
    // Clear throws away the waiting {4} without it being taken, so the next Take finds nothing.
    handOver.Clear();
    EXPECT_FALSE(handOver.Take());
}

// The merge callback receives the newer value and the older value that it replaces, and may move
// parts of the older one into the newer one.
TEST(HandOverTest, AMergeLetsTheNewerValueKeepPartsOfTheOlderOne)
{
    struct TValue
    {
        std::string Text;
        std::string Picture;
    };
    const auto keepPicture = [](TValue& ANewer, TValue&& AOlder) {
        if (ANewer.Picture.empty())
            ANewer.Picture = std::move(AOlder.Picture);
    };
    TNewestValueHandOver<TValue> handOver;
    handOver.Put({"a", "logo 1"}, keepPicture);
    // "b" brings no picture, so the merge carries "logo 1" over from "a".
    handOver.Put({"b", ""}, keepPicture);
    auto taken = handOver.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->Text, "b");
    EXPECT_EQ(taken->Picture, "logo 1");

    handOver.Put({"c", "logo 2"}, keepPicture);
    // "d" has a picture of its own, so "logo 2" from "c" is dropped together with "c".
    handOver.Put({"d", "logo 3"}, keepPicture);
    taken = handOver.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->Text, "d");
    EXPECT_EQ(taken->Picture, "logo 3");
}

// Each Asked lets one answer in. Answers beyond the number asked return hoUnasked and are not
// stored. The table traces asked and answer counts through Put.
TEST(HandOverTest, AnswersAreTakenOnlyForRequestsWithoutAnAnswer)
{
    struct TCase
    {
        const char* Name;
        int Asked;
        int Answers;
        std::vector<THandOverResult> Expected;
    };
    using enum THandOverResult;
    // For two asked and three answers, the first answer wakes, the second replaces it and uses up
    // the second request, and the third finds no request left.
    const TCase cases[] = {
        {"nothing asked", 0, 2, {hoUnasked, hoUnasked}},
        {"one asked, one answer", 1, 1, {hoWake}},
        {"one asked, a flood", 1, 4, {hoWake, hoUnasked, hoUnasked, hoUnasked}},
        {"two asked, answered together", 2, 3, {hoWake, hoReplaced, hoUnasked}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TAskedHandOver<int> handOver;
        for (int i = 0; i < c.Asked; ++i)
            handOver.Asked();
        std::vector<THandOverResult> results;
        for (int i = 1; i <= c.Answers; ++i)
            results.push_back(handOver.Put(i));
        EXPECT_EQ(results, c.Expected);
        // After the answers, no request is left open in any row, including the row where nothing
        // was asked.
        EXPECT_EQ(handOver.AskedWithoutAnswer(), 0u);
        // The newest answer that was taken waits.
        const auto taken = handOver.Take();
        // The value left waiting is the last answer that was accepted, which is min(asked,
        // answers). For two asked and three answers that is 2.
        if (c.Asked == 0)
            EXPECT_FALSE(taken);
        else
            EXPECT_EQ(taken, std::min(c.Asked, c.Answers));
    }
}

// Forget clears both the waiting value and the requests still open. Here two were asked and one
// was answered, so one request was still open before Forget.
TEST(HandOverTest, ForgetDropsWhatWaitsAndEveryLaterAnswer)
{
    TAskedHandOver<int> handOver;
    handOver.Asked();
    handOver.Asked();
    EXPECT_EQ(handOver.Put(1), THandOverResult::hoWake);
    handOver.Forget();
    EXPECT_FALSE(handOver.Take());
    // The request left open before Forget no longer admits an answer.
    EXPECT_EQ(handOver.Put(2), THandOverResult::hoUnasked);
}

TEST(HandOverTest, PerKeyTheNewestWaitsAndOnlySoManyKeysWait)
{
    using enum THandOverResult;
    // At most two keys may have a value waiting at the same time.
    TNewestByKeyHandOver<int, std::string> handOver(2);
    const std::vector<THandOverResult> results = {
        handOver.Put(1, "one"),   handOver.Put(2, "two"),       handOver.Put(1, "one again"),
        handOver.Put(3, "three"), handOver.Put(2, "two again"),
    };
    // Key 1 wakes, key 2 queues behind it, key 1 again replaces its own value, key 3 finds two
    // keys already waiting and is refused, and key 2 again replaces its value.
    EXPECT_EQ(results,
              (std::vector<THandOverResult>{hoWake, hoQueued, hoReplaced, hoFull, hoReplaced}));
    // One value per key, the newest for each key, with the refused "three" absent.
    EXPECT_EQ(handOver.TakeAll(), (std::vector<std::string>{"one again", "two again"}));
    EXPECT_TRUE(handOver.TakeAll().empty());
    // TakeAll emptied every key, so a new key is accepted again and asks for a wake-up.
    EXPECT_EQ(handOver.Put(3, "three"), hoWake);
}

// A link thread floods while the receiver's thread takes: every wake-up finds a value or was
// served by an earlier take, no more wake-ups are asked for than values taken, and the last
// value is never lost.
TEST(HandOverTest, AFloodFromAnotherThreadWakesBoundedAndEndsWithTheNewest)
{
    // Enough puts that the taking loop and the putting thread overlap many times.
    constexpr int Count = 20000;
    TNewestValueHandOver<int> handOver;
    std::atomic<int> wakes{0};
    std::thread link([&] {
        for (int i = 1; i <= Count; ++i)
            if (handOver.Put(i) == THandOverResult::hoWake)
                ++wakes;
    });
    int taken = 0;
    int last = 0;
    // Take is polled without blocking until the final value has been seen, so the loop ends only
    // if the newest value is never lost.
    while (last != Count) {
        if (const auto value = handOver.Take()) {
            // The values taken rise strictly, so no older value ever comes out after a newer one.
            ASSERT_GT(*value, last);
            last = *value;
            ++taken;
        }
    }
    link.join();
    // Every put that returned hoWake is matched by exactly one value taken, and no value is left
    // waiting at the end.
    EXPECT_EQ(wakes.load(), taken);
    EXPECT_FALSE(handOver.Waiting());
}

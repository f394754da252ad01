// The hand-over of the link's customization to a window that may not exist yet.

#include "actions/ServerLinkStart.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using TReceived = TCustomization;

// A window's listener: copies what it gets, as the window does.
TCustomizationEvent Recorder(std::vector<TReceived>& AInto)
{
    return [&AInto](const std::u16string& ALinkText, const std::u16string& ALinkURL,
                    const std::u16string& ACustomText, std::span<const std::uint8_t> ALogo,
                    bool AAlways, bool ABalance) {
        AInto.push_back(
            {ALinkText, ALinkURL, ACustomText, {ALogo.begin(), ALogo.end()}, AAlways, ABalance});
    };
}

void Deliver(TCustomizationRelay& ARelay, const TReceived& ASent)
{
    // The link's stream is valid only during the call: overwritten right after it.
    std::vector<std::uint8_t> stream = ASent.Logo;
    ARelay.Deliver(ASent.LinkText, ASent.LinkURL, ASent.CustomText, stream, ASent.AlwaysShowDetails,
                   ASent.ShowBalance);
    std::fill(stream.begin(), stream.end(), std::uint8_t(0xEE));
}

} // namespace

TEST(CustomizationRelayTest, WhatCameBeforeTheWindowReachesItMergedIntoOneThenEachGoesStraightOn)
{
    const TReceived sent[] = {
        {u"Shop", u"https://a.example/", u"first", {'B', 'M', 1, 2, 3}, true, false},
        {u"", u"", u"second, no logo", {}, false, true},
        {u"Later", u"https://b.example/", u"after the window", {'B', 'M', 9}, false, false},
    };
    TCustomizationRelay relay;
    std::vector<TReceived> received;
    Deliver(relay, sent[0]);
    Deliver(relay, sent[1]);
    EXPECT_TRUE(received.empty());

    // As if both had been applied in turn: the second's texts and flags, the first's logo.
    relay.Attach(Recorder(received));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (TReceived{u"", u"", u"second, no logo", sent[0].Logo, false, true}));

    Deliver(relay, sent[2]);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], sent[2]);

    // A window attached anew gets nothing twice.
    std::vector<TReceived> again;
    relay.Attach(Recorder(again));
    EXPECT_TRUE(again.empty());
}

TEST(CustomizationRelayTest, ANewerLogoBeforeTheWindowReplacesTheOlderOne)
{
    TCustomizationRelay relay;
    std::vector<TReceived> received;
    // A server flooding the start with large logos leaves one copy waiting, the newest.
    for (std::uint8_t i = 1; i <= 100; ++i)
        Deliver(relay, {u"", u"", u"", std::vector<std::uint8_t>(4096, i), false, false});
    relay.Attach(Recorder(received));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Logo, std::vector<std::uint8_t>(4096, 100));
}

TEST(CustomizationRelayTest, ResetDropsWhatWaitsAndDetaches)
{
    TCustomizationRelay relay;
    std::vector<TReceived> received;
    relay.Attach(Recorder(received));
    relay.Reset();
    Deliver(relay, {u"old", u"", u"", {}, false, false});
    relay.Reset();
    EXPECT_TRUE(received.empty());
    relay.Attach(Recorder(received));
    EXPECT_TRUE(received.empty());
}

// The consumer thread delivers while the user-interface thread attaches the window: what came
// before the attach arrives merged into one, everything after it once and in order, and the
// newest always arrives, whichever side wins.
TEST(CustomizationRelayTest, DeliveriesDuringTheAttachAreNeitherLostNorDoubled)
{
    constexpr int Count = 300;
    const auto number = [](const TReceived& AReceived) {
        return std::stoi(std::string(AReceived.LinkText.begin(), AReceived.LinkText.end()));
    };
    for (int round = 0; round < 20; ++round) {
        TCustomizationRelay relay;
        std::vector<TReceived> received;
        std::thread consumer([&relay] {
            for (int i = 0; i < Count; ++i) {
                const std::string text = std::to_string(i);
                Deliver(relay,
                        {std::u16string(text.begin(), text.end()), u"", u"", {}, false, false});
            }
        });
        relay.Attach(Recorder(received));
        consumer.join();
        ASSERT_FALSE(received.empty());
        const int first = number(received.front());
        ASSERT_EQ(received.size(), std::size_t(Count - first));
        for (std::size_t i = 0; i < received.size(); ++i)
            ASSERT_EQ(number(received[i]), first + static_cast<int>(i));
    }
}

#include "KarvexFleet.h"
#include "KarvexSimServer.h"
#include "LinkTestKeys.h"
#include "LinkTestSupport.h"
#include "TempDataFolder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

using namespace std::chrono_literals;

namespace {

std::string Hex(std::span<const std::uint8_t> ABytes)
{
    std::string text;
    char digits[3];
    for (const auto byte : ABytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

constexpr std::size_t FleetSize = 20;

} // namespace

// Twenty client cores whose server restarts (away for 300 ms): each session was answered, so
// each client logs the loss and its restored session, and the fleet comes back spread over the
// 1.5 s reconnect window of the machine file instead of in one burst when the server returns.
TEST(FleetTest, ClientsWhoseServerRestartedComeBackSpreadOverTheWindow)
{
    TTempDataFolder folder;
    std::filesystem::create_directories(folder.DataPath() / "ini");
    WriteFileBytes(folder.DataPath() / "ini" / "karvexclient.ini",
                   "[connection]\nserver address=127.0.0.1\npre-shared key=" + Hex(PreSharedKey) +
                       "\ngreeting=" + Hex(Greeting) + "\nreconnect window (ms)=1500\n");

    TSimServerSettings serverSettings;
    serverSettings.Port = 0;
    serverSettings.PreSharedKey = PreSharedKey;
    serverSettings.Greeting = Greeting;
    // Answers the customer info every client asks for at its login.
    serverSettings.Account = DemoSimAccount();
    TSimServer server(serverSettings, nullptr);
    server.Start();

    TFleetSettings settings;
    settings.Clients = FleetSize;
    settings.Seed = 1;
    settings.Options.Link.Port = server.Port();
    settings.Options.Link.ConnectTimeout = 2s;
    settings.Options.Link.Reconnect.Backoff.First = 200ms;
    settings.Options.Link.Reconnect.Backoff.StableSession = 300ms;
    TLogCapture log;
    TKarvexFleet fleet(settings);
    fleet.Start();
    ASSERT_TRUE(fleet.WaitForConnected(FleetSize, 20s));
    ASSERT_TRUE(WaitForCondition([&] { return server.LoggedInCount() == FleetSize; }));
    // Every session has been answered: the restart ends sessions that proved the key.
    ASSERT_TRUE(fleet.WaitForAnswers(FleetSize, 10s));

    EXPECT_EQ(server.GoAway(300ms), FleetSize);
    ASSERT_TRUE(fleet.WaitForFewerConnected(FleetSize, 5s));
    ASSERT_TRUE(fleet.WaitForConnected(FleetSize, 15s));
    const auto dropped = fleet.Losses().front().At;
    const TFleetTimeline timeline = FleetTimeline(fleet.Logins(), dropped, 100ms);
    RecordProperty("timeline", FormatFleetTimeline(timeline, FleetSize));
    EXPECT_EQ(timeline.Total, FleetSize);
    // Uniform over 1.5 s is about two logins per 100 ms; all at once would be twenty.
    EXPECT_LE(timeline.MaxSliding, 7u) << FormatFleetTimeline(timeline, FleetSize);
    EXPECT_LE(timeline.Last, 4s) << FormatFleetTimeline(timeline, FleetSize);
    // The middle 80 % of the fleet: spread over most of the window, where clients that all try
    // again at once arrive within a few hundred milliseconds of the server's return.
    std::vector<TFleetClock::duration> offsets;
    for (const TFleetEvent& login : fleet.Logins())
        if (login.At >= dropped)
            offsets.push_back(login.At - dropped);
    std::sort(offsets.begin(), offsets.end());
    ASSERT_EQ(offsets.size(), FleetSize);
    const auto middle = offsets[FleetSize * 9 / 10 - 1] - offsets[FleetSize / 10];
    RecordProperty(
        "middle_80_percent_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(middle).count()));
    EXPECT_GE(middle, 800ms) << FormatFleetTimeline(timeline, FleetSize);

    const auto lines = log.Lines();
    const auto count = [&](const std::string& AText) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& ALine) {
            return ALine.find(AText) != std::string::npos;
        });
    };
    EXPECT_EQ(count("is lost, trying to reconnect."), static_cast<long>(FleetSize));
    EXPECT_EQ(count("is successfully restored."), static_cast<long>(FleetSize));
    EXPECT_EQ(count("pre-shared key"), 0);
}

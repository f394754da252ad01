#include "link/KarvexReconnectBackoff.h"

#include "KarvexTestPeer.h"
#include "LinkTestKeys.h"
#include "LinkTestSupport.h"
#include "TestPayload.h"
#include "link/BusinessServerInterface.h"
#include "link/KarvexClientReceiveThread.h"
#include "link/KarvexCommandQueue.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

namespace {

TKarvexRandom Fixed(double AFraction)
{
    return [AFraction] { return AFraction; };
}

// Full jitter: each wait is the random fraction of a cap that doubles from the first wait up to
// the longest, so a fraction of 1 gives the caps themselves and 0 an attempt at once.
TEST(ReconnectBackoffTest, EachWaitIsDrawnUniformlyUnderACapThatDoublesUpToTheLongest)
{
    struct Case
    {
        double Fraction;
        std::vector<std::chrono::milliseconds> Waits;
    };
    const Case cases[] = {
        {1.0, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
        {0.5, {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s}},
        {0.0, {0s, 0s, 0s, 0s, 0s, 0s, 0s, 0s}},
    };
    for (const Case& c : cases) {
        TKarvexReconnectBackoff backoff({1s, 60s, 5s, 8s}, Fixed(c.Fraction));
        std::vector<std::chrono::milliseconds> waits;
        waits.reserve(c.Waits.size());
        for (std::size_t i = 0; i < c.Waits.size(); ++i)
            waits.push_back(backoff.NextDelay());
        EXPECT_EQ(waits, c.Waits) << "fraction " << c.Fraction;
        backoff.Reset();
        EXPECT_EQ(backoff.NextDelay(), c.Waits.front()) << "a session that lived starts it again";
    }
}

// After a session that ended normally the first attempt comes within the window, and attempts
// that fail after it keep the window as their smallest cap, so the clients of a server that is
// still down do not crowd into the first second after it.
TEST(ReconnectBackoffTest, TheReconnectAfterASessionIsSpreadOverTheWindowWhichStaysTheSmallestCap)
{
    TKarvexReconnectBackoff backoff({1s, 60s, 5s, 8s}, Fixed(1.0));
    EXPECT_EQ(backoff.SpreadDelay(), 8s);
    std::vector<std::chrono::milliseconds> caps;
    caps.reserve(7);
    for (int i = 0; i < 7; ++i)
        caps.push_back(backoff.NextDelay());
    EXPECT_EQ(caps, (std::vector<std::chrono::milliseconds>{8s, 8s, 8s, 8s, 16s, 32s, 60s}));
    EXPECT_EQ(backoff.SpreadDelay(), 8s) << "every spread starts the count again";
    EXPECT_EQ(backoff.NextDelay(), 8s);
    backoff.Reset();
    EXPECT_EQ(backoff.NextDelay(), 1s) << "a session that lived drops the window floor";

    TKarvexReconnectBackoff quarter({1s, 60s, 5s, 8s}, Fixed(0.25));
    EXPECT_EQ(quarter.SpreadDelay(), 2s);
    TKarvexReconnectBackoff wide({1s, 60s, 5s, 120s}, Fixed(1.0));
    EXPECT_EQ(wide.SpreadDelay(), 120s) << "a site may widen the window beyond the longest wait";
    EXPECT_EQ(wide.NextDelay(), 60s);
}

// Two hundred clients that lost their server at the same moment: their first attempts fill the
// window evenly, without a crowd at its start.
TEST(ReconnectBackoffTest, ClientsThatLostTheServerTogetherArriveEvenlyOverTheWindow)
{
    constexpr int Clients = 200;
    std::vector<int> tenths(10, 0);
    for (std::uint32_t seed = 1; seed <= Clients; ++seed) {
        TKarvexReconnectBackoff backoff({1s, 60s, 5s, 8s}, SeededKarvexRandom(seed));
        const auto wait = backoff.SpreadDelay();
        ASSERT_GE(wait, 0ms);
        ASSERT_LE(wait, 8s);
        ++tenths[std::min<std::size_t>(static_cast<std::size_t>(wait / 800ms), 9)];
    }
    for (std::size_t i = 0; i < tenths.size(); ++i) {
        EXPECT_GE(tenths[i], Clients / 10 / 2) << "tenth " << i;
        EXPECT_LE(tenths[i], Clients / 10 * 2) << "tenth " << i;
    }
}

TEST(ReconnectClassificationTest, HowAnEndedConnectionIsFollowedUp)
{
    using enum TKarvexReconnectCause;
    const TKarvexBackoffSettings settings{1s, 60s, 5s, 8s};
    struct Case
    {
        const char* Name;
        TKarvexSessionEnd End;
        TKarvexReconnectDecision Expected;
    };
    // Connected, LoggedIn, Answered, DroppedForProtocolError, Lived, PreviousShort
    const Case cases[] = {
        {"refused or timed-out connect",
         {false, false, false, false, 0ms, false},
         {true, Unreachable}},
        {"closed in the handshake",
         {true, false, false, false, 0ms, false},
         {true, EndedBeforeLogin}},
        {"closed right after the login, nothing sent",
         {true, true, false, false, 300ms, false},
         {true, ClosedAfterLogin}},
        {"answered, closed 1 s after the login",
         {true, true, true, false, 1s, false},
         {false, None}},
        {"answered, dropped by the network after an hour",
         {true, true, true, false, 1h, false},
         {false, None}},
        {"nothing sent but lived past the stable time",
         {true, true, false, false, 5s, true},
         {false, None}},
        {"answered, short, after a short one",
         {true, true, true, false, 2s, true},
         {true, ClosedSoonAgain}},
        {"answered, lived, after a short one", {true, true, true, false, 6s, true}, {false, None}},
        {"nothing sent, short, after a short one",
         {true, true, false, false, 2s, true},
         {true, ClosedAfterLogin}},
        {"broken header soon after the login", {true, true, true, true, 1s, false}, {true, None}},
        {"broken header after a long session",
         {true, true, true, true, 10min, false},
         {false, None}},
    };
    for (const Case& c : cases) {
        const TKarvexReconnectDecision decision = ClassifySessionEnd(c.End, settings);
        EXPECT_EQ(decision.BackOff, c.Expected.BackOff) << c.Name;
        EXPECT_EQ(decision.Cause, c.Expected.Cause) << c.Name;
    }
}

// Virtual time for the receive thread: every back-off wait jumps to its deadline at once and is
// noted, so the attempts of many minutes happen in a moment. An attempt follows each wait.
class TVirtualClock final : public TKarvexLinkClock
{
public:
    time_point Now() const override
    {
        std::lock_guard lock(FLock);
        return FNow;
    }
    bool WaitUntil(time_point ADeadline, const TSleep& ASleep) override
    {
        {
            std::lock_guard lock(FLock);
            FNow = std::max(FNow, ADeadline);
            FWaitEnds.push_back(FNow - time_point{});
        }
        return ASleep(0ms);
    }
    void Advance(std::chrono::milliseconds ADelta)
    {
        std::lock_guard lock(FLock);
        FNow += ADelta;
    }
    std::chrono::steady_clock::duration Elapsed() const { return Now() - time_point{}; }
    // The virtual moments of the attempts: the start, then the end of every wait.
    std::vector<std::chrono::steady_clock::duration> Attempts() const
    {
        std::lock_guard lock(FLock);
        std::vector<std::chrono::steady_clock::duration> attempts{0s};
        attempts.insert(attempts.end(), FWaitEnds.begin(), FWaitEnds.end());
        return attempts;
    }

private:
    mutable std::mutex FLock;
    time_point FNow{};
    std::vector<std::chrono::steady_clock::duration> FWaitEnds;
};

// How the server fails the client in a storm test.
enum class TServerFault
{
    Refuses,
    AcceptsAndCloses,
    ClosesAfterTheLogin,
};

// A server on its own thread that fails every connection the same way.
class TFailingServer
{
public:
    explicit TFailingServer(TServerFault AFault) : FFault(AFault)
    {
        if (FFault == TServerFault::Refuses) {
            FPeer.StopListening();
            return;
        }
        FThread = std::thread([this] {
            while (!FStop) {
                if (!FPeer.Accept(50ms))
                    continue;
                ++FAccepted;
                try {
                    if (FFault == TServerFault::ClosesAfterTheLogin)
                        FPeer.ServeLogin(PreSharedKey, Greeting, FirstSessionKey);
                } catch (const ETestPeerError&) {
                }
                FPeer.CloseConnection();
            }
        });
    }
    ~TFailingServer()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    std::uint16_t Port() const { return FPeer.Port(); }
    int Accepted() const { return FAccepted; }

private:
    TServerFault FFault;
    TKarvexTestPeer FPeer;
    std::atomic<bool> FStop{false};
    std::atomic<int> FAccepted{0};
    std::thread FThread;
};

// A receive thread on virtual time, connecting to a loopback port.
struct TVirtualLink
{
    TVirtualLink(std::uint16_t APort, const TKarvexReceiveTimings& ATimings,
                 TKarvexRandom ARandom = SeededKarvexRandom(1))
    {
        Client.SetHost(u"127.0.0.1");
        Client.SetPort(APort);
        Client.SetConnectTimeout(std::chrono::milliseconds(2000));
        TKarvexReconnectSettings reconnect;
        reconnect.Clock = Clock;
        reconnect.Random = std::move(ARandom);
        Thread = std::make_unique<TKarvexClientReceiveThread>(
            Client, Queue, PreSharedKey, u"bob", u"PC1", Greeting, ATimings, reconnect);
    }
    TTcpClient Client;
    TKarvexClientCommandQueue Queue{10, 50ms, 50ms};
    std::shared_ptr<TVirtualClock> Clock = std::make_shared<TVirtualClock>();
    std::unique_ptr<TKarvexClientReceiveThread> Thread;
};

struct TStormCase
{
    const char* Name;
    TServerFault Fault;
    std::string StreakLine;
};

class ReconnectStormTest : public ::testing::TestWithParam<TStormCase>
{
};

} // namespace

// Six virtual minutes against a server that fails every attempt: few attempts at the start,
// about two a minute once the back-off has grown, and one log line for the whole streak.
TEST_P(ReconnectStormTest, BacksOffAndLogsOneLinePerStreak)
{
    const TStormCase& c = GetParam();
    TFailingServer server(c.Fault);
    TVirtualLink link(server.Port(), {300ms, 100ms, 300ms, 20ms});
    auto& clock = link.Clock;
    TLogCapture log;
    link.Thread->Start();
    ASSERT_TRUE(WaitForCondition([&] { return clock->Elapsed() >= 6min + 30s; }, 20s));
    link.Thread->Terminate();
    link.Client.Disconnect();
    link.Thread.reset();
    const auto attempts = clock->Attempts();
    const auto count = [&](std::chrono::seconds AFrom, std::chrono::seconds ATo) {
        return std::count_if(attempts.begin(), attempts.end(),
                             [&](auto AAt) { return AAt >= AFrom && AAt < ATo; });
    };
    EXPECT_LE(count(0s, 30s), 10) << c.Name;
    // At the longest cap the waits average 30 s.
    EXPECT_LE(count(3min, 6min + 30s), 12) << c.Name;
    if (c.Fault != TServerFault::Refuses) {
        EXPECT_GE(server.Accepted(), static_cast<int>(attempts.size()) - 1)
            << "each wait is followed by an attempt";
    }

    const auto lines = log.Lines();
    std::size_t bytes = 0;
    for (const auto& line : lines)
        bytes += line.size() + 2;
    EXPECT_LT(bytes, 2048u) << "six minutes of log";
    const auto streakLines = log.LinesWith(c.StreakLine);
    ASSERT_EQ(lines.size(), 1u) << "no line per attempt";
    EXPECT_EQ(streakLines.size(), 1u) << c.Name << ": " << lines[0];
    RecordProperty("attempts_in_6_virtual_minutes", static_cast<int>(attempts.size()));
    RecordProperty("log_bytes", static_cast<int>(bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ReconnectStormTest,
    ::testing::Values(
        TStormCase{"refused", TServerFault::Refuses,
                   "Connection to BusinessServer 127.0.0.1 cannot be made (" + RefusedSocketError},
        TStormCase{"accepts and closes", TServerFault::AcceptsAndCloses,
                   "Connection to BusinessServer 127.0.0.1 ends before the login ("},
        TStormCase{"closes after the login", TServerFault::ClosesAfterTheLogin,
                   "Connection to BusinessServer 127.0.0.1 is closed by the server right after "
                   "the login, trying again at growing intervals of up to 60 s. Check the "
                   "pre-shared key and the greeting in the machine file."}),
    [](const auto& AInfo) {
        std::string name = AInfo.param.Name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// A session that lives past the stable time ends the streak: its login line, held back while
// the streak ran, is written then, and its loss is followed by an attempt within the window.
TEST(ReconnectStreakTest, ASessionThatLivesEndsTheStreakAndTheNextLossReconnectsWithinTheWindow)
{
    TKarvexTestPeer peer;
    TEventRecorder events; // outlives the thread that records into it
    TVirtualLink link(peer.Port(), {2s, 50ms, 300ms, 20ms}, Fixed(0.25));
    auto& clock = link.Clock;
    auto& thread = *link.Thread;
    TLogCapture log;
    thread.OnConnectionEstablished = [&] { events.Add("up"); };
    thread.OnConnectionRestored = [&] { events.Add("up"); };
    thread.OnConnectionLost = [&] { events.Add("lost"); };
    thread.Start();

    // Two sessions closed right after their login: the second and third attempts wait.
    for (int session = 1; session <= 2; ++session) {
        ASSERT_TRUE(peer.Accept());
        peer.ServeLogin(PreSharedKey, Greeting, FirstSessionKey);
        ASSERT_TRUE(events.WaitFor("up", static_cast<std::size_t>(session)));
        peer.CloseConnection();
        ASSERT_TRUE(events.WaitFor("lost", static_cast<std::size_t>(session)));
    }
    ASSERT_TRUE(peer.Accept());
    peer.ServeLogin(PreSharedKey, Greeting, FirstSessionKey);
    ASSERT_TRUE(events.WaitFor("up", 3));
    EXPECT_EQ(clock->Attempts().size(), 3u);
    EXPECT_TRUE(thread.QuietReconnects());

    clock->Advance(11s); // past the stable time; the next idle read notices
    ASSERT_TRUE(WaitForCondition([&] { return !thread.QuietReconnects(); }, 5s));
    const auto lostAt = clock->Elapsed();
    peer.CloseConnection();
    ASSERT_TRUE(peer.Accept());
    peer.ServeLogin(PreSharedKey, Greeting, FirstSessionKey);
    ASSERT_TRUE(events.WaitFor("up", 4));
    ASSERT_EQ(clock->Attempts().size(), 4u);
    EXPECT_EQ(clock->Attempts().back(), lostAt + 2s)
        << "the loss of a session that lived is followed by an attempt within the spread window "
           "(a quarter of 8 s here), not by the back-off";

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("is closed by the server right after the login, trying again "
                                   "at growing intervals of up to 60 s. Check the pre-shared key "
                                   "and the greeting in the machine file."))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("| Connection to BusinessServer 127.0.0.1 is successfully "
                                   "restored."))
        << lines[1];
}

namespace {

struct TAnsweredCase
{
    const char* Name;
    // Sessions the server answers and then closes, each this long after its login.
    std::vector<std::chrono::milliseconds> Lives;
    // Lines about the connection, in order, after the first "established".
    std::vector<std::string> Lines;
};

class AnsweredSessionTest : public ::testing::TestWithParam<TAnsweredCase>
{
};

const std::string Host = "Connection to BusinessServer 127.0.0.1";

} // namespace

// The server answers every session (here with a command the client ignores) and closes it soon
// after the login: the key and the greeting hold, so the log says the session was lost, not that
// it was refused at the login; one such session is followed by an attempt within the spread
// window, two in a row by the back-off, whose line names no key.
TEST_P(AnsweredSessionTest, IsLostAndRestoredWithoutAdviceOnTheKey)
{
    const TAnsweredCase& c = GetParam();
    TKarvexTestPeer peer;
    auto clock = std::make_shared<TVirtualClock>();
    TBusinessServerInterfaceOptions options;
    options.PreSharedKey = PreSharedKey;
    options.Greeting = Greeting;
    options.Port = peer.Port();
    options.ConnectTimeout = 2s;
    options.ReceiveTimings = {2s, 50ms, 300ms, 20ms};
    options.QueuePopTimeout = 50ms;
    options.KeepAliveAfterSeconds = 1000000;
    options.Reconnect.Clock = clock;
    options.Reconnect.Random = Fixed(0.5);
    TEventRecorder events;
    TLogCapture log;
    auto bsi = std::make_unique<TBusinessServerInterface>(options);
    bsi->SetServerAddress(u"127.0.0.1");
    bsi->OnConnectionEstablished = [&] { events.Add("up"); };
    bsi->OnConnectionRestored = [&] { events.Add("up"); };
    bsi->OnConnectionLost = [&] { events.Add("lost"); };
    bsi->OnSimplePopup = [&](const std::u16string&) { events.Add("answered"); };
    ASSERT_TRUE(bsi->Connect());

    std::vector<std::chrono::steady_clock::duration> waits;
    for (std::size_t session = 0; session <= c.Lives.size(); ++session) {
        ASSERT_TRUE(peer.Accept());
        peer.ServeLogin(PreSharedKey, Greeting, FirstSessionKey);
        ASSERT_TRUE(events.WaitFor("up", session + 1));
        if (session == c.Lives.size())
            break;
        EXPECT_EQ(peer.ReceivePacket().Header.Command, 7u) << "the customization request";
        peer.SendCommand(1001, 4, TTestPayload().Int(4).Text(u"hi").Bytes());
        ASSERT_TRUE(events.WaitFor("answered", session + 1));
        clock->Advance(c.Lives[session]);
        const auto lostAt = clock->Elapsed();
        peer.CloseConnection();
        ASSERT_TRUE(events.WaitFor("lost", session + 1));
        ASSERT_TRUE(WaitForCondition([&] { return clock->Attempts().size() == session + 2; }));
        waits.push_back(clock->Attempts().back() - lostAt);
    }
    bsi.reset();

    std::vector<std::string> lines;
    for (const std::string& line : log.LinesWith(Host))
        lines.push_back(line.substr(line.find(Host)));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), Host + " is successfully established.");
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.Lines) << c.Name;
    EXPECT_TRUE(log.LinesWith("pre-shared key").empty()) << c.Name;
    // Half the 8 s window: the spread, and the back-off's smallest cap after a spread.
    for (const auto wait : waits)
        EXPECT_EQ(wait, 4s) << c.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, AnsweredSessionTest,
    ::testing::Values(
        TAnsweredCase{
            "closed 1 s after the login",
            {1s},
            {Host + " is lost, trying to reconnect.", Host + " is successfully restored."}},
        TAnsweredCase{
            "closed after an hour",
            {1h},
            {Host + " is lost, trying to reconnect.", Host + " is successfully restored."}},
        TAnsweredCase{"closed twice within seconds",
                      {1s, 2s},
                      {Host + " is lost, trying to reconnect.", Host + " is successfully restored.",
                       Host + " is lost, trying to reconnect.",
                       Host + " is closed again within 5 s of the login, trying again at growing "
                              "intervals of up to 60 s.",
                       Host + " is successfully restored."}}),
    [](const auto& AInfo) {
        std::string name = AInfo.param.Name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

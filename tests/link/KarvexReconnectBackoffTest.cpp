#include "link/KarvexReconnectBackoff.h"

#include "KarvexTestPeer.h"
#include "LinkTestKeys.h"
#include "LinkTestSupport.h"
#include "link/KarvexClientReceiveThread.h"
#include "link/KarvexCommandQueue.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(ReconnectBackoffTest, DoublesFromTheFirstWaitUpToTheLongestWithinTheJitter)
{
    TKarvexReconnectBackoff backoff({1s, 60s, 0.2, 10s}, 7);
    const std::chrono::milliseconds nominal[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    for (const auto expected : nominal) {
        const auto delay = backoff.NextDelay();
        EXPECT_GE(delay, expected * 8 / 10);
        EXPECT_LE(delay, expected * 12 / 10);
    }
    backoff.Reset();
    EXPECT_LE(backoff.NextDelay(), 1200ms) << "a session that lived starts it again";
}

TEST(ReconnectBackoffTest, JitterSpreadsClientsThatFailedTogether)
{
    std::vector<std::chrono::milliseconds> firstWaits;
    for (std::uint32_t seed = 1; seed <= 20; ++seed)
        firstWaits.push_back(TKarvexReconnectBackoff({}, seed).NextDelay());
    std::sort(firstWaits.begin(), firstWaits.end());
    EXPECT_GE(firstWaits.back() - firstWaits.front(), 100ms);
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
    TVirtualLink(std::uint16_t APort, const TKarvexReceiveTimings& ATimings)
    {
        Client.SetHost(u"127.0.0.1");
        Client.SetPort(APort);
        Client.SetConnectTimeout(std::chrono::milliseconds(2000));
        TKarvexReconnectSettings reconnect;
        reconnect.Clock = Clock;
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

// Six virtual minutes against a server that fails every attempt: few attempts at the start, at
// most two a minute once the back-off has grown, and one log line for the whole streak.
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
    for (std::chrono::seconds from = 5min; from <= 5min + 30s; from += 10s)
        EXPECT_LE(count(from, from + 60s), 2) << c.Name << " from " << from.count() << " s";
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
// the streak ran, is written then, and its loss is followed by an attempt at once.
TEST(ReconnectStreakTest, ASessionThatLivesEndsTheStreakAndTheNextLossReconnectsAtOnce)
{
    TKarvexTestPeer peer;
    TEventRecorder events; // outlives the thread that records into it
    TVirtualLink link(peer.Port(), {2s, 50ms, 300ms, 20ms});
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
    peer.CloseConnection();
    ASSERT_TRUE(peer.Accept());
    peer.ServeLogin(PreSharedKey, Greeting, FirstSessionKey);
    ASSERT_TRUE(events.WaitFor("up", 4));
    EXPECT_EQ(clock->Attempts().size(), 3u) << "the loss of a session that lived waits for nothing";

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

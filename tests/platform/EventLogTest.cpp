#include "platform/EventLog.h"

#include "TempDataFolder.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>
#endif

// syslog takes any entry without a registered source; a '%' in the entry must not be read as a
// format (it would read arguments that are not there).
TEST(EventLogTest, ReportsAnyEntry)
{
    for (std::uint16_t type : {EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
                               EVENTLOG_INFORMATION_TYPE, EVENTLOG_AUDIT_FAILURE})
        EXPECT_TRUE(WriteEventLog(u"Karvex test entry %s %n %99999d \u00E4", type, 17, 2));
    EXPECT_TRUE(WriteEventLog(u"", EVENTLOG_SUCCESS, 0, 0));
}

TEST(EventLogTest, ErrorLinesNameTheUser)
{
    EXPECT_EQ(FormatSystemLogEntry(u"alice", u"ERR 00007 queue full"),
              "user alice: ERR 00007 queue full");
    EXPECT_EQ(FormatSystemLogEntry(u"j\u00F6rg", u"EXC a|b|C"), "user j\xC3\xB6rg: EXC a|b|C");
    // Sent without a journal to take it: nothing fails, '%' is no format.
    WriteErrorToSystemLog(u"KarvexMiniClientTest", u"ERR 00002 100% %s %n");
}

#ifndef _WIN32
namespace {

// A datagram socket standing in for the system log at a path of a temporary folder.
class TFakeSystemLog
{
public:
    explicit TFakeSystemLog(const std::string& APath) : FPath(APath)
    {
        FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", APath.c_str());
        EXPECT_EQ(::bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~TFakeSystemLog()
    {
        ::close(FSocket);
        ::unlink(FPath.c_str());
    }
    TFakeSystemLog(const TFakeSystemLog&) = delete;
    TFakeSystemLog& operator=(const TFakeSystemLog&) = delete;

    // The messages that have arrived so far.
    std::vector<std::string> Received()
    {
        std::vector<std::string> messages;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(FSocket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0)
                return messages;
            messages.emplace_back(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    std::string FPath;
    int FSocket = -1;
};

struct TStepClock
{
    std::chrono::steady_clock::time_point Now{std::chrono::hours(1000)};
};

} // namespace

TEST(EventLogTest, ErrorLinesGoOverOneKeptConnection)
{
    TTempDataFolder folder;
    const std::string path = (folder.Root() / "log.sock").string();
    TFakeSystemLog log(path);
    auto clock = std::make_shared<TStepClock>();
    TSystemLogSender sender({path, std::chrono::seconds(60), [clock] { return clock->Now; }});
    // A datagram queue is short (10 by default): read as they come.
    std::vector<std::string> received;
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(sender.Send("KarvexMiniClient", 3,
                                "user alice: ERR 00002 line " + std::to_string(i) + " 100% %s"));
        for (std::string& message : log.Received())
            received.push_back(std::move(message));
    }
    EXPECT_EQ(sender.ConnectAttempts(), 1u);
    ASSERT_EQ(received.size(), 50u);
    // syslog's form: facility user (8) + err (3), a time stamp, the identifier with the pid.
    const std::regex form(R"(<11>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d KarvexMiniClient\[(\d+)\]: )"
                          R"(user alice: ERR 00002 line 0 100% %s)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(received[0], match, form)) << received[0];
    EXPECT_EQ(match[1].str(), std::to_string(::getpid()));
}

// Without a system log (a container, a minimal system) a flood of error lines costs one
// connection try a minute, not one per line; once it is there, lines arrive again.
TEST(EventLogTest, AMissingSystemLogIsTriedAtMostOnceAMinute)
{
    TTempDataFolder folder;
    const std::string path = (folder.Root() / "log.sock").string();
    auto clock = std::make_shared<TStepClock>();
    TSystemLogSender sender({path, std::chrono::seconds(60), [clock] { return clock->Now; }});
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(sender.Send("K", 3, "lost"));
    EXPECT_EQ(sender.ConnectAttempts(), 1u);
    clock->Now += std::chrono::seconds(59);
    EXPECT_FALSE(sender.Send("K", 3, "lost"));
    EXPECT_EQ(sender.ConnectAttempts(), 1u);

    TFakeSystemLog log(path);
    EXPECT_FALSE(sender.Send("K", 3, "not yet"));
    clock->Now += std::chrono::seconds(1);
    EXPECT_TRUE(sender.Send("K", 3, "arrives"));
    EXPECT_EQ(sender.ConnectAttempts(), 2u);
    ASSERT_EQ(log.Received().size(), 1u);
}

// The system log restarted: its socket is made anew, and the sender connects to the new one.
TEST(EventLogTest, ARestartedSystemLogIsConnectedAgain)
{
    TTempDataFolder folder;
    const std::string path = (folder.Root() / "log.sock").string();
    auto clock = std::make_shared<TStepClock>();
    TSystemLogSender sender({path, std::chrono::seconds(60), [clock] { return clock->Now; }});
    {
        TFakeSystemLog log(path);
        EXPECT_TRUE(sender.Send("K", 3, "before"));
        EXPECT_EQ(log.Received().size(), 1u);
    }
    clock->Now += std::chrono::seconds(61);
    TFakeSystemLog restarted(path);
    EXPECT_TRUE(sender.Send("K", 3, "after"));
    EXPECT_EQ(sender.ConnectAttempts(), 2u);
    EXPECT_EQ(restarted.Received().size(), 1u);
}
#endif

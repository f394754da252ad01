#include "LogTestSupport.h"
#include "log/KarvexLog.h"
#include "platform/IniFile.h"

#include <atomic>
#include <set>

namespace fs = std::filesystem;

// Each test runs in a process of its own (test discovery), so each meets a process without a
// log manager. The manager is freed inside the test, before its data folder goes.
using LogFacadeTest = LogFixture;

TEST_F(LogFacadeTest, FirstCallOfAnyKindCreatesTheManager)
{
    const fs::path ini = IniFile();
    EXPECT_FALSE(fs::exists(ini));
    LogDebug(u"dropped: debug logging is off");
    EXPECT_TRUE(fs::exists(ini));
    EXPECT_TRUE(fs::exists(LogFile()));
    FreeLogManager();

    const auto lines = SplitLines(ReadFileBytes(LogFile()));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[3].find("| STARTED "), std::string::npos);
    EXPECT_NE(lines[4].find("| STOPPED "), std::string::npos);
}

TEST_F(LogFacadeTest, FacadeFunctionsQueueTheirLevels)
{
    const std::uint32_t thread = GetCurrentThreadID();
    LogError(-1, u"one\r\ntwo\nthree\rfour\r\n\r\nfive\n\r");
    LogMessage(u"kept\r\nbreak");
    LogDebug(u"dropped");
    LogManager().SetDebugLogEnabled(true);
    LogDebug(u"debug now");
    FreeLogManager();
    // Calls after the manager is gone are dropped quietly.
    LogError(1, u"too late");
    LogMessage(u"too late");
    LogDebug(u"too late");

    char id[16];
    std::snprintf(id, sizeof id, "|%6.6u|", thread);
    const std::string bytes = ReadFileBytes(LogFile());
    const auto lines = SplitLines(bytes);
    // A line break that is left in a text is written escaped: every record stays one line.
    ASSERT_EQ(lines.size(), 8u) << bytes;
    EXPECT_TRUE(lines[4].ends_with(std::string(id).substr(0, 7) +
                                   "|ERR 42949| one, two\\nthree\\rfour, , five\\n\\r"))
        << lines[4];
    EXPECT_TRUE(lines[5].ends_with("|MSG      | kept\\r\\nbreak")) << lines[5];
    EXPECT_TRUE(lines[6].ends_with("|DBG MSG  | debug now"));
    EXPECT_NE(lines[7].find("| STOPPED "), std::string::npos);
    EXPECT_EQ(bytes.find("too late"), std::string::npos);
    EXPECT_EQ(bytes.find("dropped"), std::string::npos);
}

TEST_F(LogFacadeTest, RacingFirstCallsCreateOneManager)
{
    constexpr int Threads = 8;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<TLogManager*> seen(Threads);
    threads.reserve(Threads);
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            LogError(t, u"racing");
            seen[t] = &LogManager();
        });
    go = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(std::set<TLogManager*>(seen.begin(), seen.end()).size(), 1u);
    FreeLogManager();

    const std::string bytes = ReadFileBytes(LogFile());
    const auto lines = SplitLines(bytes);
    // One start: one header, one pair of empty lines, one "STARTED"; and every call's record.
    ASSERT_EQ(lines.size(), 4u + Threads + 1u) << bytes;
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "");
    EXPECT_NE(lines[3].find("| STARTED "), std::string::npos);
    int racing = 0;
    for (const auto& line : lines)
        racing += line.ends_with("| racing") ? 1 : 0;
    EXPECT_EQ(racing, Threads);
}

#include "LogTestSupport.h"
#include "platform/IniFile.h"

#include <atomic>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using LogManagerTest = LogFixture;

std::string Line(const std::string& ATime, const std::string& AVersion, std::uint32_t AThread,
                 const std::string& ATag, const std::string& AMessage)
{
    char thread[16];
    std::snprintf(thread, sizeof thread, "%6.6u", AThread);
    return ATime + "|" + (AVersion + std::string(12, ' ')).substr(0, 12) + "|" +
           std::string(thread).substr(0, 6) + "|" + (ATag + std::string(9, ' ')).substr(0, 9) +
           "| " + AMessage;
}

void SetModified(const fs::path& AFile, TDateTime ALocalTime)
{
    fs::last_write_time(AFile, std::chrono::file_clock::from_sys(DateTimeToSystemTime(ALocalTime)));
}

} // namespace

TEST_F(LogManagerTest, StartAndStopOnAFreshDataFolder)
{
    const std::string name = Utf16ToUtf8(GetApplicationName());
    const std::uint32_t thread = GetCurrentThreadID();
    {
        auto manager = MakeManager();
        EXPECT_EQ(manager->LogFileName(), Utf8ToUtf16(LogFile().string()));
        EXPECT_EQ(manager->MaxLogFileSize(), 10000000);
        EXPECT_EQ(manager->MonthsToKeepHistory(), 3);
        EXPECT_TRUE(manager->LoggingEnabled());
        EXPECT_FALSE(manager->DebugLogEnabled());
        EXPECT_FALSE(manager->NetworkTrafficLogEnabled());
        EXPECT_FALSE(manager->DevDebugLogEnabled());
        // The two empty lines are in the file at once; the records wait for the writer.
        EXPECT_EQ(ReadFileBytes(LogFile()), "Log file created 2015-06-01 09:15:01\r\n\r\n\r\n");
        FClock->Advance(2345ms);
        manager->LogLine(llError, u"M", 7, u"L", u"C");
    }
    EXPECT_EQ(ReadFileBytes(LogFile()),
              "Log file created 2015-06-01 09:15:01\r\n\r\n\r\n" +
                  Line("2015-06-01 09:15:01.000", Stamp(), thread, "MSG",
                       "STARTED " + name + " " + Stamp()) +
                  "\r\n" + Line("2015-06-01 09:15:03.345", Stamp(), thread, "ERR 00007", "M") +
                  "\r\n" +
                  Line("2015-06-01 09:15:03.345", Stamp(), thread, "MSG",
                       "STOPPED " + name + " " + Stamp()) +
                  "\r\n");
    EXPECT_EQ(ReadFileBytes(IniFile()), "[general]\n"
                                        "Logging MaxFileSize=10000000\n"
                                        "Logging Enabled=1\n"
                                        "Logging Path=\n"
                                        "Months to keep history=3\n"
                                        "[debug]\n"
                                        "Debug Logging Enabled=0\n"
                                        "Logging Network Traffic=0\n");

    // A second run appends to the same file: two empty lines, then its own records.
    MakeManager().reset();
    const auto lines = SplitLines(ReadFileBytes(LogFile()));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "");
    EXPECT_NE(lines[8].find("| STARTED "), std::string::npos);
    EXPECT_NE(lines[9].find("| STOPPED "), std::string::npos);
}

TEST_F(LogManagerTest, SettingsWithGarbageReadTheirDefaults)
{
    const fs::path custom = FFolder.Root() / "custom logs" / "deeper";
    WriteFileBytes(IniFile(), "[General]\r\n"
                              "Logging MaxFileSize=ten million\r\n"
                              "Logging Enabled=yes\r\n"
                              "Months to keep history=-2\r\n"
                              "Logging Path=" +
                                  custom.string() +
                                  "\r\n"
                                  "\r\n"
                                  "[Debug]\r\n"
                                  "Debug Logging Enabled=7\r\n"
                                  "Logging Network Traffic=\r\n");
    const std::string before = ReadFileBytes(IniFile());
    auto manager = MakeManager(u"Custom");
    EXPECT_EQ(manager->MaxLogFileSize(), 10000000);
    EXPECT_TRUE(manager->LoggingEnabled());
    EXPECT_EQ(manager->MonthsToKeepHistory(), -2);
    EXPECT_TRUE(manager->DebugLogEnabled());
    EXPECT_FALSE(manager->NetworkTrafficLogEnabled());
    // A complete file is only read.
    EXPECT_EQ(ReadFileBytes(IniFile()), before);
    // The configured folder is created, and a custom name is used with ".log" added.
    EXPECT_EQ(manager->LogFileName(), Utf8ToUtf16((custom / "Custom.log").string()));
    EXPECT_TRUE(fs::exists(custom / "Custom.log"));
    EXPECT_FALSE(fs::exists(LogFolder()));
}

TEST_F(LogManagerTest, OnlyTheMissingKeyIsAdded)
{
    WriteFileBytes(IniFile(), "; keep me\n"
                              "[general]\n"
                              "Logging MaxFileSize=5\n"
                              "Logging Enabled=1\n"
                              "Months to keep history=4\n"
                              "\n"
                              "[debug]\n"
                              "Debug Logging Enabled=0\n"
                              "Logging Network Traffic=1\n");
    auto manager = MakeManager();
    EXPECT_EQ(ReadFileBytes(IniFile()), "; keep me\n"
                                        "[general]\n"
                                        "Logging MaxFileSize=5\n"
                                        "Logging Enabled=1\n"
                                        "Months to keep history=4\n"
                                        "Logging Path=\n"
                                        "\n"
                                        "[debug]\n"
                                        "Debug Logging Enabled=0\n"
                                        "Logging Network Traffic=1\n");
    EXPECT_EQ(manager->MaxLogFileSize(), 5);
    EXPECT_EQ(manager->MonthsToKeepHistory(), 4);
    EXPECT_TRUE(manager->NetworkTrafficLogEnabled());
    EXPECT_EQ(manager->LogFilePath(), Utf8ToUtf16(LogFolder().string() + "/"));
}

TEST_F(LogManagerTest, UnwritableSettingsStopAtTheFirstMissingKey)
{
    // A folder where "logging.ini" should be: nothing can be read or written (even as root).
    fs::create_directories(IniFile() / "blocker");
    auto manager = MakeManager();
    EXPECT_FALSE(manager->LoggingEnabled());
    EXPECT_EQ(manager->MaxLogFileSize(), 0);
    EXPECT_EQ(manager->MonthsToKeepHistory(), 0);
    manager->LogLine(llError, u"dropped", 1, {}, {});
    EXPECT_THROW(manager->SetDebugLogEnabled(true), EIniFileError);
    EXPECT_TRUE(manager->DebugLogEnabled());
    manager.reset();
    // Logging off: only the two empty lines of the start, into the default folder. The size
    // limit stayed 0, so the second line found the file above it and began a new one.
    EXPECT_EQ(ReadFileBytes(LogFile()), "Log file created 2015-06-01 09:15:01\r\n\r\n");
    EXPECT_EQ(ReadFileBytes(LogFolder() / "his" /
                            (LogFile().stem().string() + "_2015-06-01 09_15_01.log")),
              "Log file created 2015-06-01 09:15:01\r\n\r\n");
}

TEST_F(LogManagerTest, LoggingDisabledStillMarksEachStart)
{
    WriteFileBytes(IniFile(), "[general]\nLogging Enabled=0\n");
    auto manager = MakeManager();
    EXPECT_FALSE(manager->LoggingEnabled());
    manager->LogLine(llError, u"dropped", 1, {}, {});
    manager.reset();
    EXPECT_EQ(ReadFileBytes(LogFile()), "Log file created 2015-06-01 09:15:01\r\n\r\n\r\n");
}

TEST_F(LogManagerTest, EveryLevelIsQueuedByLogLineWhateverTheDebugSetting)
{
    auto manager = MakeManager();
    ASSERT_FALSE(manager->DebugLogEnabled());
    for (TLogLevel level :
         {llException, llOSError, llError, llMessage, llDebug, llDevDebug, llNetworkTraffic})
        manager->LogLine(level, u"M", 5, u"L", u"C");
    manager.reset();
    const auto lines = SplitLines(ReadFileBytes(LogFile()));
    ASSERT_EQ(lines.size(), 12u);
    const char* tails[] = {"|EXC      | M|L|C", "|OS  00005| M|L", "|ERR 00005| M", "|MSG      | M",
                           "|DBG MSG  | M",     "|DEV DBG  | M",   "|NETW TRAF| M"};
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(lines[4 + i].ends_with(tails[i])) << lines[4 + i];
}

TEST_F(LogManagerTest, DebugSettingIsStoredAndReloaded)
{
    auto manager = MakeManager();
    manager->SetDebugLogEnabled(true);
    EXPECT_TRUE(manager->DebugLogEnabled());
    EXPECT_TRUE(TIniFile(Utf8ToUtf16(IniFile().string()))
                    .ReadBool(u"debug", u"Debug Logging Enabled", false));

    // An edit of the file takes effect at the next reload, about a minute later.
    TIniFile(Utf8ToUtf16(IniFile().string())).WriteBool(u"DEBUG", u"debug logging enabled", false);
    auto& writer = TLogManagerTestAccess::Writer(*manager);
    FClock->Advance(60s);
    WaitForPasses(writer);
    EXPECT_TRUE(manager->DebugLogEnabled());
    FClock->Advance(1s);
    WaitForPasses(writer);
    EXPECT_FALSE(manager->DebugLogEnabled());
}

TEST_F(LogManagerTest, ReloadMovesTheLogToANewFolder)
{
    auto manager = MakeManager();
    manager->LogLine(llMessage, u"first", 0, {}, {});
    auto& writer = TLogManagerTestAccess::Writer(*manager);
    FClock->Advance(1001ms);
    WaitForPasses(writer);

    const fs::path moved = FFolder.Root() / "moved";
    TIniFile(Utf8ToUtf16(IniFile().string()))
        .WriteString(u"general", u"Logging Path", Utf8ToUtf16(moved.string()));
    FClock->Advance(61s);
    WaitForPasses(writer);
    manager->LogLine(llMessage, u"second", 0, {}, {});
    manager.reset();

    const std::string oldFile = ReadFileBytes(LogFile());
    const std::string newFile = ReadFileBytes(moved / LogFile().filename());
    EXPECT_NE(oldFile.find("| first\r\n"), std::string::npos);
    EXPECT_EQ(oldFile.find("| second"), std::string::npos);
    EXPECT_TRUE(newFile.starts_with("Log file created 2015-06-01 09:16:03\r\n")) << newFile;
    EXPECT_NE(newFile.find("| second\r\n"), std::string::npos);
    EXPECT_NE(newFile.find("| STOPPED "), std::string::npos);
}

TEST_F(LogManagerTest, LogFileMovesToHistoryAboveTheLimit)
{
    // The header and the two empty lines of the start make exactly 42 bytes.
    WriteFileBytes(IniFile(), "[general]\nLogging MaxFileSize=42\nLogging Enabled=0\n");
    auto manager = MakeManagerWithoutReloads();
    const fs::path history = LogFolder() / "his";
    const std::string name = LogFile().stem().string();
    ASSERT_EQ(fs::file_size(LogFile()), 42u);

    // Exactly at the limit: not moved.
    const std::string before = ReadFileBytes(LogFile());
    EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"x"));
    EXPECT_EQ(ReadFileBytes(LogFile()), before + "x\r\n");
    EXPECT_FALSE(fs::exists(history));

    // One byte above: moved before the next line, which starts a new file.
    FClock->Set(EncodeDateTime(2015, 6, 1, 9, 20, 0, 250));
    EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"y"));
    const fs::path first = history / (name + "_2015-06-01 09_20_00.log");
    EXPECT_EQ(ReadFileBytes(first), before + "x\r\n");
    EXPECT_EQ(ReadFileBytes(LogFile()), "Log file created 2015-06-01 09:20:00\r\ny\r\n");
}

TEST_F(LogManagerTest, LimitZeroStartsANewFileForEveryLineAndSameSecondReplaces)
{
    WriteFileBytes(IniFile(), "[general]\nLogging MaxFileSize=0\n");
    auto manager = MakeManager();
    // The header and the first empty line made the file non-empty: the second went to a new
    // file, and the first file is in the history.
    const fs::path history = LogFolder() / "his";
    const fs::path stamped = history / (LogFile().stem().string() + "_2015-06-01 09_15_01.log");
    EXPECT_EQ(ReadFileBytes(stamped), "Log file created 2015-06-01 09:15:01\r\n\r\n");
    EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"a"));
    EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"b"));
    EXPECT_EQ(ReadFileBytes(LogFile()), "Log file created 2015-06-01 09:15:01\r\nb\r\n");
    // All moves fell into the same second: the last copy replaced the earlier ones.
    EXPECT_EQ(ReadFileBytes(stamped), "Log file created 2015-06-01 09:15:01\r\na\r\n");
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(history))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(LogManagerTest, FailedMoveKeepsTheFileAndIsTriedBeforeEveryLine)
{
    const fs::path history = LogFolder() / "his";
    const fs::path stamped = history / (LogFile().stem().string() + "_2015-06-01 09_15_01.log");
    struct Case
    {
        const char* name;
        // Leaves something in the way of the move; the clock stands still, so every move aims at
        // the same history name.
        void (*block)(const fs::path& AHistory, const fs::path& AStamped);
    };
    const Case cases[] = {
        {"history folder cannot be made",
         [](const fs::path& AHistory, const fs::path&) { WriteFileBytes(AHistory, "plain"); }},
        {"history copy cannot be written",
         [](const fs::path&, const fs::path& AStamped) {
             fs::create_directories(AStamped / "blocker");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(LogFolder());
        WriteFileBytes(IniFile(), "[general]\nLogging MaxFileSize=0\nLogging Enabled=0\n");
        c.block(history, stamped);
        auto manager = MakeManager();
        // Limit 0: the start's second empty line already tried to move the file.
        for (const char16_t* line : {u"a", u"b", u"c"})
            EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, line));
        const std::string kept = "Log file created 2015-06-01 09:15:01\r\n\r\n\r\na\r\nb\r\nc\r\n";
        EXPECT_EQ(ReadFileBytes(LogFile()), kept);
        EXPECT_FALSE(fs::exists(LogFolder() / (LogFile().stem().string() + "_ERROR.log")));

        // Once the way is free, the next line moves everything kept so far.
        fs::remove_all(history);
        EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"d"));
        EXPECT_EQ(ReadFileBytes(stamped), kept);
        EXPECT_EQ(ReadFileBytes(LogFile()), "Log file created 2015-06-01 09:15:01\r\nd\r\n");
    }
}

TEST_F(LogManagerTest, LineGoesToTheErrorFileWhenTheLogFileRefusesIt)
{
    // A folder in the place of the log file: it can never be opened, not even by root.
    fs::create_directories(LogFile() / "blocker");
    const fs::path errorFile = LogFolder() / (LogFile().stem().string() + "_ERROR.log");
    auto manager = MakeManager();
    EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"to the error file"));
    manager.reset();
    const auto lines = SplitLines(ReadFileBytes(errorFile));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Log file created 2015-06-01 09:15:01");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "to the error file");
    EXPECT_TRUE(
        lines[4].ends_with("| STARTED " + Utf16ToUtf8(GetApplicationName()) + " " + Stamp()));
    EXPECT_NE(lines[5].find("| STOPPED "), std::string::npos);
}

TEST_F(LogManagerTest, LogFolderThatCannotBeCreatedIsSkipped)
{
    // "Logging Path" below a plain file: no folder can be made there.
    WriteFileBytes(FFolder.Root() / "plain", "x");
    const fs::path impossible = FFolder.Root() / "plain" / "logs";
    WriteFileBytes(IniFile(), "[general]\nLogging Path=" + impossible.string() + "\n");
    auto manager = MakeManager();
    // The name could not be set up, so nothing is written anywhere.
    EXPECT_EQ(manager->LogFileName(), u"");
    EXPECT_FALSE(TLogManagerTestAccess::WriteToLogFile(*manager, u"nowhere"));
    manager->LogLine(llError, u"lost", 1, {}, {});
    manager.reset();
}

TEST_F(LogManagerTest, LinesLostWhenBothFilesRefuseThemAndTheWriterGoesOn)
{
    auto manager = MakeManager();
    auto& writer = TLogManagerTestAccess::Writer(*manager);
    const fs::path errorFile = LogFolder() / (LogFile().stem().string() + "_ERROR.log");
    FClock->Advance(1001ms);
    WaitForPasses(writer);

    fs::remove(LogFile());
    fs::create_directories(LogFile() / "blocker");
    fs::create_directories(errorFile / "blocker");
    EXPECT_THROW(TLogManagerTestAccess::WriteToLogFile(*manager, u"nowhere"), std::exception);
    manager->LogLine(llError, u"lost", 1, {}, {});
    manager->LogLine(llError, u"lost too", 1, {}, {});
    FClock->Advance(1001ms);
    WaitForPasses(writer);

    fs::remove_all(LogFile());
    fs::remove_all(errorFile);
    manager->LogLine(llError, u"written again", 1, {}, {});
    manager.reset();
    const std::string log = ReadFileBytes(LogFile());
    EXPECT_EQ(log.find("lost"), std::string::npos);
    EXPECT_NE(log.find("| written again\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(errorFile));
}

TEST_F(LogManagerTest, ConfiguredFolderWithoutTrailingSeparator)
{
    const fs::path folder = FFolder.Root() / "plainfolder";
    WriteFileBytes(IniFile(),
                   "[general]\nLogging Path=" + folder.string() + "\nLogging MaxFileSize=0\n");
    auto manager = MakeManager(u"Named");
    EXPECT_EQ(manager->LogFilePath(), Utf8ToUtf16(folder.string()));
    // Limit 0: the second empty line of the start already moved the first file.
    EXPECT_TRUE(fs::exists(folder / "his" / "Named_2015-06-01 09_15_01.log"));
    fs::remove(folder / "Named.log");
    fs::create_directories(folder / "Named.log" / "blocker");
    EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"e"));
    EXPECT_EQ(ReadFileBytes(folder / "Named_ERROR.log"),
              "Log file created 2015-06-01 09:15:01\r\ne\r\n");
}

TEST_F(LogManagerTest, CleanupDeletesHistoryOlderThanTheMonthsToKeep)
{
    // 31 May of a leap year, back by 3 months: the limit is 29 February 00:00. The clock stands
    // still, so the writer's own hourly clean-up never runs.
    FClock->Set(EncodeDateTime(2024, 5, 31, 10, 30));
    auto manager = MakeManager();
    const fs::path history = LogFolder() / "his";
    constexpr std::int32_t Months[] = {3, 0, -1, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max()};
    struct Entry
    {
        std::string name;
        TDateTime modified;
        bool folder;
        // Kept after a clean-up with each value of Months.
        bool kept[std::size(Months)];
    };
    const Entry entries[] = {
        {"old.log", EncodeDateTime(2024, 2, 28, 23, 59, 59), false, {0, 0, 0, 0, 1}},
        {"OTHER_PROGRAM.LOG", EncodeDateTime(2023, 1, 1), false, {0, 0, 0, 0, 1}},
        {"at limit.log", EncodeDateTime(2024, 2, 29), false, {1, 0, 0, 0, 1}},
        {"recent.log", EncodeDateTime(2024, 5, 1), false, {1, 0, 0, 0, 1}},
        {"today.log", EncodeDateTime(2024, 5, 31, 0, 0, 1), false, {1, 1, 0, 0, 1}},
        // Any negative value deletes every history file, even one stamped far ahead.
        {"far ahead.log", EncodeDateTime(2100, 1, 1), false, {1, 1, 1, 0, 1}},
        {"old.txt", EncodeDateTime(2020, 1, 1), false, {1, 1, 1, 1, 1}},
        {".hidden.log", EncodeDateTime(2020, 1, 1), false, {1, 1, 1, 1, 1}},
        {"folder.log", EncodeDateTime(2020, 1, 1), true, {1, 1, 1, 1, 1}},
    };
    for (std::size_t m = 0; m < std::size(Months); ++m) {
        SCOPED_TRACE(Months[m]);
        fs::remove_all(history);
        fs::create_directories(history);
        for (const Entry& e : entries) {
            if (e.folder)
                fs::create_directories(history / e.name);
            else
                WriteFileBytes(history / e.name, "x");
            SetModified(history / e.name, e.modified);
        }
        TLogManagerTestAccess::CleanupHistory(*manager, Months[m]);
        for (const Entry& e : entries)
            EXPECT_EQ(fs::exists(history / e.name), e.kept[m]) << e.name;
    }

    // Without a history folder the clean-up ends quietly.
    fs::remove_all(history);
    TLogManagerTestAccess::CleanupHistory(*manager, 3);
}

TEST_F(LogManagerTest, HourlyCleanupUsesTheConfiguredMonths)
{
    WriteFileBytes(IniFile(), "[general]\nMonths to keep history=1\n");
    FClock->Set(EncodeDateTime(2024, 3, 31, 12, 0));
    auto manager = MakeManager();
    const fs::path history = LogFolder() / "his";
    WriteFileBytes(history / "a.log", "x");
    SetModified(history / "a.log", EncodeDateTime(2024, 2, 28, 23, 0)); // before 29 Feb
    WriteFileBytes(history / "b.log", "x");
    SetModified(history / "b.log", EncodeDateTime(2024, 2, 29, 1, 0));
    auto& writer = TLogManagerTestAccess::Writer(*manager);
    FClock->Advance(3600s);
    WaitForPasses(writer);
    EXPECT_TRUE(fs::exists(history / "a.log"));
    FClock->Advance(1s);
    WaitForPasses(writer);
    EXPECT_FALSE(fs::exists(history / "a.log"));
    EXPECT_TRUE(fs::exists(history / "b.log"));
}

TEST_F(LogManagerTest, ConcurrentLoggingLosesNothingAndStoppedComesLast)
{
    auto manager = MakeManager();
    auto& writer = TLogManagerTestAccess::Writer(*manager);
    constexpr int Threads = 6;
    constexpr int PerThread = 2000;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<std::uint32_t> ids(Threads);
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            ids[t] = GetCurrentThreadID();
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < PerThread; ++i)
                manager->LogLine(
                    llMessage, Utf8ToUtf16(std::to_string(t) + ":" + std::to_string(i)), 0, {}, {});
        });
    go = true;
    // Flushes while the threads log.
    for (int i = 0; i < 5; ++i) {
        FClock->Advance(1001ms);
        WaitForPasses(writer);
    }
    for (auto& thread : threads)
        thread.join();
    manager.reset();

    const auto lines = SplitLines(ReadFileBytes(LogFile()));
    std::vector<int> next(Threads, 0);
    int records = 0;
    for (std::size_t i = 4; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        const auto colon = line.rfind(':');
        const int t = std::stoi(line.substr(line.rfind(' ') + 1));
        const int n = std::stoi(line.substr(colon + 1));
        // Each thread's records in its own order, stamped with its own id, not the writer's.
        EXPECT_EQ(n, next[t]++) << line;
        char id[16];
        std::snprintf(id, sizeof id, "|%6.6u|", ids[t]);
        EXPECT_NE(line.find(std::string(id).substr(0, 7)), std::string::npos) << line;
        ++records;
    }
    EXPECT_EQ(records, Threads * PerThread);
    EXPECT_NE(lines.back().find("| STOPPED "), std::string::npos);
}

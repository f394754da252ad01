#include "LogTestSupport.h"
#include "platform/IniFile.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#ifndef _WIN32
#include <sys/stat.h>
#endif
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
        // The two empty lines and the "STARTED" line are in the file at once; the other records
        // wait for the writer (the clock stands still, so it has not flushed yet).
        EXPECT_EQ(ReadFileBytes(LogFile()), "Log file created 2015-06-01 09:15:01\r\n\r\n\r\n" +
                                                Line("2015-06-01 09:15:01.000", Stamp(), thread,
                                                     "MSG", "STARTED " + name + " " + Stamp()) +
                                                "\r\n");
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
                                        "Logging MaxHistorySize=100000000\n"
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
                              "Logging MaxHistorySize=a lot\r\n"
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
    EXPECT_EQ(manager->MaxHistorySize(), 100000000);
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
                              "Logging MaxHistorySize=7000\n"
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
                                        "Logging MaxHistorySize=7000\n"
                                        "Logging Path=\n"
                                        "\n"
                                        "[debug]\n"
                                        "Debug Logging Enabled=0\n"
                                        "Logging Network Traffic=1\n");
    EXPECT_EQ(manager->MaxLogFileSize(), 5);
    EXPECT_EQ(manager->MonthsToKeepHistory(), 4);
    EXPECT_EQ(manager->MaxHistorySize(), 7000);
    EXPECT_TRUE(manager->NetworkTrafficLogEnabled());
    EXPECT_EQ(manager->LogFilePath(), Utf8ToUtf16((LogFolder() / "").string()));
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

TEST_F(LogManagerTest, LimitZeroStartsANewFileForEveryLineAndSameSecondKeepsEveryCopy)
{
    WriteFileBytes(IniFile(), "[general]\nLogging MaxFileSize=0\nLogging Enabled=0\n");
    // A copy of another client in the same second, with the name a counter would give.
    WriteFileBytes(Stamped("2015-06-01 09_15_01", 2), "another client's copy");
    auto manager = MakeManagerWithoutReloads();
    // The header and the first empty line made the file non-empty: the second went to a new
    // file, and the first file is in the history.
    const std::string header = "Log file created 2015-06-01 09:15:01\r\n";
    EXPECT_EQ(ReadFileBytes(Stamped("2015-06-01 09_15_01")), header + "\r\n");
    for (const char16_t* line : {u"a", u"b", u"c"})
        EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, line));
    EXPECT_EQ(ReadFileBytes(LogFile()), header + "c\r\n");
    // All moves fell into the same second: each copy has a name of its own, none is replaced.
    EXPECT_EQ(ReadFileBytes(Stamped("2015-06-01 09_15_01", 1)), header + "\r\n");
    EXPECT_EQ(ReadFileBytes(Stamped("2015-06-01 09_15_01", 2)), "another client's copy");
    EXPECT_EQ(ReadFileBytes(Stamped("2015-06-01 09_15_01", 3)), header + "a\r\n");
    EXPECT_EQ(ReadFileBytes(Stamped("2015-06-01 09_15_01", 4)), header + "b\r\n");
    // The next second starts again with the plain name.
    FClock->Advance(1s);
    EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"d"));
    EXPECT_EQ(ReadFileBytes(Stamped("2015-06-01 09_15_02")), header + "c\r\n");
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(History()))
        ++files;
    EXPECT_EQ(files, 6);

    // The clean-up knows the copies with a counter as history files too.
    for (const auto& entry : fs::directory_iterator(History()))
        SetModified(entry.path(), EncodeDateTime(2015, 1, 1));
    TLogManagerTestAccess::CleanupHistory(*manager, 3);
    EXPECT_TRUE(fs::is_empty(History()));
}

TEST_F(LogManagerTest, FailedMoveKeepsTheFileAndIsTriedBeforeEveryLine)
{
    const fs::path history = LogFolder() / "his";
    // The longest base name whose log file the file system takes: its history copy, with the
    // time stamp added, is a name too long, so no copy can be made.
    const std::string longName(255 - 4, 'n');
    struct Case
    {
        const char* name;
        std::string baseName;
        bool historyFolderIsAFile;
    };
    const Case cases[] = {
        {"history folder cannot be made", "Blocked", true},
        {"history copy cannot be written", longName, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(LogFolder());
        WriteFileBytes(IniFile(), "[general]\nLogging MaxFileSize=0\nLogging Enabled=0\n");
        if (c.historyFolderIsAFile)
            WriteFileBytes(history, "plain");
        auto manager = std::make_unique<TLogManager>(Utf8ToUtf16(c.baseName), Options());
        const fs::path log = LogFolder() / (c.baseName + ".log");
        // Limit 0: the start's second empty line already tried to move the file.
        for (const char16_t* line : {u"a", u"b", u"c"})
            EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, line));
        const std::string kept = "Log file created 2015-06-01 09:15:01\r\n\r\n\r\na\r\nb\r\nc\r\n";
        EXPECT_EQ(ReadFileBytes(log), kept);
        std::error_code tooLong;
        EXPECT_FALSE(fs::exists(LogFolder() / (c.baseName + "_ERROR.log"), tooLong));
        EXPECT_FALSE(fs::is_directory(history) && !fs::is_empty(history));

        // Once the way is free, the next line moves everything kept so far.
        if (c.historyFolderIsAFile) {
            fs::remove_all(history);
            EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"d"));
            EXPECT_EQ(ReadFileBytes(history / (c.baseName + "_2015-06-01 09_15_01.log")), kept);
            EXPECT_EQ(ReadFileBytes(log), "Log file created 2015-06-01 09:15:01\r\nd\r\n");
        }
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
    EXPECT_TRUE(
        lines[3].ends_with("| STARTED " + Utf16ToUtf8(GetApplicationName()) + " " + Stamp()));
    EXPECT_EQ(lines[4], "to the error file");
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
    // Both lost lines were tried, the second after the first failed, and the loss is told in
    // the error file (and the system log) once it takes lines again.
    const auto reported = SplitLines(ReadFileBytes(errorFile));
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_TRUE(reported[1].ends_with(
        "|ERR 00000| 2 log lines lost: neither the log file nor the error file took them"))
        << reported[1];
    EXPECT_EQ(
        FSystemLog->Entries().back(),
        Utf16ToUtf8(GetApplicationName()) +
            ": ERR 00000 2 log lines lost: neither the log file nor the error file took them");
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
    static constexpr std::int32_t Months[] = {3, 0, -1, std::numeric_limits<std::int32_t>::min(),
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
        {"old.log",
         EncodeDateTime(2024, 2, 28, 23, 59, 59),
         false,
         {false, false, false, false, true}},
        {"OTHER_PROGRAM.LOG",
         EncodeDateTime(2023, 1, 1),
         false,
         {false, false, false, false, true}},
        {"at limit.log", EncodeDateTime(2024, 2, 29), false, {true, false, false, false, true}},
        {"recent.log", EncodeDateTime(2024, 5, 1), false, {true, false, false, false, true}},
        {"today.log",
         EncodeDateTime(2024, 5, 31, 0, 0, 1),
         false,
         {true, true, false, false, true}},
        // Any negative value deletes every history file, even one stamped far ahead.
        {"far ahead.log", EncodeDateTime(2100, 1, 1), false, {true, true, true, false, true}},
        {"old.txt", EncodeDateTime(2020, 1, 1), false, {true, true, true, true, true}},
        {".hidden.log", EncodeDateTime(2020, 1, 1), false, {true, true, true, true, true}},
        {"folder.log", EncodeDateTime(2020, 1, 1), true, {true, true, true, true, true}},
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
#ifdef _WIN32
            // The Windows C runtime sets the times of files only; a folder stays as new as it
            // is, and the cases where every age goes (negative months) still prove it kept.
            if (!e.folder)
#endif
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
    threads.reserve(Threads);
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

// Other clients hold both files for a while: the lines wait for them instead of being dropped,
// and come in their order once the files are free. What is beyond the kept lines is lost and
// said so in the error file.
TEST_F(LogManagerTest, LinesWaitWhileOtherClientsHoldBothFiles)
{
    struct Case
    {
        const char* name;
        std::size_t maxPending;
        int lost;
    };
    const Case cases[] = {{"all kept", 10000, 0}, {"beyond what is kept", 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(LogFolder());
        TLogManagerOptions options = Options();
        options.MaxPendingLines = c.maxPending;
        auto manager = MakeManagerWithoutReloads(options);
        auto& writer = TLogManagerTestAccess::Writer(*manager);
        AppendToLogFile(Utf8ToUtf16(ErrorFile().string()), "", "", 0600,
                        std::chrono::milliseconds(0));
        const std::string logBefore = ReadFileBytes(LogFile());
        auto heldLog = std::make_unique<THeldLock>(LogFile());
        auto heldError = std::make_unique<THeldLock>(ErrorFile());

        for (int i = 0; i < 5; ++i)
            manager->LogLine(llMessage, Utf8ToUtf16("line " + std::to_string(i)), 0, {}, {});
        FClock->Advance(1001ms);
        WaitForPasses(writer);
        EXPECT_EQ(ReadFileBytes(LogFile()), logBefore);
        EXPECT_EQ(ReadFileBytes(ErrorFile()), "");

        heldLog.reset();
        heldError.reset();
        manager->LogLine(llMessage, u"after", 0, {}, {});
        FClock->Advance(1001ms);
        WaitForPasses(writer);
        const auto lines = SplitLines(ReadFileBytes(LogFile()));
        std::vector<std::string> written;
        for (const std::string& line : lines)
            if (const auto at = line.find("| "); at != std::string::npos)
                written.push_back(line.substr(at + 2));
        std::vector<std::string> expected = {written.empty() ? "" : written.front()};
        for (int i = 0; i < 5 - c.lost; ++i)
            expected.emplace_back("line " + std::to_string(i));
        expected.emplace_back("after");
        EXPECT_EQ(written, expected);
        const std::string errors = ReadFileBytes(ErrorFile());
        if (c.lost == 0) {
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_NE(errors.find("|ERR 00000| 2 log lines lost: neither the log file nor the "
                                  "error file took them\r\n"),
                      std::string::npos)
                << errors;
        }
    }
}

TEST_F(LogManagerTest, StoppedAndEverythingQueuedBeforeItReachTheFile)
{
    auto manager = MakeManager();
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                manager->LogLine(
                    llMessage, Utf8ToUtf16(std::to_string(t) + "/" + std::to_string(i)), 0, {}, {});
        });
    for (auto& thread : threads)
        thread.join();
    // The clock never moved: only the writer's last flush at the end writes them.
    EXPECT_EQ(SplitLines(ReadFileBytes(LogFile())).size(), 4u);
    manager.reset();
    const auto lines = SplitLines(ReadFileBytes(LogFile()));
    ASSERT_EQ(lines.size(), 4u + 2000u + 1u);
    std::set<std::string> seen;
    for (std::size_t i = 4; i + 1 < lines.size(); ++i)
        seen.insert(lines[i].substr(lines[i].find("| ") + 2));
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_TRUE(
        lines.back().ends_with("| STOPPED " + Utf16ToUtf8(GetApplicationName()) + " " + Stamp()));
}

TEST_F(LogManagerTest, ErrorLinesGoToTheSystemLogToo)
{
    auto manager = MakeManager();
    manager->LogLine(llError, u"queue\nfull", 7, {}, {});
    manager->LogLine(llMessage, u"connected", 0, {}, {});
    manager->LogLine(llException, u"M", 0, u"L", u"C");
    manager->LogLine(llOSError, u"M", 5, u"L", {});
    manager->LogLine(llDebug, u"D", 0, {}, {});
    manager.reset();
    const std::string ident = Utf16ToUtf8(GetApplicationName());
    EXPECT_EQ(FSystemLog->Entries(),
              (std::vector<std::string>{ident + ": ERR 00007 queue\\nfull", ident + ": EXC M|L|C",
                                        ident + ": OS  00005 M|L"}));
}

TEST(LoggingPathTest, PerUserFormsAreExpandedAndNothingElse)
{
    struct Case
    {
        std::u16string configured;
        std::u16string stateHome;
        std::u16string folder;
        bool perUser;
    };
    const std::u16string home = u"/home/alice";
    const Case cases[] = {
        {u"~", u"", u"/home/alice", true},
        {u"~/karvex/log", u"", u"/home/alice/karvex/log", true},
        {u"$XDG_STATE_HOME/karvex/log", u"/run/state", u"/run/state/karvex/log", true},
        {u"${XDG_STATE_HOME}/karvex/log/", u"/run/state/", u"/run/state/karvex/log/", true},
        {u"$XDG_STATE_HOME", u"/run/state", u"/run/state", true},
        // Unset, empty or relative: the XDG default below the home folder.
        {u"$XDG_STATE_HOME/karvex", u"", u"/home/alice/.local/state/karvex", true},
        {u"${XDG_STATE_HOME}/karvex", u"state", u"/home/alice/.local/state/karvex", true},
        // Everything else is taken as it stands.
        {u"/var/log/karvex", u"/run/state", u"/var/log/karvex", false},
        {u"~alice/log", u"", u"~alice/log", false},
        {u"/x/~/log", u"", u"/x/~/log", false},
        {u"$HOME/log", u"", u"$HOME/log", false},
        {u"$XDG_STATE_HOMEX/log", u"/run/state", u"$XDG_STATE_HOMEX/log", false},
        {u"${XDG_STATE_HOME/log", u"/run/state", u"${XDG_STATE_HOME/log", false},
        {u"$(rm -rf ~)", u"", u"$(rm -rf ~)", false},
        {u"", u"", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.configured));
        const TLoggingFolder folder = ExpandLoggingPath(c.configured, home, c.stateHome);
        EXPECT_EQ(Utf16ToUtf8(folder.Folder), Utf16ToUtf8(c.folder));
        EXPECT_EQ(folder.PerUser, c.perUser);
    }
    // No usable home: no folder at all, rather than one in the current folder or a shared one.
    EXPECT_TRUE(ExpandLoggingPath(u"~/log", u"", u"").Folder.empty());
    EXPECT_TRUE(ExpandLoggingPath(u"~/log", u"relative", u"").Folder.empty());
    EXPECT_TRUE(ExpandLoggingPath(u"$XDG_STATE_HOME/log", u"", u"/run/state").Folder ==
                u"/run/state/log");
}

#ifndef _WIN32
// A per-user folder from "Logging Path" is the user's alone; the shared default folder is written
// by the owner and the folder's group. Either way the modes do not depend on the umask.
TEST_F(LogManagerTest, LogFoldersAndFilesGetTheirModesWhateverTheUmask)
{
    const fs::path home = FFolder.Root() / "home";
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    struct Case
    {
        const char* path;
        fs::path folder;
        fs::path firstMade;
        unsigned folderMode, fileMode;
    };
    const Case cases[] = {
        {"", LogFolder(), FFolder.DataPath() / "log", 0775, 0664},
        {"$XDG_STATE_HOME/karvex/log", home / ".local" / "state" / "karvex" / "log", home, 0700,
         0600},
        {"~/logs", home / "logs", home, 0700, 0600},
    };
    const mode_t oldMask = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fs::remove_all(home);
        fs::remove_all(LogFolder());
        WriteFileBytes(IniFile(), std::string("[general]\nLogging MaxFileSize=0\nLogging Path=") +
                                      c.path + "\n");
        auto manager = MakeManagerWithoutReloads();
        EXPECT_EQ(fs::path(Utf16ToUtf8(manager->LogFilePath())) / "", c.folder / "");
        const fs::path log = c.folder / LogFile().filename();
        // An error file too: the log file's name is taken by a folder for one line.
        fs::rename(log, c.folder / "aside");
        fs::create_directories(log / "blocker");
        TLogManagerTestAccess::WriteToLogFile(*manager, u"to the error file");
        fs::remove_all(log);
        manager.reset();

        std::vector<fs::path> folders = {c.folder / "his"};
        for (fs::path f = c.folder; f != c.firstMade.parent_path(); f = f.parent_path())
            folders.push_back(f);
        for (const fs::path& folder : folders) {
            EXPECT_EQ(static_cast<unsigned>(fs::status(folder).permissions()), c.folderMode)
                << folder;
        }
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(c.folder))
            if (entry.is_regular_file() && entry.path().filename() != "aside") {
                ++files;
                EXPECT_EQ(static_cast<unsigned>(entry.status().permissions()), c.fileMode)
                    << entry.path();
            }
        // The log file, the error file and the history copies.
        EXPECT_GE(files, 3u);
        EXPECT_TRUE(fs::exists(c.folder / (LogFile().stem().string() + "_ERROR.log")));
    }
    ::umask(oldMask);
    ::setenv("HOME", oldHome.c_str(), 1);
}
#endif

// A writer that sleeps with nothing to do is woken by the first record: the line reaches the
// file with the clock standing still and without any cap on the writer's waits, and lines queued
// while a flush deadline is set wait for it.
TEST_F(LogManagerTest, TheFirstRecordWakesAnIdleWriter)
{
    TLogManagerOptions options = Options();
    options.Timings.PassSleep = std::chrono::milliseconds(0);
    options.Timings.FlushInterval = std::chrono::minutes(10);
    auto manager = std::make_unique<TLogManager>(std::u16string(), options);
    auto& writer = TLogManagerTestAccess::Writer(*manager);
    // Counted from the start: the first pass may be over before this line runs, and an idle
    // writer makes no second one on its own.
    WaitForPassCount(writer, 1);
    FClock->Advance(std::chrono::minutes(11));

    const auto waitForText = [&](const std::string& AText) {
        return WaitUntil([&] { return ReadFileBytes(LogFile()).find(AText) != std::string::npos; });
    };
    // The start, then one pass for the record (which also reloads the settings, 11 minutes on).
    manager->LogLine(llMessage, u"wakes the writer", 0, {}, {});
    EXPECT_TRUE(waitForText("| wakes the writer"));
    WaitForPassCount(writer, 2);
    EXPECT_EQ(writer.Passes(), 2u);

    // The flush just made sets the next deadline ten minutes on: this line waits for it.
    manager->LogLine(llMessage, u"waits for the deadline", 0, {}, {});
    WaitForPassCount(writer, 3);
    EXPECT_EQ(writer.Passes(), 3u);
    EXPECT_EQ(ReadFileBytes(LogFile()).find("waits for the deadline"), std::string::npos);
    FClock->Advance(std::chrono::minutes(10) + std::chrono::milliseconds(1));
    writer.Wake();
    EXPECT_TRUE(waitForText("| waits for the deadline"));
}

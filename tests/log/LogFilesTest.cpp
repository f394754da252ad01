#include "platform/LogFiles.h"

#include "LogTestSupport.h"

#include <atomic>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::u16string U16(const fs::path& APath)
{
    return Utf8ToUtf16(APath.string());
}

using LogFilesTest = LogFixture;

// A move never replaces an earlier copy: a name that is taken (by a move in the same second, of
// this client or another, or by anything else) gets the next counter.
TEST_F(LogFilesTest, MoveToHistory)
{
    const fs::path log = FFolder.Root() / "client.log";
    const fs::path folder = FFolder.Root() / "his";
    const std::u16string stem = U16(folder / "client_1");
    struct Case
    {
        const char* name;
        bool exists;
        std::int64_t limit;
        bool lockedElsewhere;
        bool historyFolderMissing;
        // History names in the way before the move: plain files, or a folder for "!name".
        std::vector<std::string> taken;
        THistoryMove result;
        std::string copy; // the name the copy gets
    };
    const Case cases[] = {
        {"missing", false, 0, false, false, {}, hmNotAbove, ""},
        {"at the limit", true, 5, false, false, {}, hmNotAbove, ""},
        {"above the limit", true, 4, false, false, {}, hmMoved, "client_1.log"},
        {"negative limit", true, -1, false, false, {}, hmMoved, "client_1.log"},
        {"same second", true, 0, false, false, {"client_1.log"}, hmMoved, "client_1_1.log"},
        {"third in a second",
         true,
         0,
         false,
         false,
         {"client_1.log", "client_1_1.log"},
         hmMoved,
         "client_1_2.log"},
        {"name taken by a folder",
         true,
         0,
         false,
         false,
         {"!client_1.log"},
         hmMoved,
         "client_1_1.log"},
        {"held by another client", true, 0, true, false, {}, hmBusy, ""},
        {"no history folder", true, 0, false, true, {}, hmFailed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(log);
        fs::remove_all(folder);
        if (c.exists)
            WriteFileBytes(log, "12345");
        if (!c.historyFolderMissing)
            fs::create_directories(folder);
        for (const std::string& taken : c.taken) {
            if (taken.starts_with('!'))
                fs::create_directories(folder / taken.substr(1) / "blocker");
            else
                WriteFileBytes(folder / taken, "older copy");
        }
        std::unique_ptr<THeldLock> held;
        if (c.lockedElsewhere)
            held = std::make_unique<THeldLock>(log);

        THistoryName name{stem, 0};
        EXPECT_EQ(MoveLogFileToHistory(U16(log), name, c.limit, 0600), c.result);
        if (c.result == hmMoved) {
            EXPECT_FALSE(fs::exists(log));
            EXPECT_EQ(ReadFileBytes(folder / c.copy), "12345");
#ifndef _WIN32
            EXPECT_EQ(fs::status(folder / c.copy).permissions(), fs::perms(0600));
#endif
            EXPECT_EQ(U16(folder / c.copy), HistoryFileName(stem, name.Next - 1));
        } else {
            EXPECT_EQ(fs::exists(log), c.exists);
            if (c.exists) {
                EXPECT_EQ(ReadFileBytes(log), "12345");
            }
        }
        // Whatever was there before is untouched.
        for (const std::string& taken : c.taken)
            if (!taken.starts_with('!')) {
                EXPECT_EQ(ReadFileBytes(folder / taken), "older copy");
            }
        std::size_t files = 0;
        if (fs::exists(folder))
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
                ++files;
        EXPECT_EQ(files, c.taken.size() + (c.result == hmMoved ? 1 : 0));
    }
}

TEST_F(LogFilesTest, AppendCreatesWithHeaderAndRefusesWhileAnotherClientWrites)
{
    const fs::path log = FFolder.Root() / "client.log";
    AppendToLogFile(U16(log), "header\r\n", "one\r\n", 0600, 0ms);
    AppendToLogFile(U16(log), "header\r\n", "two\r\n", 0600, 0ms);
    EXPECT_EQ(ReadFileBytes(log), "header\r\none\r\ntwo\r\n");
    {
        THeldLock held(log);
        EXPECT_THROW(AppendToLogFile(U16(log), "header\r\n", "three\r\n", 0600, 0ms), ELogFileBusy);
    }
    EXPECT_EQ(ReadFileBytes(log), "header\r\none\r\ntwo\r\n");
    EXPECT_THROW(AppendToLogFile(U16(FFolder.Root() / "no" / "x.log"), "", "x", 0600, 0ms),
                 EFileError);
}

TEST_F(LogFilesTest, AClientHoldingTheFileStopsTheMoveAndTheLineGoesToTheErrorFile)
{
    WriteFileBytes(IniFile(), "[general]\nLogging MaxFileSize=0\nLogging Enabled=0\n");
    auto manager = MakeManagerWithoutReloads();
    const std::string started = ReadFileBytes(LogFile());
    ASSERT_EQ(started, "Log file created 2015-06-01 09:15:01\r\n\r\n");

    FClock->Set(EncodeDateTime(2015, 6, 1, 9, 20, 0));
    THeldLock held(LogFile());
    EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"while held"));
    EXPECT_EQ(ReadFileBytes(LogFile()), started);
    EXPECT_FALSE(fs::exists(Stamped("2015-06-01 09_20_00")));
    EXPECT_EQ(ReadFileBytes(ErrorFile()), "Log file created 2015-06-01 09:20:00\r\nwhile held\r\n");

    // Tried again before the next line, once the other client has let go.
    held.Release();
    FClock->Set(EncodeDateTime(2015, 6, 1, 9, 21, 0));
    EXPECT_TRUE(TLogManagerTestAccess::WriteToLogFile(*manager, u"after"));
    EXPECT_EQ(ReadFileBytes(Stamped("2015-06-01 09_21_00")), started);
    EXPECT_EQ(ReadFileBytes(LogFile()), "Log file created 2015-06-01 09:21:00\r\nafter\r\n");
}

// This client and another one write the same file, both moving it at every line (limit 0). Every
// line must end up exactly once in the log file, a history file or the error file: none may fall
// between a copy and its delete, land in a file that was moved away, or be removed with another
// client's fresh file.
TEST_F(LogFilesTest, TwoClientsMovingTheSameFileLoseNoLine)
{
    WriteFileBytes(IniFile(), "[general]\nLogging MaxFileSize=0\nLogging Enabled=0\n");
    auto manager = MakeManagerWithoutReloads();
    constexpr int Lines = 1000;
    std::atomic<bool> go{false};
    std::atomic<int> lost{0};

    std::thread thisClient([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < Lines; ++i) {
            // A second per line, so each of its moves has a history name of its own.
            FClock->Advance(std::chrono::seconds(1));
            try {
                TLogManagerTestAccess::WriteToLogFile(*manager,
                                                      Utf8ToUtf16("this " + std::to_string(i)));
            } catch (const std::exception&) {
                ++lost;
            }
        }
    });
    // The other client takes the same steps as the manager, under names of its own.
    std::thread otherClient([&] {
        const std::u16string log = U16(LogFile());
        const std::string header = "Log file created by the other client\r\n";
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < Lines; ++i) {
            const std::string line = "other " + std::to_string(i) + "\r\n";
            if (GetFileSizeOf(log) > 0) {
                THistoryName name{U16(History() / ("other " + std::to_string(i))), 0};
                MoveLogFileToHistory(log, name, 0, 0600);
            }
            try {
                AppendToLogFile(log, header, line, 0600, 0ms);
            } catch (const EFileError&) {
                try {
                    AppendToLogFile(U16(ErrorFile()), header, line, 0600, 20ms);
                } catch (const EFileError&) {
                    ++lost;
                }
            }
        }
    });
    go = true;
    thisClient.join();
    otherClient.join();
    manager.reset();
    EXPECT_EQ(lost, 0);

    std::map<std::string, int> seen;
    int historyFiles = 0;
    auto count = [&](const fs::path& AFile) {
        for (const std::string& line : SplitLines(ReadFileBytes(AFile)))
            if (line.starts_with("this ") || line.starts_with("other "))
                ++seen[line];
    };
    count(LogFile());
    count(ErrorFile());
    for (const auto& entry : fs::directory_iterator(History())) {
        count(entry.path());
        ++historyFiles;
    }
    EXPECT_GT(historyFiles, 2);
    std::string wrong;
    for (const char* client : {"this ", "other "})
        for (int i = 0; i < Lines; ++i)
            if (const int times = seen[client + std::to_string(i)]; times != 1)
                wrong += " '" + std::string(client) + std::to_string(i) + "' " +
                         std::to_string(times) + "x";
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(seen.size(), 2u * Lines);
}

} // namespace

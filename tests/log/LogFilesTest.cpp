#include "platform/LogFiles.h"

#include "LogTestSupport.h"

#include <atomic>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::u16string U16(const fs::path& APath)
{
    return Utf8ToUtf16(APath.string());
}

// Another client of the machine in the middle of writing the file: it holds the writer lock.
class THeldLock
{
public:
    explicit THeldLock(const fs::path& AFile) : FFile(::open(AFile.c_str(), O_RDONLY | O_CLOEXEC))
    {
        EXPECT_GE(FFile, 0) << AFile;
        EXPECT_EQ(::flock(FFile, LOCK_EX | LOCK_NB), 0) << AFile;
    }
    ~THeldLock() { Release(); }
    THeldLock(const THeldLock&) = delete;
    THeldLock& operator=(const THeldLock&) = delete;
    void Release()
    {
        if (FFile >= 0)
            ::close(FFile);
        FFile = -1;
    }

private:
    int FFile;
};

class LogFilesTest : public LogFixture
{
protected:
    fs::path History() const { return LogFolder() / "his"; }
    fs::path ErrorFile() const { return LogFolder() / (LogFile().stem().string() + "_ERROR.log"); }
    fs::path Stamped(const std::string& ATime) const
    {
        return History() / (LogFile().stem().string() + "_" + ATime + ".log");
    }
};

TEST_F(LogFilesTest, MoveToHistory)
{
    const fs::path log = FFolder.Root() / "client.log";
    const fs::path history = FFolder.Root() / "his" / "client_1.log";
    struct Case
    {
        const char* name;
        bool exists;
        std::int64_t limit;
        bool lockedElsewhere;
        bool historyFolderMissing;
        bool historyNameIsAFolder;
        THistoryMove result;
    };
    const Case cases[] = {
        {"missing", false, 0, false, false, false, hmNotAbove},
        {"at the limit", true, 5, false, false, false, hmNotAbove},
        {"above the limit", true, 4, false, false, false, hmMoved},
        {"negative limit", true, -1, false, false, false, hmMoved},
        {"held by another client", true, 0, true, false, false, hmBusy},
        {"no history folder", true, 0, false, true, false, hmFailed},
        {"history name taken by a folder", true, 0, false, false, true, hmFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(log);
        fs::remove_all(history.parent_path());
        if (c.exists)
            WriteFileBytes(log, "12345");
        if (!c.historyFolderMissing)
            fs::create_directories(history.parent_path());
        if (c.historyNameIsAFolder)
            fs::create_directories(history / "blocker");
        WriteFileBytes(FFolder.Root() / "older", "older copy");
        if (c.result == hmMoved)
            fs::copy_file(FFolder.Root() / "older", history); // a same-second copy is replaced
        std::unique_ptr<THeldLock> held;
        if (c.lockedElsewhere)
            held = std::make_unique<THeldLock>(log);

        EXPECT_EQ(MoveLogFileToHistory(U16(log), U16(history), c.limit), c.result);
        if (c.result == hmMoved) {
            EXPECT_FALSE(fs::exists(log));
            EXPECT_EQ(ReadFileBytes(history), "12345");
        } else {
            EXPECT_EQ(fs::exists(log), c.exists);
            if (c.exists) {
                EXPECT_EQ(ReadFileBytes(log), "12345");
            }
            EXPECT_FALSE(fs::is_regular_file(history));
        }
    }
}

TEST_F(LogFilesTest, AppendCreatesWithHeaderAndRefusesWhileAnotherClientWrites)
{
    const fs::path log = FFolder.Root() / "client.log";
    AppendToLogFile(U16(log), "header\r\n", "one\r\n");
    AppendToLogFile(U16(log), "header\r\n", "two\r\n");
    EXPECT_EQ(ReadFileBytes(log), "header\r\none\r\ntwo\r\n");
    {
        THeldLock held(log);
        EXPECT_THROW(AppendToLogFile(U16(log), "header\r\n", "three\r\n"), EFileError);
    }
    EXPECT_EQ(ReadFileBytes(log), "header\r\none\r\ntwo\r\n");
    EXPECT_THROW(AppendToLogFile(U16(FFolder.Root() / "no" / "x.log"), "", "x"), EFileError);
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
            if (GetFileSizeOf(log) > 0)
                MoveLogFileToHistory(log, U16(History() / ("other " + std::to_string(i) + ".log")),
                                     0);
            try {
                AppendToLogFile(log, header, line);
            } catch (const EFileError&) {
                try {
                    AppendToLogFile(U16(ErrorFile()), header, line);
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

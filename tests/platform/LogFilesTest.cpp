#include "platform/LogFiles.h"

#include "HeldLock.h"
#include "TempDataFolder.h"
#include "platform/FileUtils.h"
#include "platform/TextConv.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::u16string U16(const fs::path& APath)
{
    return Utf8ToUtf16(APath.string());
}

#ifndef _WIN32
unsigned Mode(const fs::path& APath)
{
    struct stat info
    {
    };
    EXPECT_EQ(::stat(APath.c_str(), &info), 0) << APath;
    return info.st_mode & 07777;
}

// Sets the process's umask for one scope.
class TUmask
{
public:
    explicit TUmask(mode_t AMask) : FOld(::umask(AMask)) {}
    ~TUmask() { ::umask(FOld); }
    TUmask(const TUmask&) = delete;
    TUmask& operator=(const TUmask&) = delete;

private:
    mode_t FOld;
};

// Appends ALines lines of ALineLength bytes each (the last two CR LF) in a child process whose
// files may not grow beyond ALimit bytes, as on a full disk. The child reports through its exit
// code how many appends succeeded before the first failure.
int AppendInChildWithSizeLimit(const fs::path& AFile, rlim_t ALimit, int ALines,
                               std::size_t ALineLength)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Without a handler the kernel ends the process at the limit; ignored, write fails.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = ALimit;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int written = 0;
        for (; written < ALines; ++written) {
            std::string line(ALineLength - 2, static_cast<char>('a' + written % 26));
            line += "\r\n";
            try {
                AppendToLogFile(U16(AFile), "header\r\n", line, 0600, 0ms);
            } catch (const EFileError&) {
                break;
            }
        }
        ::_exit(written);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return WEXITSTATUS(status);
}
#endif

} // namespace

TEST(LogFilesTest, AppendCreatesWithHeaderAndRefusesAHeldFile)
{
    TTempDataFolder folder;
    const fs::path file = folder.Root() / "out.log";
    AppendToLogFile(U16(file), "header\r\n", "one\r\n", 0600, 0ms);
    AppendToLogFile(U16(file), "header\r\n", "two\r\n", 0600, 0ms);
    EXPECT_EQ(ReadFileBytes(file), "header\r\none\r\ntwo\r\n");

    // Another writer holding the file: refused, and the file is left alone.
    {
        THeldLock other(file);
        EXPECT_THROW(AppendToLogFile(U16(file), "", "three\r\n", 0600, 5ms), ELogFileBusy);
    }
    EXPECT_EQ(ReadFileBytes(file), "header\r\none\r\ntwo\r\n");

    // A folder where the file should be, and a missing folder.
    fs::create_directories(folder.Root() / "dir.log");
    try {
        AppendToLogFile(U16(folder.Root() / "dir.log"), "", "x", 0600, 0ms);
        ADD_FAILURE() << "no exception";
    } catch (const ELogFileBusy&) {
        ADD_FAILURE() << "not a busy file";
    } catch (const EFileError& e) {
        EXPECT_NE(std::string(e.what()).find("dir.log"), std::string::npos);
    }
    EXPECT_THROW(AppendToLogFile(U16(folder.Root() / "no" / "x.log"), "", "x", 0600, 0ms),
                 EFileError);
}

// Another client holds the file for a while: the line waits for it and is written once it lets
// go, instead of being refused at once.
TEST(LogFilesTest, AppendWaitsForAnotherWriterToLetGo)
{
    TTempDataFolder folder;
    const fs::path file = folder.Root() / "out.log";
    AppendToLogFile(U16(file), "header\r\n", "one\r\n", 0600, 0ms);
    auto other = std::make_unique<THeldLock>(file);

    std::atomic<int> outcome{0}; // 0 running, 1 written, 2 refused
    std::thread writer([&] {
        try {
            AppendToLogFile(U16(file), "header\r\n", "two\r\n", 0600, 60s);
            outcome = 1;
        } catch (const EFileError&) {
            outcome = 2;
        }
    });
    // Long enough for a writer that does not wait to have given up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_EQ(ReadFileBytes(file), "header\r\none\r\n");
    other.reset();
    writer.join();
    EXPECT_EQ(outcome.load(), 1);
    EXPECT_EQ(ReadFileBytes(file), "header\r\none\r\ntwo\r\n");
}

#ifndef _WIN32
// The size limit of a process, the umask, the modes and the set-group-ID bit are POSIX's; the
// Windows counterparts (a protected DACL for an owner-only mode) are tested in win/.

// A write cut short by a full disk leaves no part of its line: the next line starts on a line of
// its own. Modelled with a file size limit, which cuts a write just as a full disk does.
TEST(LogFilesTest, AWriteCutShortLeavesNoPartOfItsLine)
{
    struct Case
    {
        const char* name;
        rlim_t limit;
        int fits; // whole appends that fit under the limit
    };
    // Each append is 10 bytes; the first one also writes the 8-byte header.
    const Case cases[] = {
        {"cut in the middle of the third line", 18 + 10 + 5, 2},
        {"cut right after the header", 8, 0},
        {"cut inside the header", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempDataFolder folder;
        const fs::path file = folder.Root() / "out.log";
        EXPECT_EQ(AppendInChildWithSizeLimit(file, c.limit, 5, 10), c.fits);

        std::string expected;
        if (c.fits > 0)
            expected = "header\r\n";
        for (int i = 0; i < c.fits; ++i)
            expected += std::string(8, static_cast<char>('a' + i)) + "\r\n";
        EXPECT_EQ(ReadFileBytes(file), expected);
        // A file that never took a whole line is not left behind without its header.
        EXPECT_EQ(fs::exists(file), c.fits > 0);

        // Room again: the next line is whole and on a line of its own.
        AppendToLogFile(U16(file), "header\r\n", "next\r\n", 0600, 0ms);
        EXPECT_EQ(ReadFileBytes(file), (c.fits > 0 ? expected : "header\r\n") + "next\r\n");
    }
}

// Folders and files get exactly the modes asked for, whatever the umask.
TEST(LogFilesTest, ModesAreExactWhateverTheUmask)
{
    struct Case
    {
        mode_t umask;
        TLogAccess access;
    };
    const Case cases[] = {
        {000, PrivateLogAccess}, {000, SharedLogAccess}, {077, SharedLogAccess},
        {022, PrivateLogAccess}, {027, SharedLogAccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.access.FolderMode));
        TTempDataFolder folder;
        const fs::path logs = folder.Root() / "a" / "b" / "log";
        {
            TUmask mask(c.umask);
            ASSERT_TRUE(CreateLogFolder(U16(logs), c.access.FolderMode));
            AppendToLogFile(U16(logs / "x.log"), "header\r\n", "one\r\n", c.access.FileMode, 0ms);
            AppendToLogFile(U16(logs / "x.log"), "header\r\n", "two\r\n", c.access.FileMode, 0ms);
            fs::create_directories(logs / "his");
            THistoryName name{U16(logs / "his" / "x_1"), 0};
            EXPECT_EQ(MoveLogFileToHistory(U16(logs / "x.log"), name, 0, c.access.FileMode),
                      hmMoved);
        }
        for (const fs::path& made : {folder.Root() / "a", folder.Root() / "a" / "b", logs})
            EXPECT_EQ(Mode(made), c.access.FolderMode) << made;
        EXPECT_EQ(Mode(logs / "his" / "x_1.log"), c.access.FileMode);
        EXPECT_EQ(ReadFileBytes(logs / "his" / "x_1.log"), "header\r\none\r\ntwo\r\n");
    }
}

TEST(LogFilesTest, CreateLogFolderLeavesWhatExistsAndKeepsAnInheritedGroup)
{
    TTempDataFolder folder;
    const fs::path shared = folder.Root() / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 02770);
    ASSERT_TRUE(CreateLogFolder(U16(shared / "log/"), 0775));
    EXPECT_EQ(Mode(shared), 02770u);
    // The group of a setgid folder goes on to the folders made in it, as the system does it.
    EXPECT_EQ(Mode(shared / "log"), 02775u);

    WriteFileBytes(folder.Root() / "plain", "x");
    EXPECT_FALSE(CreateLogFolder(U16(folder.Root() / "plain"), 0700));
    EXPECT_FALSE(CreateLogFolder(U16(folder.Root() / "plain" / "log"), 0700));
    EXPECT_FALSE(CreateLogFolder(u"", 0700));
}

#endif

// A writer that keeps what it knows between lines still follows what other clients and people do
// to the file and its folder between two lines: each case disturbs the file after line one, and
// line two must land where the name stands then, with a header exactly when it starts a file.
TEST(LogFilesTest, AppendLogLineFollowsWhatHappenedToTheFileBetweenLines)
{
    struct Case
    {
        const char* name;
        void (*disturb)(const fs::path& AFile);
        const char* expected; // the file's bytes after line two
        const char* history;  // the history copy's bytes; empty for none
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&) {}, "header\r\none\r\ntwo\r\n", ""},
        {"removed", [](const fs::path& AFile) { fs::remove(AFile); }, "header\r\ntwo\r\n", ""},
        {"moved away",
         [](const fs::path& AFile) { fs::rename(AFile, AFile.parent_path() / "away.txt"); },
         "header\r\ntwo\r\n", ""},
        {"replaced by another client's file",
         [](const fs::path& AFile) {
             fs::remove(AFile);
             WriteFileBytes(AFile, "other\r\n");
         },
         "other\r\ntwo\r\n", ""},
        {"folder removed", [](const fs::path& AFile) { fs::remove_all(AFile.parent_path()); },
         "header\r\ntwo\r\n", ""},
        {"grown above the limit by another client",
         [](const fs::path& AFile) {
             const std::string bytes = ReadFileBytes(AFile);
             WriteFileBytes(AFile, bytes + std::string(40, 'x') + "\r\n");
         },
         "header\r\ntwo\r\n", "header\r\none\r\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempDataFolder folder;
        const fs::path logs = folder.Root() / "log";
        const fs::path file = logs / "x.log";
        ASSERT_TRUE(CreateLogFolder(U16(logs), 0700));
        THistoryName name;
        int historyCalls = 0;
        TLogAppend how;
        how.FileMode = 0600;
        how.FolderMode = 0700;
        how.MaxSize = 30;
        how.History = [&]() -> THistoryName* {
            ++historyCalls;
            CreateLogFolder(U16(logs / "his"), 0700);
            name = {U16(logs / "his" / "x_1"), 0};
            return &name;
        };
        AppendLogLine(file.string(), how, "header\r\n", "one", "\r\n");
        c.disturb(file);
        AppendLogLine(file.string(), how, "header\r\n", "two", "\r\n");

        EXPECT_EQ(ReadFileBytes(file), c.expected);
#ifndef _WIN32
        EXPECT_EQ(Mode(logs), 0700u);
#endif
        const bool moved = *c.history != '\0';
        EXPECT_EQ(historyCalls, moved ? 1 : 0);
        if (moved) {
            EXPECT_EQ(ReadFileBytes(logs / "his" / "x_1.log"), c.history);
        }
    }
}

// A file of exactly the limit stays, one byte more is moved before the line; without a limit
// nothing is ever moved, and a move that cannot get its history name leaves the file in place.
TEST(LogFilesTest, AppendLogLineMovesOnlyAboveTheLimit)
{
    struct Case
    {
        const char* name;
        std::optional<std::int64_t> limit;
        bool historyName;
        bool moved;
    };
    // The file holds "header\r\none\r\n": 13 bytes.
    const Case cases[] = {
        {"exactly the limit", 13, true, false},
        {"one byte above", 12, true, true},
        {"no limit", std::nullopt, true, false},
        {"above but no history name", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempDataFolder folder;
        const fs::path file = folder.Root() / "x.log";
        THistoryName name{U16(folder.Root() / "x_h"), 0};
        TLogAppend how;
        how.MaxSize = c.limit;
        how.History = [&]() { return c.historyName ? &name : nullptr; };
        AppendLogLine(file.string(), how, "header\r\n", "one", "\r\n");
        AppendLogLine(file.string(), how, "header\r\n", "two", "\r\n");
        EXPECT_EQ(ReadFileBytes(file), c.moved ? "header\r\ntwo\r\n" : "header\r\none\r\ntwo\r\n");
        EXPECT_EQ(fs::exists(folder.Root() / "x_h.log"), c.moved);
    }
}

#ifndef _WIN32
// A writer that keeps its file open from batch to batch must notice, at the start of the next
// batch, whatever happened to the name meanwhile, and put the batch into the file that bears it.
TEST(LogFilesTest, AKeptFileFollowsItsNameFromBatchToBatch)
{
    struct Case
    {
        const char* what;
        // Done by another program between two batches; returns where the first batch went.
        std::function<fs::path(const fs::path&)> act;
    };
    const Case cases[] = {
        {"moved to the history by another client (copied, then deleted under its lock)",
         [](const fs::path& AFile) {
             THistoryName history{U16(AFile.parent_path() / "his"), 0};
             EXPECT_EQ(MoveLogFileToHistory(U16(AFile), history, 0, 0600), hmMoved);
             return AFile.parent_path() / "his.log";
         }},
        {"renamed by hand",
         [](const fs::path& AFile) {
             fs::path renamed = AFile.parent_path() / "renamed.log";
             fs::rename(AFile, renamed);
             return renamed;
         }},
        {"deleted by hand",
         [](const fs::path& AFile) {
             fs::remove(AFile);
             return fs::path();
         }},
        {"replaced by another file",
         [](const fs::path& AFile) {
             fs::path old = AFile.parent_path() / "old.log";
             fs::rename(AFile, old);
             WriteFileBytes(AFile, "someone else's\r\n");
             return old;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TTempDataFolder folder;
        const fs::path file = folder.Root() / "kept.log";
        TLogAppend how;
        how.LockWait = 0ms;
        TKeptLogFile kept;
        kept.Begin(file.string(), how);
        EXPECT_TRUE(kept.NeedsHeader());
        kept.Write("H\r\n", "one\r\n");
        kept.End();

        const fs::path first = c.act(file);

        kept.Begin(file.string(), how);
        const bool fresh = !fs::exists(first) || first.filename() != "old.log";
        EXPECT_EQ(kept.NeedsHeader(), fresh);
        kept.Write("H\r\n", "two\r\n");
        kept.End();
        if (!first.empty()) {
            EXPECT_EQ(ReadFileBytes(first), "H\r\none\r\n");
        }
        EXPECT_EQ(ReadFileBytes(file), fresh ? "H\r\ntwo\r\n" : "someone else's\r\ntwo\r\n");
    }
}

// Two writers on one file, each keeping it open: a batch of one never lands inside a batch of
// the other, and the writer lock keeps the second out while the first holds it.
TEST(LogFilesTest, KeptFilesOfTwoWritersTakeTurnsUnderTheLock)
{
    TTempDataFolder folder;
    const fs::path file = folder.Root() / "shared.log";
    TLogAppend how;
    how.LockWait = 0ms;
    TKeptLogFile one;
    TKeptLogFile other;
    one.Begin(file.string(), how);
    one.Write("H\r\n", "a1\r\n");
    EXPECT_THROW(other.Begin(file.string(), how), ELogFileBusy);
    one.Write("H\r\n", "a2\r\n");
    one.End();
    other.Begin(file.string(), how);
    EXPECT_FALSE(other.NeedsHeader());
    EXPECT_EQ(other.Size(), 11);
    other.Write("H\r\n", "b1\r\n");
    other.End();
    one.Begin(file.string(), how);
    // The size comes from the file, so another writer's lines count for the limit.
    EXPECT_EQ(one.Size(), 15);
    one.Write("H\r\n", "a3\r\n");
    one.End();
    EXPECT_EQ(ReadFileBytes(file), "H\r\na1\r\na2\r\nb1\r\na3\r\n");
}

// Above the limit the held file goes to the history under the lock, and the batch goes on in a
// new file with its header.
TEST(LogFilesTest, AKeptFileMovesToTheHistoryAndGoesOnInANewFile)
{
    TTempDataFolder folder;
    const fs::path file = folder.Root() / "kept.log";
    THistoryName history{U16(folder.Root() / "kept_moved"), 0};
    TLogAppend how;
    how.LockWait = 0ms;
    how.MaxSize = 4;
    how.History = [&] { return &history; };
    TKeptLogFile kept;
    kept.Begin(file.string(), how);
    kept.Write("H\r\n", "line one\r\n");
    EXPECT_EQ(kept.MoveToHistory(), hmMoved);
    EXPECT_TRUE(kept.NeedsHeader());
    kept.Write("H\r\n", "line two\r\n");
    kept.End();
    EXPECT_EQ(ReadFileBytes(folder.Root() / "kept_moved.log"), "H\r\nline one\r\n");
    EXPECT_EQ(ReadFileBytes(file), "H\r\nline two\r\n");
}
#endif

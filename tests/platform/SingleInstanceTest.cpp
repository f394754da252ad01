/*
 * Tests TSingleInstanceLock, whose lock files live under XDG_RUNTIME_DIR. The fixture points that
 * variable at a fresh temporary folder for each test and puts the old value back afterwards.
 * Forked children play the second client and hand their Acquire result back as their exit status.
 * Query is checked against free, held, released and foreign lock files; it should take no lock,
 * make no file and, when asked, report the holder's process id.
 */
#include "platform/SingleInstance.h"

#include "TempDataFolder.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SingleInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An unset variable is saved as an empty string, so TearDown leaves it set but empty.
        FOld = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        setenv("XDG_RUNTIME_DIR", FFolder.Root().c_str(), 1);
    }
    void TearDown() override { setenv("XDG_RUNTIME_DIR", FOld.c_str(), 1); }

    // flock locks belong to the open file, so a second lock in the same process would conflict
    // too; a child process shows what a second client sees.
    static TSingleInstanceLock::TResult AcquireInChild(const std::string& AName)
    {
        const pid_t child = fork();
        if (child == 0) {
            TSingleInstanceLock lock(AName);
            // _exit skips the test framework's teardown and atexit handlers in the child.
            // WEXITSTATUS keeps only the low 8 bits, so every TResult value must fit in 0 to 255.
            _exit(static_cast<int>(lock.Acquire()));
        }
        int status = 0;
        waitpid(child, &status, 0);
        return static_cast<TSingleInstanceLock::TResult>(WEXITSTATUS(status));
    }

    TTempDataFolder FFolder;
    std::string FOld;
};

const std::string LockName = "Local\\KarvexPravonaClient Is Running";

} // namespace

TEST_F(SingleInstanceTest, SecondInstanceOfTheSessionIsRefusedUntilTheFirstEnds)
{
    {
        TSingleInstanceLock first(LockName);
        ASSERT_EQ(first.Acquire(), TSingleInstanceLock::TResult::Acquired);
        EXPECT_EQ(first.FileName(),
                  (FFolder.Root() / "KarvexPravonaClient Is Running.lock").string());
        EXPECT_EQ(AcquireInChild(LockName), TSingleInstanceLock::TResult::AlreadyRunning);
    }
    // The scope has closed and first is destroyed, so its lock is gone and a new client gets it.
    EXPECT_EQ(AcquireInChild(LockName), TSingleInstanceLock::TResult::Acquired);
}

// A client that is shutting down lets the next one start before it has finished.
TEST_F(SingleInstanceTest, ReleasedLockLetsTheNextInstanceStart)
{
    TSingleInstanceLock first(LockName);
    ASSERT_EQ(first.Acquire(), TSingleInstanceLock::TResult::Acquired);
    first.Release();
    EXPECT_EQ(AcquireInChild(LockName), TSingleInstanceLock::TResult::Acquired);
    first.Release(); // a second release is harmless
}

TEST_F(SingleInstanceTest, AnotherSessionHasItsOwnLock)
{
    TSingleInstanceLock first(LockName);
    ASSERT_EQ(first.Acquire(), TSingleInstanceLock::TResult::Acquired);
    TTempDataFolder otherSession;
    // The child inherits this environment, so it looks for its lock file in the other folder.
    // TearDown still restores FOld.
    setenv("XDG_RUNTIME_DIR", otherSession.Root().c_str(), 1);
    EXPECT_EQ(AcquireInChild(LockName), TSingleInstanceLock::TResult::Acquired);
}

TEST_F(SingleInstanceTest, PlantedSymlinkIsNotFollowed)
{
    const auto target = FFolder.Root() / "victim";
    // The symlink dangles. A lock that followed it would create the victim file through it.
    std::filesystem::create_symlink(target, FFolder.Root() / "KarvexPravonaClient Is Running.lock");
    TSingleInstanceLock lock(LockName);
    EXPECT_EQ(lock.Acquire(), TSingleInstanceLock::TResult::Unavailable);
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Another process asks whether the instance runs without taking its lock or making its file.
TEST_F(SingleInstanceTest, QueryTellsWhetherTheInstanceRunsWithoutTakingTheLock)
{
    // This temporary object is used only for its file name and never acquires the lock.
    const std::string fileName = TSingleInstanceLock(LockName).FileName();
    EXPECT_EQ(TSingleInstanceLock::Query(LockName), TSingleInstanceLock::TQuery::NotRunning);
    EXPECT_FALSE(std::filesystem::exists(fileName)) << "a query makes no lock file";
    {
        TSingleInstanceLock first(LockName);
        ASSERT_EQ(first.Acquire(), TSingleInstanceLock::TResult::Acquired);
        EXPECT_EQ(TSingleInstanceLock::Query(LockName), TSingleInstanceLock::TQuery::Running);
        EXPECT_EQ(AcquireInChild(LockName), TSingleInstanceLock::TResult::AlreadyRunning);
    }
    EXPECT_EQ(TSingleInstanceLock::Query(LockName), TSingleInstanceLock::TQuery::NotRunning);
    EXPECT_EQ(AcquireInChild(LockName), TSingleInstanceLock::TResult::Acquired);

    // Held by another process: the query names it.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // The child closes its own copy of the write end. Otherwise read(done[0]) would never see
        // end-of-file, and the holder would never exit.
        close(done[1]);
        TSingleInstanceLock lock(LockName);
        const char acquired = lock.Acquire() == TSingleInstanceLock::TResult::Acquired ? 'y' : 'n';
        char wait = 0;
        _exit(write(ready[1], &acquired, 1) == 1 && read(done[0], &wait, 1) >= 0 ? 0 : 1);
    }
    char acquired = 0;
    ASSERT_EQ(read(ready[0], &acquired, 1), 1);
    EXPECT_EQ(acquired, 'y');
    std::uint32_t id = 0;
    EXPECT_EQ(TSingleInstanceLock::Query(LockName, &id), TSingleInstanceLock::TQuery::Running);
    EXPECT_EQ(id, static_cast<std::uint32_t>(holder));
    EXPECT_EQ(AcquireInChild(LockName), TSingleInstanceLock::TResult::AlreadyRunning);
    // Closing the last write end makes the holder's read return 0, so it exits and its lock ends
    // with it.
    close(done[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    for (const int end : {ready[0], ready[1], done[0]})
        close(end);
    EXPECT_EQ(TSingleInstanceLock::Query(LockName, &id), TSingleInstanceLock::TQuery::NotRunning);

    EXPECT_EQ(TSingleInstanceLock::StateFileName(LockName),
              (FFolder.Root() / "KarvexPravonaClient Is Running.state").string());

    // Not this user's regular file: the query cannot tell.
    std::filesystem::remove(fileName);
    // A directory at the lock path is not a regular file owned by this user, so Query answers
    // Unknown rather than NotRunning.
    std::filesystem::create_directory(fileName);
    EXPECT_EQ(TSingleInstanceLock::Query(LockName), TSingleInstanceLock::TQuery::Unknown);
}

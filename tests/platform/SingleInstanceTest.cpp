#include "platform/SingleInstance.h"

#include "TempDataFolder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SingleInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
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
    setenv("XDG_RUNTIME_DIR", otherSession.Root().c_str(), 1);
    EXPECT_EQ(AcquireInChild(LockName), TSingleInstanceLock::TResult::Acquired);
}

TEST_F(SingleInstanceTest, PlantedSymlinkIsNotFollowed)
{
    const auto target = FFolder.Root() / "victim";
    std::filesystem::create_symlink(target, FFolder.Root() / "KarvexPravonaClient Is Running.lock");
    TSingleInstanceLock lock(LockName);
    EXPECT_EQ(lock.Acquire(), TSingleInstanceLock::TResult::Unavailable);
    EXPECT_FALSE(std::filesystem::exists(target));
}

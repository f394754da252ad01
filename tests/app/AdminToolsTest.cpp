/*
 * Tests the client's state file and the status report built from that file and the single-instance
 * lock, each run in a private runtime folder. SetUp points XDG_RUNTIME_DIR at a fresh temporary
 * folder, and TearDown restores the earlier value or unsets it, so the lock and the state file
 * resolve inside that folder. Status runs RunStatus into a string and returns its exit code
 * together with the text.
 */
#include "app/AdminTools.h"

#include "TempDataFolder.h"
#include "platform/Process.h"
#include "platform/SingleInstance.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// The runtime folder of a session of its own.
class AdminToolsTest : public ::testing::Test
{
protected:
    // The earlier value, or its absence, is kept so TearDown can put back exactly what was there.
    void SetUp() override
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        FOld = old ? std::optional<std::string>(old) : std::nullopt;
        SetTestEnvironment("XDG_RUNTIME_DIR", FFolder.Root().string());
    }
    void TearDown() override
    {
        if (FOld)
            SetTestEnvironment("XDG_RUNTIME_DIR", *FOld);
        else
            UnsetTestEnvironment("XDG_RUNTIME_DIR");
    }

    // The file name is derived from the lock's instance name, so the client and the status tool
    // find the same file.
    static std::string StateFile()
    {
        return TSingleInstanceLock::StateFileName(ClientInstanceName);
    }

    static std::pair<int, std::string> Status()
    {
        std::ostringstream out;
        const int code = RunStatus(out);
        return {code, out.str()};
    }

    TTempDataFolder FFolder;
    std::optional<std::string> FOld;
};

// A fixed instant, so the time in the status text is predictable.
const auto Since = std::chrono::system_clock::time_point(std::chrono::seconds(1765774803));

} // namespace

TEST_F(AdminToolsTest, TheStateFileIsTheUsersAloneAndGoesWithTheClient)
{
#ifndef _WIN32
    // With a zero umask the file's mode depends on Write alone; the check below expects owner read
    // and write only.
    const mode_t oldMask = umask(0);
#endif
    {
        TClientStateFile file(StateFile());
        ASSERT_TRUE(file.Write(clsConnecting, u"print.example.org", Since));
#ifndef _WIN32
        umask(oldMask);
        EXPECT_EQ(fs::status(StateFile()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
#endif
        const auto read = ReadClientState(StateFile());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->ProcessID, GetCurrentProcessID());
        EXPECT_EQ(read->State, clsConnecting);
        EXPECT_EQ(read->Server, u"print.example.org");
        EXPECT_EQ(read->Since, Since);

        // A server address cannot add a line of its own.
        ASSERT_TRUE(file.Write(clsConnected, u"host\nstate=not connected", Since));
        EXPECT_EQ(ReadClientState(StateFile())->State, clsConnected);
        EXPECT_EQ(ReadClientState(StateFile())->Server, u"host?state=not connected");
    }
    // Destroying TClientStateFile deletes the file.
    EXPECT_FALSE(fs::exists(StateFile())) << "the file goes with the client";

    // What is not a state file written by the client reads as none.
    for (const std::string& bytes :
         {std::string("pid=1\nstate=sleeping\n"), std::string(5000, '\n') + "state=connected\n"}) {
        // Content the client did not write, a foreign state or one padded with thousands of blank
        // lines, reads as no state.
        WriteFileBytes(StateFile(), bytes);
        EXPECT_FALSE(ReadClientState(StateFile())) << bytes.size();
    }
}

// Exit code 3 when no client holds the lock, 1 while it runs with an unknown or missing
// connection, and 0 only when connected; the state file is consulted only while the lock is held.
TEST_F(AdminToolsTest, StatusTellsFromTheLockAndTheStateFile)
{
    EXPECT_EQ(Status(), std::make_pair(3, std::string("client: not running\n")));

    TSingleInstanceLock lock(ClientInstanceName);
    ASSERT_EQ(lock.Acquire(), TSingleInstanceLock::TResult::Acquired);
    EXPECT_EQ(Status(), std::make_pair(
                            1, std::string("client: running\nconnection: unknown: the client keeps "
                                           "no state file (an earlier version, or its runtime "
                                           "folder cannot be written)\n")));

    TClientStateFile file(StateFile());
    const std::string running =
        "client: running (process " + std::to_string(GetCurrentProcessID()) + ")\n";
    const std::pair<TClientLinkState, std::pair<int, std::string>> cases[] = {
        {clsConnected,
         {0,
          running + "connection: connected to print.example.org since 2025-12-15 05:00:03 UTC\n"}},
        {clsConnecting,
         {1, running + "connection: connecting, server print.example.org since 2025-12-15 "
                       "05:00:03 UTC\n"}},
        {clsNotConnected,
         {1, running + "connection: not connected, server print.example.org since 2025-12-15 "
                       "05:00:03 UTC\n"}},
    };
    for (const auto& [state, expected] : cases) {
        ASSERT_TRUE(file.Write(state, u"print.example.org", Since));
        EXPECT_EQ(Status(), expected);
    }

    // A state file left behind by a client that crashed says nothing once the lock is free.
    lock.Release();
    EXPECT_EQ(Status(), std::make_pair(3, std::string("client: not running\n")));
}

// The master key in the desktop's keyring. Run by keyring-session.sh inside a private session bus
// with its own, unlocked gnome-keyring, so the user's real keyring is never touched.

#include "platform/Keyring.h"

#include "TempDataFolder.h"
#include "platform/DataProtection.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto Timeout = 5s;

std::vector<std::uint8_t> Bytes(std::string_view AText)
{
    return {AText.begin(), AText.end()};
}

std::string RunShell(const std::string& ACommand)
{
    std::string output;
    if (FILE* pipe = popen(ACommand.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
            output += buffer.data();
        pclose(pipe);
    }
    return output;
}

// Sets an environment variable for the life of the object and restores it after.
class TScopedEnv
{
public:
    TScopedEnv(const char* AName, const char* AValue) : FName(AName)
    {
        if (const char* old = std::getenv(AName)) {
            FHad = true;
            FOld = old;
        }
        if (AValue != nullptr)
            setenv(AName, AValue, 1);
        else
            unsetenv(AName);
    }
    ~TScopedEnv()
    {
        if (FHad)
            setenv(FName.c_str(), FOld.c_str(), 1);
        else
            unsetenv(FName.c_str());
    }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    std::string FName, FOld;
    bool FHad = false;
};

class KeyringTest : public ::testing::Test
{
protected:
    TTempDataFolder FFolder;
    std::vector<std::string> FNotices;

    void SetUp() override
    {
        if (const char* skip = std::getenv("KARVEX_KEYRING_TEST_SKIP"))
            GTEST_SKIP() << skip;
        ASSERT_TRUE(KeyringSessionBusPresent())
            << "run by keyring-session.sh, which starts a private session bus";
        std::string reason;
        ASSERT_TRUE(KeyringRemoveKey(Timeout, reason)) << reason;
        UseKeyring(true);
        SetKeyStoreNoticeHandler(
            [this](const std::string& ANotice) { FNotices.push_back(ANotice); });
    }
    void TearDown() override
    {
        SetKeyStoreNoticeHandler(nullptr);
        SetKeyStoreOptions({});
    }

    static void UseKeyring(bool AUse, std::chrono::milliseconds ATimeout = Timeout)
    {
        SetKeyStoreOptions({.UseKeyring = AUse, .KeyringTimeout = ATimeout});
    }
    fs::path KeyFile() const { return FFolder.DataHome() / "karvex" / "master.key"; }
    static TKeyringAnswer InKeyring() { return KeyringLookupKey(Timeout); }
    // What the Secret Service itself holds, asked by its own command line tool.
    static std::string SecretToolLookup()
    {
        return RunShell("secret-tool lookup purpose 'data protection master key' | od -An -tx1 | "
                        "tr -d ' \\n'");
    }
    static std::string Hex(std::span<const std::uint8_t> ABytes)
    {
        std::string text;
        for (const std::uint8_t byte : ABytes) {
            text += "0123456789abcdef"[byte >> 4];
            text += "0123456789abcdef"[byte & 15];
        }
        return text;
    }
    // A key file of today, made with the keyring switched off.
    std::vector<std::uint8_t> ProtectInKeyFile(std::string_view AData)
    {
        UseKeyring(false);
        auto blob = ProtectForCurrentUser(Bytes(AData));
        UseKeyring(true);
        FNotices.clear();
        return blob;
    }
};

} // namespace

TEST_F(KeyringTest, KeepsANewKeyInTheKeyringAndWritesNoKeyFile)
{
    const auto blob = ProtectForCurrentUser(Bytes("tag password"));
    EXPECT_EQ(KeyStoreInUse(), TKeyStore::ksKeyring);
    EXPECT_FALSE(fs::exists(KeyFile()));
    EXPECT_FALSE(fs::exists(KeyFile().parent_path())) << "not even the key's folder is made";

    const TKeyringAnswer stored = InKeyring();
    ASSERT_EQ(stored.Status, TKeyringStatus::krFound) << stored.Reason;
    EXPECT_EQ(stored.Key.size(), 32u);
    EXPECT_EQ(SecretToolLookup(), Hex(stored.Key.Span()));

    EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("tag password"));
    ProtectForCurrentUser(Bytes("again"));
    EXPECT_EQ(InKeyring().Key, stored.Key) << "the key is made once";
    ASSERT_EQ(FNotices.size(), 1u) << "one line, at the first use";
    EXPECT_NE(FNotices[0].find("keyring"), std::string::npos) << FNotices[0];

    // Protected with the key, not stored with it: the key alone does not open another user's
    // blob, and a changed blob is refused as before.
    auto changed = blob;
    changed.back() ^= 1;
    EXPECT_THROW(UnprotectForCurrentUser(changed), EDataProtectionRejected);
}

TEST_F(KeyringTest, MovesAKeyFileIntoTheKeyringAndThenRemovesIt)
{
    const auto blob = ProtectInKeyFile("written before");
    const std::string fileKey = ReadFileBytes(KeyFile());
    ASSERT_EQ(fileKey.size(), 32u);

    EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("written before"));
    EXPECT_EQ(KeyStoreInUse(), TKeyStore::ksKeyring);
    EXPECT_FALSE(fs::exists(KeyFile())) << "moved, not copied";
    const TKeyringAnswer stored = InKeyring();
    ASSERT_EQ(stored.Status, TKeyringStatus::krFound) << stored.Reason;
    EXPECT_EQ(std::string(stored.Key.Value().begin(), stored.Key.Value().end()), fileKey);
    ASSERT_EQ(FNotices.size(), 1u);
    EXPECT_NE(FNotices[0].find("moved from the file " + KeyFile().string()), std::string::npos)
        << FNotices[0];

    // Also a key file left beside the same key (a move cut short) goes.
    WriteFileBytes(KeyFile(), fileKey);
    fs::permissions(KeyFile(), fs::perms::owner_read | fs::perms::owner_write);
    UseKeyring(true);
    EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("written before"));
    EXPECT_FALSE(fs::exists(KeyFile()));
}

TEST_F(KeyringTest, KeepsAKeyFileThatDiffersFromTheKeyringsKeyAndOpensWithBoth)
{
    const auto underKeyring = ProtectForCurrentUser(Bytes("keyring"));
    const auto keyringKey = InKeyring().Key.Copy();
    // Made while the keyring was away: a second key in a file.
    const auto underFile = ProtectInKeyFile("file");
    const std::string fileKey = ReadFileBytes(KeyFile());

    EXPECT_EQ(UnprotectForCurrentUser(underKeyring), Bytes("keyring"));
    EXPECT_EQ(UnprotectForCurrentUser(underFile), Bytes("file"));
    EXPECT_EQ(ReadFileBytes(KeyFile()), fileKey) << "neither key is thrown away";
    EXPECT_EQ(InKeyring().Key, keyringKey);
    // New values go under the keyring's key.
    const auto fresh = ProtectForCurrentUser(Bytes("new"));
    fs::remove(KeyFile());
    EXPECT_EQ(UnprotectForCurrentUser(fresh), Bytes("new"));
}

TEST_F(KeyringTest, WithoutASessionBusUsesTheKeyFileAndSaysWhy)
{
    {
        TScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
        TScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
        const auto blob = ProtectForCurrentUser(Bytes("no bus"));
        EXPECT_EQ(KeyStoreInUse(), TKeyStore::ksKeyFile);
        EXPECT_EQ(fs::file_size(KeyFile()), 32u);
        EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("no bus"));
        ASSERT_EQ(FNotices.size(), 1u);
        EXPECT_EQ(FNotices[0], "The data protection key is kept in the file " + KeyFile().string() +
                                   " (there is no session bus)");
    }
    EXPECT_EQ(InKeyring().Status, TKeyringStatus::krNotFound) << "the keyring was not asked";
}

TEST_F(KeyringTest, WithoutAKeyAnywhereRefusesToOpenAndMakesNone)
{
    const auto blob = ProtectInKeyFile("lost");
    fs::remove(KeyFile());
    EXPECT_THROW(UnprotectForCurrentUser(blob), EDataProtectionRejected);
    EXPECT_EQ(InKeyring().Status, TKeyringStatus::krNotFound);
    EXPECT_FALSE(fs::exists(KeyFile()));
}

// A Secret Service that stops answering (here: stopped with SIGSTOP) costs one bounded wait, then
// the key file serves for the rest of the run without asking again.
TEST_F(KeyringTest, AKeyringThatDoesNotAnswerCostsOneBoundedWait)
{
    const auto underKeyring = ProtectForCurrentUser(Bytes("before"));
    const std::string pid =
        RunShell("dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
                 "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "
                 "string:org.freedesktop.secrets | awk '{print $2}'");
    ASSERT_GT(std::atoi(pid.c_str()), 0) << "no Secret Service process: " << pid;
    const pid_t service = std::atoi(pid.c_str());

    UseKeyring(true, 500ms);
    FNotices.clear();
    ASSERT_EQ(kill(service, SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto underFile = ProtectForCurrentUser(Bytes("meanwhile"));
    const auto waited = std::chrono::steady_clock::now() - start;
    const auto again = ProtectForCurrentUser(Bytes("again"));
    const auto waitedTwice = std::chrono::steady_clock::now() - start;
    kill(service, SIGCONT);

    EXPECT_LT(waited, 30s) << "bounded, not hanging";
    EXPECT_LT(waitedTwice - waited, 30s);
    EXPECT_EQ(KeyStoreInUse(), TKeyStore::ksKeyFile);
    ASSERT_EQ(FNotices.size(), 1u);
    EXPECT_NE(FNotices[0].find("did not answer within 500 ms"), std::string::npos) << FNotices[0];
    EXPECT_EQ(UnprotectForCurrentUser(underFile), Bytes("meanwhile"));
    EXPECT_EQ(UnprotectForCurrentUser(again), Bytes("again"));

    // Answering again, the keyring's key was kept and both keys open what they protected.
    UseKeyring(true);
    EXPECT_EQ(UnprotectForCurrentUser(underKeyring), Bytes("before"));
    EXPECT_EQ(UnprotectForCurrentUser(underFile), Bytes("meanwhile"));
    EXPECT_EQ(KeyStoreInUse(), TKeyStore::ksKeyring);
}

// The process of the Secret Service on the private bus.
pid_t SecretServiceProcess()
{
    const std::string pid =
        RunShell("dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
                 "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "
                 "string:org.freedesktop.secrets | awk '{print $2}'");
    return std::atoi(pid.c_str());
}

// Once the keyring gave the key, the run keeps it: a keyring that stops answering later costs no
// wait, and what was protected still opens.
TEST_F(KeyringTest, KeepsTheKeyringsKeyForTheRun)
{
    UseKeyring(true, 500ms);
    const auto blob = ProtectForCurrentUser(Bytes("kept"));
    ASSERT_EQ(KeyStoreInUse(), TKeyStore::ksKeyring);
    const pid_t service = SecretServiceProcess();
    ASSERT_GT(service, 0);
    FNotices.clear();
    ASSERT_EQ(kill(service, SIGSTOP), 0);
    EXPECT_NO_THROW(EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("kept")));
    const auto again = ProtectForCurrentUser(Bytes("again"));
    kill(service, SIGCONT);

    // Asked again, the stopped keyring would have made the run settle on the key file.
    EXPECT_EQ(KeyStoreInUse(), TKeyStore::ksKeyring);
    EXPECT_TRUE(FNotices.empty()) << FNotices.front();
    EXPECT_FALSE(fs::exists(KeyFile()));
    EXPECT_EQ(UnprotectForCurrentUser(again), Bytes("again"));
}

// At the program's end a keyring that does not answer is not waited for: the call in progress
// ends at once and the key file serves what still needs a key.
TEST_F(KeyringTest, EndingTheWaitsCancelsACallThatHangs)
{
    const pid_t service = SecretServiceProcess();
    ASSERT_GT(service, 0);
    UseKeyring(true, 60s);
    ASSERT_EQ(kill(service, SIGSTOP), 0);
    auto protect =
        std::async(std::launch::async, [] { return ProtectForCurrentUser(Bytes("last")); });
    // The call is under way (or not yet started: then it does not start waiting at all).
    EXPECT_EQ(protect.wait_for(300ms), std::future_status::timeout);
    EndKeyStoreWaits();
    // Far less than the minute the keyring was given.
    const bool ended = protect.wait_for(20s) == std::future_status::ready;
    kill(service, SIGCONT);
    ASSERT_TRUE(ended) << "still waiting for the keyring";
    const auto blob = protect.get();
    EXPECT_EQ(KeyStoreInUse(), TKeyStore::ksKeyFile);
    ASSERT_EQ(FNotices.size(), 1u);
    EXPECT_NE(FNotices[0].find("the program is ending"), std::string::npos) << FNotices[0];
    EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("last"));

    // A new run asks the keyring again.
    UseKeyring(true);
    ProtectForCurrentUser(Bytes("x"));
    EXPECT_EQ(KeyStoreInUse(), TKeyStore::ksKeyring);
}

// Last: the keyring stays locked afterwards (no prompter is there to unlock it again).
TEST_F(KeyringTest, ALockedKeyringThatIsNotUnlockedFallsBackToTheKeyFileAndKeepsItsKey)
{
    const auto underKeyring = ProtectForCurrentUser(Bytes("before"));
    RunShell("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
             "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
             "array:objpath:/org/freedesktop/secrets/collection/login");
    ASSERT_EQ(KeyringLookupKey(3s).Status, TKeyringStatus::krLocked)
        << "the unlock prompt cannot be answered here";

    UseKeyring(true, 3s);
    FNotices.clear();
    const auto underFile = ProtectForCurrentUser(Bytes("while locked"));
    EXPECT_EQ(KeyStoreInUse(), TKeyStore::ksKeyFile);
    EXPECT_TRUE(fs::exists(KeyFile()));
    EXPECT_EQ(UnprotectForCurrentUser(underFile), Bytes("while locked"));
    ASSERT_EQ(FNotices.size(), 1u);
    EXPECT_NE(FNotices[0].find("locked"), std::string::npos) << FNotices[0];
    EXPECT_EQ(KeyringLookupKey(3s).Status, TKeyringStatus::krLocked) << "not replaced";
}

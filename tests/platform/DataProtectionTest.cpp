/*
 * Tests a per-user protect and unprotect pair whose key lives in a 32-byte file, master.key, in a
 * karvex folder under the data home. The fixture turns the keyring off while each test runs and
 * puts the default options back afterwards, so the key file alone is exercised. Each test checks
 * one property: round trips, rejection of changed blobs, refusal of untrustworthy key files with
 * an error naming the file and the reason, folder modes that do not depend on the umask, the HOME
 * fallback, and threads that race to create the key.
 */
#include "platform/DataProtection.h"

#include "TempDataFolder.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Copies every char of the view, including embedded zero bytes, into a byte vector.
std::vector<std::uint8_t> Bytes(std::string_view AText)
{
    return {AText.begin(), AText.end()};
}

class DataProtectionTest : public ::testing::Test
{
protected:
    TTempDataFolder FFolder;
    // The key file's own behaviour, whatever keyring the session running the tests offers.
    DataProtectionTest() { SetKeyStoreOptions({.UseKeyring = false}); }
    ~DataProtectionTest() override { SetKeyStoreOptions({}); }
    // The first test checks that this matches the path the library itself reports.
    fs::path KeyFile() const { return FFolder.DataHome() / "karvex" / "master.key"; }
    // Points the key lookup at another folder, the way a second user's data home would.
    void UseDataHome(const fs::path& APath) { setenv("XDG_DATA_HOME", APath.c_str(), 1); }
};

} // namespace

TEST_F(DataProtectionTest, RoundTripsAndMakesAPrivateKeyOnFirstUse)
{
    ASSERT_FALSE(fs::exists(KeyFile()));
    // Passing the length 12 keeps the embedded zero bytes, which would otherwise end the string at
    // the first one.
    const auto secret = Bytes(std::string_view("s\0e\0c\0r\0e\0t\0", 12));
    const auto blob = ProtectForCurrentUser(secret);
    EXPECT_EQ(DataProtectionKeyFileName(), KeyFile());
    ASSERT_TRUE(fs::exists(KeyFile()));
    EXPECT_EQ(fs::file_size(KeyFile()), 32u);
    struct stat info
    {
    };
    ASSERT_EQ(stat(KeyFile().c_str(), &info), 0);
    // Only the owner may read and write; masking with 0777 drops the file-type bits from st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The first entry the folder lists must be the key file itself.
    EXPECT_EQ(fs::directory_iterator(KeyFile().parent_path())->path(), KeyFile())
        << "no temporary file left behind";

    EXPECT_EQ(UnprotectForCurrentUser(blob), secret);
    // An empty secret round trips as well.
    EXPECT_EQ(UnprotectForCurrentUser(ProtectForCurrentUser({})), std::vector<std::uint8_t>{});

    // A random nonce each time: the same data never gives the same blob.
    EXPECT_NE(ProtectForCurrentUser(secret), blob);
    // Each blob carries a fixed 29 bytes on top of the data, so the 12-byte secret gives 41 bytes.
    EXPECT_EQ(blob.size(), secret.size() + 29);
}

TEST_F(DataProtectionTest, RejectsEveryChangedOrForeignBlob)
{
    const auto blob = ProtectForCurrentUser(Bytes("password"));
    // Flips the lowest bit of each byte in turn, so every position, header bytes included, must be
    // covered by the check.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto changed = blob;
        changed[i] ^= 0x01;
        EXPECT_THROW(UnprotectForCurrentUser(changed), EDataProtectionRejected) << "byte " << i;
    }
    auto cut = blob;
    cut.pop_back();
    EXPECT_THROW(UnprotectForCurrentUser(cut), EDataProtectionRejected);
    // Five bytes are fewer than the 29 that even an empty secret's blob has.
    EXPECT_THROW(UnprotectForCurrentUser(Bytes("short")), EDataProtectionRejected);
    EXPECT_THROW(UnprotectForCurrentUser({}), EDataProtectionRejected);

    // Another user has another key: the blob does not open under it.
    UseDataHome(FFolder.Root() / "other-user");
    EXPECT_THROW(UnprotectForCurrentUser(blob), EDataProtectionRejected);
    EXPECT_FALSE(fs::exists(FFolder.Root() / "other-user" / "karvex" / "master.key"))
        << "reading makes no key";
    ProtectForCurrentUser(Bytes("x"));
    // Once this data home has its own key, the first user's blob still fails under it.
    EXPECT_THROW(UnprotectForCurrentUser(blob), EDataProtectionRejected);
}

TEST_F(DataProtectionTest, RefusesAnUntrustworthyKeyFileAndLeavesItAsItIs)
{
    const auto blob = ProtectForCurrentUser(Bytes("password"));
    const auto key = ReadFileBytes(KeyFile());
    const fs::path elsewhere = FFolder.Root() / "elsewhere.key";
    WriteFileBytes(elsewhere, key);
    // The copy gets owner-only mode, so the symbolic-link case points at a key that would pass on
    // its own.
    fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);

    struct Case
    {
        const char* what;
        std::function<void()> make; // puts the damaged key in place
        const char* reason;
    };
    // Returns a setup step that writes the content and then sets the mode; the values are captured
    // by copy because the step runs later, inside the loop.
    const auto plain = [this](const std::string& AContent, fs::perms AMode) {
        return [this, AContent, AMode] {
            WriteFileBytes(KeyFile(), AContent);
            fs::permissions(KeyFile(), AMode);
        };
    };
    const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    std::vector<Case> cases = {
        {"readable by the group", plain(key, ownerOnly | fs::perms::group_read), "open to other"},
        {"readable by everyone", plain(key, fs::perms::owner_read | fs::perms::others_read),
         "open to other"},
        {"too short", plain(key.substr(0, 31), ownerOnly), "wrong size"},
        {"too long", plain(key + "x", ownerOnly), "wrong size"},
        {"a symbolic link to a good key", [&] { fs::create_symlink(elsewhere, KeyFile()); },
         "symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(KeyFile().c_str(), 0600), 0); }, "not a regular file"},
    };
    // Only root can give a file away.
    if (geteuid() == 0)
        cases.push_back({"another user's",
                         [&] {
                             plain(key, ownerOnly)();
                             ASSERT_EQ(chown(KeyFile().c_str(), 1, 1), 0);
                         },
                         "another user"});

    for (const auto& c : cases) {
        // fs::remove deletes a symbolic link itself, not its target, so the copy elsewhere
        // survives, as the check after the loop confirms.
        fs::remove(KeyFile());
        c.make();
        const auto before = fs::symlink_status(KeyFile());
        // A FIFO is not read, because opening it for reading blocks until a writer appears.
        const std::string bytesBefore = fs::is_fifo(before) ? "" : ReadFileBytes(KeyFile());
        const auto expectRefused = [&](auto AUse, const char* AUseName) {
            // Runs on its own thread, so a call that blocks on the FIFO cannot hang the test.
            auto done = std::async(std::launch::async, [&] {
                try {
                    AUse();
                    ADD_FAILURE() << c.what << ", " << AUseName << ": a refused key was used";
                } catch (const EDataProtectionRejected&) {
                    // The rejected-blob exception is caught before the general error, so a refusal
                    // reported as a bad blob counts as a failure; a proper error must name the key
                    // file path and the case's reason.
                    ADD_FAILURE() << c.what << ", " << AUseName << ": reported as a rejected blob";
                } catch (const EDataProtectionError& e) {
                    EXPECT_NE(std::string(e.what()).find(KeyFile().string()), std::string::npos)
                        << e.what();
                    EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
                }
            });
            if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << c.what << ", " << AUseName << ": blocked on the key file";
                // Opening the write end releases a reader blocked on the FIFO; the future's
                // destructor then waits for the thread to finish.
                const int writer = open(KeyFile().c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0)
                    close(writer);
            }
        };
        expectRefused([&] { UnprotectForCurrentUser(blob); }, "unprotect");
        // Protecting must refuse too, rather than replacing the bad key with a new one.
        expectRefused([&] { ProtectForCurrentUser(Bytes("x")); }, "protect");

        // Never replaced, written over or followed.
        const auto after = fs::symlink_status(KeyFile());
        EXPECT_EQ(after.type(), before.type()) << c.what;
        EXPECT_EQ(after.permissions(), before.permissions()) << c.what;
        if (!fs::is_fifo(after)) {
            EXPECT_EQ(ReadFileBytes(KeyFile()), bytesBefore) << c.what;
        }
        // The folder still holds exactly one entry, so no second key was created beside the
        // refused one.
        EXPECT_EQ(std::distance(fs::directory_iterator(KeyFile().parent_path()), {}), 1)
            << c.what << ": no second key made beside it";
    }
    EXPECT_EQ(ReadFileBytes(elsewhere), key);

    // The right key with the right mode opens the blob again.
    fs::remove(KeyFile());
    WriteFileBytes(KeyFile(), key);
    fs::permissions(KeyFile(), fs::perms::owner_read | fs::perms::owner_write);
    // Putting the saved key back with mode 0600 opens the blob created before the cases, so each
    // refusal was about the file, not the key's bytes.
    EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("password"));
}

TEST_F(DataProtectionTest, KeyFoldersAreTheUsersOwnWhateverTheUmask)
{
    // With the umask at 0 nothing is masked away, so any mode found below was set by the library;
    // the old mask is restored at the end.
    const mode_t oldMask = umask(0);
    const fs::path dataHome = FFolder.Root() / "fresh" / "share";
    UseDataHome(dataHome);
    ProtectForCurrentUser(Bytes("x"));
    for (const fs::path& folder : {dataHome, dataHome / "karvex"}) {
        struct stat info
        {
        };
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        // The 07777 mask also catches setuid, setgid and sticky bits, which must all be clear.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    struct stat info
    {
    };
    ASSERT_EQ(stat((dataHome / "karvex" / "master.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    umask(oldMask);
}

TEST_F(DataProtectionTest, FallsBackToTheHomeFolderWithoutAnAbsoluteDataHome)
{
    const char* oldHome = std::getenv("HOME");
    // HOME is saved by hand and restored at the end of the test.
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    setenv("HOME", FFolder.Root().c_str(), 1);
    // An empty or relative XDG_DATA_HOME falls back to HOME/.local/share.
    for (const char* value : {"", "relative/share"}) {
        setenv("XDG_DATA_HOME", value, 1);
        EXPECT_EQ(DataProtectionKeyFileName(),
                  FFolder.Root() / ".local" / "share" / "karvex" / "master.key");
    }
    unsetenv("XDG_DATA_HOME");
    // With the variable unset, the key is actually created under the fallback folder and is used
    // from there.
    const auto blob = ProtectForCurrentUser(Bytes("p"));
    EXPECT_TRUE(fs::exists(FFolder.Root() / ".local" / "share" / "karvex" / "master.key"));
    EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("p"));
    if (oldHome != nullptr)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST_F(DataProtectionTest, InstancesRacingToMakeTheKeyAgreeOnOne)
{
    // Eight threads create blobs while no key exists yet; if every blob opens afterwards and the
    // folder holds a single file, all of them used the same key.
    constexpr int Racers = 8;
    std::vector<std::vector<std::uint8_t>> blobs(Racers);
    std::vector<std::thread> threads;
    threads.reserve(Racers);
    for (int i = 0; i < Racers; ++i)
        threads.emplace_back([&blobs, i] { blobs[i] = ProtectForCurrentUser(Bytes("shared")); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& blob : blobs)
        EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("shared"));
    EXPECT_EQ(std::distance(fs::directory_iterator(KeyFile().parent_path()), {}), 1);
}

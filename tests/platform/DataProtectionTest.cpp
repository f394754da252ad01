#include "platform/DataProtection.h"

#include "TempDataFolder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> Bytes(std::string_view AText)
{
    return {AText.begin(), AText.end()};
}

class DataProtectionTest : public ::testing::Test
{
protected:
    TTempDataFolder FFolder;
    fs::path KeyFile() const { return FFolder.DataHome() / "karvex" / "master.key"; }
    void UseDataHome(const fs::path& APath) { setenv("XDG_DATA_HOME", APath.c_str(), 1); }
};

} // namespace

TEST_F(DataProtectionTest, RoundTripsAndMakesAPrivateKeyOnFirstUse)
{
    ASSERT_FALSE(fs::exists(KeyFile()));
    const auto secret = Bytes(std::string_view("s\0e\0c\0r\0e\0t\0", 12));
    const auto blob = ProtectForCurrentUser(secret);
    EXPECT_EQ(DataProtectionKeyFileName(), KeyFile());
    ASSERT_TRUE(fs::exists(KeyFile()));
    EXPECT_EQ(fs::file_size(KeyFile()), 32u);
    struct stat info
    {
    };
    ASSERT_EQ(stat(KeyFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::directory_iterator(KeyFile().parent_path())->path(), KeyFile())
        << "no temporary file left behind";

    EXPECT_EQ(UnprotectForCurrentUser(blob), secret);
    EXPECT_EQ(UnprotectForCurrentUser(ProtectForCurrentUser({})), std::vector<std::uint8_t>{});

    // A random nonce each time: the same data never gives the same blob.
    EXPECT_NE(ProtectForCurrentUser(secret), blob);
    EXPECT_EQ(blob.size(), secret.size() + 29);
}

TEST_F(DataProtectionTest, RejectsEveryChangedOrForeignBlob)
{
    const auto blob = ProtectForCurrentUser(Bytes("password"));
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto changed = blob;
        changed[i] ^= 0x01;
        EXPECT_THROW(UnprotectForCurrentUser(changed), EDataProtectionRejected) << "byte " << i;
    }
    auto cut = blob;
    cut.pop_back();
    EXPECT_THROW(UnprotectForCurrentUser(cut), EDataProtectionRejected);
    EXPECT_THROW(UnprotectForCurrentUser(Bytes("short")), EDataProtectionRejected);
    EXPECT_THROW(UnprotectForCurrentUser({}), EDataProtectionRejected);

    // Another user has another key: the blob does not open under it.
    UseDataHome(FFolder.Root() / "other-user");
    EXPECT_THROW(UnprotectForCurrentUser(blob), EDataProtectionRejected);
    EXPECT_FALSE(fs::exists(FFolder.Root() / "other-user" / "karvex" / "master.key"))
        << "reading makes no key";
    ProtectForCurrentUser(Bytes("x"));
    EXPECT_THROW(UnprotectForCurrentUser(blob), EDataProtectionRejected);
}

TEST_F(DataProtectionTest, RefusesAnUntrustworthyKeyFile)
{
    const auto blob = ProtectForCurrentUser(Bytes("password"));
    const auto key = ReadFileBytes(KeyFile());

    struct Case
    {
        const char* what;
        std::string content;
        fs::perms mode;
    };
    const Case cases[] = {
        {"readable by the group", key,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        {"readable by everyone", key, fs::perms::owner_read | fs::perms::others_read},
        {"too short", key.substr(0, 31), fs::perms::owner_read | fs::perms::owner_write},
        {"too long", key + "x", fs::perms::owner_read | fs::perms::owner_write},
    };
    for (const auto& c : cases) {
        WriteFileBytes(KeyFile(), c.content);
        fs::permissions(KeyFile(), c.mode);
        EXPECT_THROW(UnprotectForCurrentUser(blob), EDataProtectionError) << c.what;
        try {
            ProtectForCurrentUser(Bytes("x"));
            ADD_FAILURE() << c.what << ": a refused key was used";
        } catch (const EDataProtectionRejected&) {
            ADD_FAILURE() << c.what << ": reported as a rejected blob";
        } catch (const EDataProtectionError& e) {
            EXPECT_NE(std::string(e.what()).find(KeyFile().string()), std::string::npos);
        }
    }

    // A symbolic link in place of the key is not followed.
    fs::remove(KeyFile());
    const fs::path elsewhere = FFolder.Root() / "elsewhere.key";
    WriteFileBytes(elsewhere, key);
    fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(elsewhere, KeyFile());
    EXPECT_THROW(UnprotectForCurrentUser(blob), EDataProtectionError);

    // The right key with the right mode opens the blob again.
    fs::remove(KeyFile());
    WriteFileBytes(KeyFile(), key);
    fs::permissions(KeyFile(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("password"));
}

TEST_F(DataProtectionTest, FallsBackToTheHomeFolderWithoutAnAbsoluteDataHome)
{
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    setenv("HOME", FFolder.Root().c_str(), 1);
    for (const char* value : {"", "relative/share"}) {
        setenv("XDG_DATA_HOME", value, 1);
        EXPECT_EQ(DataProtectionKeyFileName(),
                  FFolder.Root() / ".local" / "share" / "karvex" / "master.key");
    }
    unsetenv("XDG_DATA_HOME");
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
    constexpr int Racers = 8;
    std::vector<std::vector<std::uint8_t>> blobs(Racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < Racers; ++i)
        threads.emplace_back([&blobs, i] { blobs[i] = ProtectForCurrentUser(Bytes("shared")); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& blob : blobs)
        EXPECT_EQ(UnprotectForCurrentUser(blob), Bytes("shared"));
    EXPECT_EQ(std::distance(fs::directory_iterator(KeyFile().parent_path()), {}), 1);
}

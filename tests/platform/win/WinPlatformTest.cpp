// The Windows counterparts of the platform tests that are POSIX by nature: the session's named
// mutex in place of the lock file, the known folders in place of the XDG ones, access rights in
// place of file modes.

#include "FileRights.h"
#include "ProtectedElsewhere.h"
#include "TempDataFolder.h"
#include "WaitUntil.h"
#include "platform/Clock.h"
#include "platform/DataFolders.h"
#include "platform/DataProtection.h"
#include "platform/FileUtils.h"
#include "platform/LogFiles.h"
#include "platform/SingleInstance.h"
#include "platform/TextConv.h"
#include "platform/win/WinText.h"

#include <aclapi.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

namespace fs = std::filesystem;

namespace {

std::u16string U16(const fs::path& APath)
{
    return APath.u16string();
}

} // namespace

// A second instance in the same session is refused for as long as the first holds the mutex,
// also when both are in one process; released, the name is free for the next one.
TEST(WinSingleInstanceTest, TheSessionMutexRefusesASecondInstance)
{
    const std::string name =
        "Local\\KarvexTest Single\\Instance " + std::to_string(::GetCurrentProcessId());
    TSingleInstanceLock first(name);
    TSingleInstanceLock second(name);
    EXPECT_EQ(first.FileName().rfind("Local\\", 0), 0u);
    EXPECT_EQ(first.FileName().find('\\', 6), std::string::npos) << first.FileName();

    ASSERT_EQ(first.Acquire(), TSingleInstanceLock::TResult::Acquired);
    EXPECT_EQ(first.Acquire(), TSingleInstanceLock::TResult::Acquired);
    EXPECT_EQ(second.Acquire(), TSingleInstanceLock::TResult::AlreadyRunning);
    first.Release();
    EXPECT_EQ(second.Acquire(), TSingleInstanceLock::TResult::Acquired);
    EXPECT_EQ(first.Acquire(), TSingleInstanceLock::TResult::AlreadyRunning);
}

TEST(WinDataFoldersTest, KnownFoldersAndTheConfiguredDataPath)
{
    {
        TTempDataFolder folder;
        const std::u16string data = GetDataPath();
        EXPECT_EQ(data, IncludeTrailingPathDelimiter(U16(folder.DataPath())));
        EXPECT_EQ(GetLogPath(), data + u"log\\");
        EXPECT_EQ(GetIniPath(), data + u"ini\\");
        // %APPDATA% moves the roaming folder as XDG_CONFIG_HOME does on Linux; a relative one
        // does not.
        EXPECT_EQ(GetRoamingAppDataPath(), IncludeTrailingPathDelimiter(U16(folder.ConfigHome())));
        ASSERT_EQ(::_putenv_s("APPDATA", "relative"), 0);
        EXPECT_TRUE(fs::path(GetRoamingAppDataPath()).is_absolute());
    }
    ASSERT_EQ(::_putenv_s("KarvexDataPath", ""), 0);
    const std::u16string common = GetDataPath();
    EXPECT_TRUE(common.ends_with(u"\\Karvex\\")) << Utf16ToUtf8(common);
    EXPECT_TRUE(fs::path(common).is_absolute()) << Utf16ToUtf8(common);
    const std::u16string roaming = GetRoamingAppDataPath();
    EXPECT_TRUE(fs::path(roaming).is_absolute()) << Utf16ToUtf8(roaming);
    EXPECT_EQ(roaming.back(), u'\\');
    EXPECT_TRUE(fs::is_directory(fs::path(GetHomePath()))) << Utf16ToUtf8(GetHomePath());

    struct TCase
    {
        std::u16string Folder, Expected;
    };
    const TCase cases[] = {{u"", u""},
                           {u"C:\\data", u"C:\\data\\"},
                           {u"C:\\data\\", u"C:\\data\\"},
                           {u"C:/data/", u"C:/data/"}};
    for (const TCase& c : cases)
        EXPECT_EQ(IncludeTrailingPathDelimiter(c.Folder), c.Expected) << Utf16ToUtf8(c.Folder);
}

// What is not a plain file is never read: a folder, and a device such as NUL or CON.
TEST(WinFileUtilsTest, OnlyPlainFilesAreRead)
{
    TTempDataFolder folder;
    for (const std::u16string& name :
         {U16(folder.Root()), std::u16string(u"NUL"), std::u16string(u"\\\\.\\NUL")})
        EXPECT_THROW(ReadFileToString(name), EFileError) << Utf16ToUtf8(name);
    EXPECT_EQ(ReadFileToString(U16(folder.Root() / "missing")), "");
    EXPECT_THROW(WriteFileAtomically(U16(folder.Root()), "x"), EFileError);
}

// An owner-only file or folder grants access to the user and the system only, also when it
// replaces a file that was open to everyone; nothing is inherited from the folder above. A
// replaced file keeps its contents whole and no temporary file stays behind.
TEST(WinFileUtilsTest, OwnerOnlyFilesAndFoldersShutOthersOut)
{
    TTempDataFolder folder;
    const fs::path secrets = folder.Root() / "secrets" / "deeper";
    ASSERT_TRUE(ForceDirectories(U16(secrets), faOwnerOnly));
    ASSERT_TRUE(fs::is_directory(secrets));
    EXPECT_TRUE(ForceDirectories(U16(secrets), faOwnerOnly)); // exists: left as it is

    const fs::path file = folder.Root() / "tag.ini";
    WriteFileAtomically(U16(file), "open", faEveryoneReads);
    WriteFileAtomically(U16(file), "[tag]\npassword=x\n", faOwnerOnly);
    EXPECT_EQ(ReadFileBytes(file), "[tag]\npassword=x\n");

    for (const fs::path& path : {secrets, file}) {
        const std::string dacl = DaclText(path);
        EXPECT_TRUE(IsOwnerOnlyDacl(dacl)) << path << " " << dacl;
    }
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(folder.Root())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 5); // data, config, share, secrets and the file: no temporary left
}

// The tag password's protection: what this user protects opens again for this user only. A blob
// under another key (here: other entropy, the nearest a single account can come to another
// user's key), a changed blob and bytes that are no blob at all are rejected, never opened.
TEST(WinDataProtectionTest, OnlyTheUsersOwnUnchangedBlobOpens)
{
    const std::vector<std::uint8_t> secret = {'p', 0, 'w', 0, 0xE4, 0};
    const std::vector<std::uint8_t> blob = ProtectForCurrentUser(secret);
    ASSERT_TRUE(HasProtectedLayout(blob)) << ::testing::PrintToString(
        std::vector<int>(blob.begin(), blob.begin() + std::min<std::size_t>(blob.size(), 40)));
    EXPECT_EQ(UnprotectForCurrentUser(blob), secret);
    EXPECT_TRUE(UnprotectForCurrentUser(ProtectForCurrentUser({})).empty());

    const std::vector<std::uint8_t> foreign = ProtectUnderAnotherKey(secret);
    ASSERT_TRUE(HasProtectedLayout(foreign));
    EXPECT_THROW(UnprotectForCurrentUser(foreign), EDataProtectionRejected);

    std::vector<std::uint8_t> changed = blob;
    changed[changed.size() - 1] ^= 0x01;
    EXPECT_THROW(UnprotectForCurrentUser(changed), EDataProtectionRejected);

    // The older stored form: ANSI text in Base64, never taken for a blob.
    const std::vector<std::uint8_t> older = {'s', 'c', 'r', 'a', 'm', 'b', 'l', 'e', 'd'};
    EXPECT_FALSE(HasProtectedLayout(older));
    EXPECT_THROW(UnprotectForCurrentUser(older), EDataProtectionRejected);
    EXPECT_FALSE(HasProtectedLayout(std::vector<std::uint8_t>(blob.begin(), blob.begin() + 20)));
}

// A settings file that holds a protected secret is narrowed to its owner, also one that exists.
TEST(WinDataProtectionTest, RestrictFileToCurrentUserNarrowsTheRights)
{
    TTempDataFolder folder;
    const fs::path made = folder.Root() / "new.ini";
    const fs::path existing = folder.Root() / "old.ini";
    WriteFileBytes(existing, "[tag]\n");
    RestrictFileToCurrentUser(made);
    RestrictFileToCurrentUser(existing);
    EXPECT_TRUE(fs::exists(made));
    EXPECT_EQ(ReadFileBytes(existing), "[tag]\n");
    for (const fs::path& path : {made, existing}) {
        const std::string dacl = DaclText(path);
        EXPECT_EQ(dacl.find("ID;"), std::string::npos) << path << " " << dacl;
        EXPECT_NE(dacl.find(";FA;;;S-1-5-"), std::string::npos) << dacl;
        EXPECT_EQ(dacl.find(";BU)"), std::string::npos) << dacl;
        EXPECT_EQ(dacl.find(";WD)"), std::string::npos) << path << dacl;
    }
}

// The system clock learns of its sets from the system's WM_TIMECHANGE to top-level windows (which
// whoever sets the clock broadcasts). Broadcast here without setting anything: every live watcher
// is called, and the listener ends with the clock.
TEST(WinSystemClockTest, TimeChangeBroadcastsReachTheWatchers)
{
    std::atomic<int> sets{0};
    {
        TSystemClock clock;
        auto watch = clock.WatchSets([&sets] { ++sets; });
        // The listener makes its window on its own thread: broadcast until it has one.
        EXPECT_TRUE(WaitUntil([&sets] {
            ::SendMessageTimeoutW(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG, 1000,
                                  nullptr);
            return sets.load() > 0;
        }));
    }
    const int seen = sets.load();
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG, 1000, nullptr);
    EXPECT_EQ(sets.load(), seen);
}

// An owner-only log mode gives the folders, the log file and its history copy the protected
// rights of the user and the system; a shared mode leaves them the rights their folder hands
// down, so that the machine's shared folder decides who writes there.
TEST(WinLogFilesTest, OwnerOnlyModesShutOthersOutSharedOnesInherit)
{
    struct Case
    {
        const char* name;
        TLogAccess access;
        bool ownerOnly;
    };
    const Case cases[] = {
        {"private", PrivateLogAccess, true},
        {"shared", SharedLogAccess, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempDataFolder folder;
        const fs::path logs = folder.Root() / "a" / "log";
        ASSERT_TRUE(CreateLogFolder(U16(logs), c.access.FolderMode));
        AppendToLogFile(U16(logs / "x.log"), "header\r\n", "one\r\n", c.access.FileMode,
                        std::chrono::milliseconds(0));
        THistoryName name{U16(logs / "x_1"), 0};
        ASSERT_EQ(MoveLogFileToHistory(U16(logs / "x.log"), name, 0, c.access.FileMode), hmMoved);
        EXPECT_EQ(ReadFileBytes(logs / "x_1.log"), "header\r\none\r\n");
        EXPECT_FALSE(fs::exists(logs / "x.log"));
        AppendToLogFile(U16(logs / "x.log"), "header\r\n", "two\r\n", c.access.FileMode,
                        std::chrono::milliseconds(0));

        for (const fs::path& path : {folder.Root() / "a", logs, logs / "x.log", logs / "x_1.log"}) {
            const std::string dacl = DaclText(path);
            EXPECT_EQ(IsOwnerOnlyDacl(dacl), c.ownerOnly) << path << " " << dacl;
        }
    }
}

// The writer lock is a "deny write" open: a client writing a line keeps the move out, a client
// moving the file keeps the lines out, and a reader may read all the while.
TEST(WinLogFilesTest, WritersMoversAndReadersShareTheFileAsTheLockSays)
{
    TTempDataFolder folder;
    const fs::path file = folder.Root() / "x.log";
    const std::chrono::milliseconds noWait(0);
    AppendToLogFile(U16(file), "header\r\n", "one\r\n", 0600, noWait);
    {
        // Another client in the middle of a line.
        THandle writer(::CreateFileW(file.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(writer.Valid());
        THistoryName name{U16(folder.Root() / "x_1"), 0};
        EXPECT_EQ(MoveLogFileToHistory(U16(file), name, 0, 0600), hmBusy);
        EXPECT_THROW(AppendToLogFile(U16(file), "", "two\r\n", 0600, noWait), ELogFileBusy);
        EXPECT_EQ(ReadFileBytes(file), "header\r\none\r\n");
        EXPECT_FALSE(fs::exists(folder.Root() / "x_1.log"));
    }
    {
        // A reader does not keep the line out.
        THandle reader(::CreateFileW(file.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(reader.Valid());
        AppendToLogFile(U16(file), "header\r\n", "two\r\n", 0600, noWait);
        EXPECT_EQ(ReadFileBytes(file), "header\r\none\r\ntwo\r\n");
    }
    {
        // Moved while a reader has it open: the next line starts a new file at once, and keeps
        // it when the reader lets go of the old one.
        THandle reader(::CreateFileW(file.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(reader.Valid());
        THistoryName name{U16(folder.Root() / "x_1"), 0};
        ASSERT_EQ(MoveLogFileToHistory(U16(file), name, 0, 0600), hmMoved);
        AppendToLogFile(U16(file), "header\r\n", "three\r\n", 0600, noWait);
    }
    EXPECT_EQ(ReadFileBytes(folder.Root() / "x_1.log"), "header\r\none\r\ntwo\r\n");
    EXPECT_EQ(ReadFileBytes(file), "header\r\nthree\r\n");
}

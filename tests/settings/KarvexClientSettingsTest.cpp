/*
 * Tests for the client settings class, which keeps two ini files: a machine file with connection
 * and general keys, and a per-user file with keep user details, tag data and tag password. Each
 * test builds TSettings over a fresh TTempDataFolder, sometimes after writing raw bytes into
 * either file, and then checks values, file bytes, file identity, modes and the notices passed to
 * the settings notice handler. A load creates folders and adds missing keys, and a save writes
 * memory back over both files. On POSIX, some tests fork a child that gives up root, so that
 * read-only modes apply to it. Passwords are checked in the protected Base64 form and in the older
 * scrambled form.
 */
#include "settings/KarvexClientSettings.h"

#include "FileRights.h"
#include "ProtectedElsewhere.h"
#include "SaveCounter.h"
#include "TempDataFolder.h"
#include "link/KarvexProtocol.h"
#include "platform/Base64.h"
#include "platform/DataProtection.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using TSettings = TKarvexClientSettings;

// Fixture shared by every test. The destructor frees the process-wide settings object so that it
// never outlives the folder it was loaded from.
class KarvexClientSettingsTest : public ::testing::Test
{
protected:
    // Fresh temporary tree per test. MachineFile is built from its DataPath and UserFile from its
    // ConfigHome, which is where TSettings looks in these tests unless KarvexDataPath is set to
    // something else.
    TTempDataFolder FFolder;

    // ClientSettings() keeps one object across calls. Freeing it here makes the next test build
    // its own from its own files instead of reusing values read from this test's folder.
    ~KarvexClientSettingsTest() override { FreeClientSettings(); }

    // The name GetMachineIniFileName is expected to return under the fixture's data path. The
    // KarvexDataPath test shows that this name follows that variable.
    fs::path MachineFile() const { return FFolder.DataPath() / "ini" / "karvexclient.ini"; }
    fs::path UserFile() const
    {
        // The user file sits in a "karvex" folder under the config home. That folder must not
        // appear when only the machine file is read.
        return FFolder.ConfigHome() / "karvex" / "ini" / "karvexclient.ini";
    }
    // Opens a file through TIniFile, converting the UTF-8 path to UTF-16. Tests use it to read
    // results back and to edit a file behind TSettings' back.
    static TIniFile Ini(const fs::path& AFile) { return TIniFile(Utf8ToUtf16(AFile.string())); }

    static std::u16string Stored(const fs::path& AFile, const char16_t* AKey)
    {
        // The "<absent>" default lets a check tell a missing key from an empty value, because an
        // empty value reads as "".
        return Ini(AFile).ReadString(u"general", AKey, u"<absent>");
    }

#ifndef _WIN32
    // The machine file and its folder as a package leaves them: the administrator's, readable
    // by everyone. The user's own folders stay the user's.
    void MakeMachineFileReadOnly() const
    {
        // The root stays the owner's but gains read and search for everyone, so the unprivileged
        // child can still reach the homes below it.
        fs::permissions(FFolder.Root(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
        // Nobody, not even the owner, may write the data path or the ini folder. No machine file
        // can be created or replaced in them.
        for (const fs::path& folder : {FFolder.DataPath(), MachineFile().parent_path()})
            fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        // Only when the file exists. In the case with no machine file, the unwritable folder alone
        // has to stop the write.
        if (fs::exists(MachineFile()))
            fs::permissions(MachineFile(),
                            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // The homes are made now so that, as root, they can be handed to the unprivileged id. The
        // child can then still create the user file and the key under them, which the caller later
        // checks.
        fs::create_directories(FFolder.ConfigHome());
        fs::create_directories(FFolder.DataHome());
        if (geteuid() == 0) {
            for (const fs::path& folder : {FFolder.ConfigHome(), FFolder.DataHome()})
                EXPECT_EQ(chown(folder.c_str(), UnprivilegedId, UnprivilegedId), 0) << folder;
        }
    }

    // Runs AWork in a child process and returns its text. Root may write any file, so as root
    // the child first becomes the unprivileged user, for whom the read-only modes hold.
    static std::string RunWithoutRightsOverRootsFiles(const std::function<std::string()>& AWork)
    {
        // The child's memory is gone once it exits, so its result text comes back through this
        // pipe.
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0)
            return "no pipe";
        const pid_t child = fork();
        if (child == 0) {
            close(pipeEnds[0]);
            std::string result;
            // setgid must come before setuid, because once the uid is unprivileged the process may
            // no longer change its group. A failure becomes result text, so the caller's
            // comparison fails visibly.
            if (geteuid() == 0 && (setgid(UnprivilegedId) != 0 || setuid(UnprivilegedId) != 0)) {
                result = "cannot drop the rights";
            } else {
                // An exception thrown in the child would never reach gtest in the parent, so it is
                // turned into text.
                try {
                    result = AWork();
                } catch (const std::exception& e) {
                    result = std::string("failed: ") + e.what();
                }
            }
            const char* at = result.data();
            std::size_t left = result.size();
            // Loops over short writes. A zero or negative return ends the loop instead of retrying
            // forever.
            while (left > 0) {
                const ssize_t put = write(pipeEnds[1], at, left);
                if (put <= 0)
                    break;
                at += put;
                left -= static_cast<std::size_t>(put);
            }
            // _exit leaves without running destructors or exit handlers, so neither the child's
            // copy of the fixture nor static objects are torn down in the child.
            _exit(0);
        }
        // The parent must close its write end. Otherwise read would never see end of file after
        // the child exits.
        close(pipeEnds[1]);
        std::string result;
        char buffer[512];
        ssize_t got = 0;
        // Reads until end of file (0) or an error (-1), appending each chunk.
        while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
            result.append(buffer, static_cast<std::size_t>(got));
        close(pipeEnds[0]);
        int status = 0;
        // Status 0 shows the child reached _exit(0) rather than crashing partway. A crash still
        // returns whatever text got through.
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return result;
    }
    // Used as both uid and gid for the dropped child and for the homes it must write.
    static constexpr uid_t UnprivilegedId = 65534;
#endif

    // What an earlier client stored: the scrambled password in a single-byte code page, Base64.
    static std::u16string OlderForm(const std::u16string& APassword)
    {
        // The vector built from the scrambled text keeps only the low 8 bits of each char16_t,
        // then the bytes are Base64 encoded. For example, 'A' (0x41) scrambles to 0x1B and is
        // stored as byte 0x1B. Characters up to U+00FF survive the round trip exactly.
        const std::u16string scrambled = TSettings::ScrambleText(APassword);
        const std::vector<std::uint8_t> bytes(scrambled.begin(), scrambled.end());
        return Utf8ToUtf16(Base64Encode(bytes));
    }
};

using TKeys = std::vector<std::u16string>;

} // namespace

// With no files at all, the load must create both, with every key written in a fixed order, and
// return the defaults.
TEST_F(KarvexClientSettingsTest, FirstStartCreatesBothFilesWithEveryKeyInOrder)
{
    // The folder must be missing before the load, so that its creation is part of what the test
    // checks.
    ASSERT_FALSE(fs::exists(MachineFile().parent_path()));
    TSettings settings;

    EXPECT_EQ(settings.ServerAddress(), u"127.0.0.1");
    EXPECT_FALSE(settings.AllowDetailsStorage());
    EXPECT_EQ(settings.DetailsPopupTimeout(), 3000);
    EXPECT_EQ(settings.Language(), u"");
    EXPECT_FALSE(settings.KeepUserDetails());
    EXPECT_EQ(settings.TagData(), u"");
    EXPECT_EQ(settings.TagPassword().Value(), u"");
    // A missing pre-shared key is reported, not filled in, while the greeting falls back to the
    // protocol default and counts as valid.
    EXPECT_EQ(settings.PreSharedKey().State, ivsMissing);
    EXPECT_EQ(settings.Greeting().State, ivsValid);
    EXPECT_EQ(settings.Greeting().Bytes, KarvexDefaultGreeting);

    const TIniFile machine = Ini(MachineFile());
    // Sections appear in the order connection, then general, and the keys in the order listed
    // below.
    EXPECT_EQ(machine.ReadSections(), (TKeys{u"connection", u"general"}));
    EXPECT_EQ(machine.ReadSection(u"connection"),
              (TKeys{u"server address", u"pre-shared key", u"greeting"}));
    EXPECT_EQ(machine.ReadSection(u"general"), (TKeys{u"allow user to store tag details",
                                                      u"details popup timeout (ms)", u"language"}));
    EXPECT_EQ(machine.ReadString(u"connection", u"server address", u"?"), u"127.0.0.1");
    EXPECT_EQ(machine.ReadString(u"connection", u"pre-shared key", u"?"), u"");
    // The default greeting is written out as hex digits. This is the form the machine file parses
    // back on the next load.
    EXPECT_EQ(machine.ReadString(u"connection", u"greeting", u"?"), u"4B56585052563031");
    EXPECT_EQ(machine.ReadString(u"general", u"allow user to store tag details", u"?"), u"0");
    EXPECT_EQ(machine.ReadString(u"general", u"details popup timeout (ms)", u"?"), u"3000");
    EXPECT_EQ(machine.ReadString(u"general", u"language", u"?"), u"");

    const TIniFile user = Ini(UserFile());
    EXPECT_EQ(user.ReadSections(), TKeys{u"general"});
    EXPECT_EQ(user.ReadSection(u"general"),
              (TKeys{u"keep user details", u"tag data", u"tag password"}));
    EXPECT_EQ(Stored(UserFile(), u"keep user details"), u"0");
    EXPECT_EQ(Stored(UserFile(), u"tag data"), u"");
    EXPECT_EQ(Stored(UserFile(), u"tag password"), u"");
    // The user file is owner-only even before any password is stored in it.
    EXPECT_TRUE(IsOwnerOnly(UserFile()));
    // The data-protection key file is made only when a password is protected, so an empty password
    // leaves none.
    EXPECT_FALSE(fs::exists(DataProtectionKeyFileName())) << "no key is made for no password";
}

// KarvexDataPath moves only the machine file. The user file stays under the config home.
TEST_F(KarvexClientSettingsTest, KarvexDataPathMovesTheMachineFileOnly)
{
    const fs::path elsewhere = FFolder.Root() / "D" / "data";
    SetTestEnvironment("KarvexDataPath", elsewhere.string());
    EXPECT_EQ(TSettings::GetMachineIniFileName(),
              Utf8ToUtf16((elsewhere / "ini" / "karvexclient.ini").string()));
    EXPECT_EQ(TSettings::GetUserIniFileName(), Utf8ToUtf16(UserFile().string()));
    TSettings settings;
    EXPECT_TRUE(fs::exists(elsewhere / "ini" / "karvexclient.ini"));
    EXPECT_FALSE(fs::exists(MachineFile()));

    // An empty value and an unset variable both fall back to the platform's default machine path.
    for (const char* unset : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        if (unset != nullptr)
            SetTestEnvironment("KarvexDataPath", unset);
        else
            UnsetTestEnvironment("KarvexDataPath");
#ifdef _WIN32
        EXPECT_TRUE(
            TSettings::GetMachineIniFileName().ends_with(u"\\Karvex\\ini\\karvexclient.ini"))
            << Utf16ToUtf8(TSettings::GetMachineIniFileName());
#else
        // On POSIX the fallback is a fixed absolute path. On Windows only its tail is checked.
        EXPECT_EQ(TSettings::GetMachineIniFileName(), u"/var/lib/Karvex/ini/karvexclient.ini");
#endif
    }
}

TEST_F(KarvexClientSettingsTest, LoadAddsOnlyTheMissingKeyAndReadsTheOthers)
{
    // A comment line, CRLF endings, spaces around '=' and a key in mixed case must all be read and
    // kept. Only language is missing.
    const std::string machine = "; set up by the administrator\r\n"
                                "[connection]\r\n"
                                "server address = print.example.org\r\n"
                                "pre-shared key=00112233445566778899aabbccddeeff\r\n"
                                "greeting=0102030405060708\r\n"
                                "\r\n"
                                "[general]\r\n"
                                "Allow User To Store Tag Details=1\r\n"
                                "details popup timeout (ms)=0\r\n";
    WriteFileBytes(MachineFile(), machine);
    // "keep user details=7" reads as true, so a nonzero number counts as set. The value test shows
    // that "true" does not.
    const std::string user = "[general]\nkeep user details=7\ntag data=card 42\ntag password=\n";
    WriteFileBytes(UserFile(), user);
#ifndef _WIN32
    // The inode is recorded to prove that a load which finds the user file complete does not
    // replace it.
    const std::uint64_t userInode = FileIdentity(UserFile());
#endif

    TSettings settings;
    EXPECT_EQ(settings.ServerAddress(), u"print.example.org");
    EXPECT_TRUE(settings.AllowDetailsStorage());
    EXPECT_EQ(settings.DetailsPopupTimeout(), 0);
    EXPECT_EQ(settings.Language(), u"");
    EXPECT_TRUE(settings.KeepUserDetails());
    EXPECT_EQ(settings.TagData(), u"card 42");
    EXPECT_EQ(settings.TagPassword().Value(), u"");
    const std::string after = ReadFileBytes(MachineFile());
    EXPECT_EQ(after.substr(0, machine.size()), machine) << "every other byte stays";
    // The missing key goes in after the last line of its section, here the end of the file, using
    // the file's own CRLF ending.
    EXPECT_EQ(after.substr(machine.size()), "language=\r\n");
    EXPECT_EQ(ReadFileBytes(UserFile()), user);
#ifndef _WIN32
    // (On Windows a user file that is not the user's alone is written anew once, owner-only.)
    EXPECT_EQ(FileIdentity(UserFile()), userInode) << "a complete file is not written on load";
#endif

    // Both files are complete now, so a second load must leave both file identities unchanged.
    const std::uint64_t machineInode = FileIdentity(MachineFile());
    const std::uint64_t userLoaded = FileIdentity(UserFile());
    TSettings again;
    EXPECT_EQ(FileIdentity(MachineFile()), machineInode);
    EXPECT_EQ(FileIdentity(UserFile()), userLoaded);
}

// The keys a file lacks go in with one save of it, so a large machine file is written once at a
// first start; what ends up on disk is what adding them one by one gave.
TEST_F(KarvexClientSettingsTest, AFirstStartSavesEachFileOnce)
{
    // 5000 lines in a later section make an extra save of the machine file costly, and they must
    // keep their place after the keys are added.
    std::string filler = "[printer groups]\n";
    for (int line = 0; line < 5000; ++line)
        filler += "queue " + std::to_string(line) + "=\\\\printserver\\queue-" +
                  std::to_string(line) + ", tray 2\n";
    const std::string head = "[connection]\nserver address=print.example.org\n"
                             "pre-shared key=00112233445566778899AABBCCDDEEFF\n"
                             "greeting=0102030405060708\n[general]\nlanguage=en\n";
    WriteFileBytes(MachineFile(), head + filler);
    fs::create_directories(UserFile().parent_path());
    // TSaveCounter counts saves through file notifications. Without them the test is skipped
    // rather than passing unchecked.
    TSaveCounter machineSaves(MachineFile());
    TSaveCounter userSaves(UserFile());
    if (!machineSaves.Available())
        GTEST_SKIP() << "no file notifications to count the saves with";

    {
        TSettings settings;
        EXPECT_EQ(settings.ServerAddress(), u"print.example.org");
        EXPECT_EQ(settings.Language(), u"en");
        EXPECT_EQ(settings.DetailsPopupTimeout(), 3000);
        EXPECT_EQ(settings.PreSharedKey().State, ivsValid);
    }
    // Two general keys were missing, yet the machine file was saved only once. The new user file
    // was also saved only once.
    EXPECT_EQ(machineSaves.Count(), 1);
    EXPECT_EQ(userSaves.Count(), 1);
    // Missing keys go in at the end of [general], after language and before [printer groups], not
    // at the end of the file.
    EXPECT_EQ(ReadFileBytes(MachineFile()),
              head + "allow user to store tag details=0\ndetails popup timeout (ms)=3000\n" +
                  filler);
    EXPECT_EQ(ReadFileBytes(UserFile()),
              "[general]\nkeep user details=0\ntag data=\ntag password=\n");

    // Complete now: the next start writes neither.
    TSettings again;
    // The files are complete now, so the second load adds no save to either count.
    EXPECT_EQ(machineSaves.Count(), 1);
    EXPECT_EQ(userSaves.Count(), 1);
}

// The administrator's tools read the machine file as the client does and write nothing: no key
// added, no folder made, no user file.
TEST_F(KarvexClientSettingsTest, TheMachineFileAloneIsReadWithoutWritingAnything)
{
    // The data path is removed while still empty, so the read-only load finds no machine folder.
    fs::remove(FFolder.DataPath());
    {
        // With slMachineFileOnly and no file, the defaults are returned and nothing is created: no
        // folders and no user file.
        const TSettings nothingYet(slMachineFileOnly);
        EXPECT_EQ(nothingYet.ServerAddress(), u"127.0.0.1");
        EXPECT_EQ(nothingYet.PreSharedKey().State, ivsMissing);
        EXPECT_EQ(nothingYet.Greeting().Bytes, KarvexDefaultGreeting);
    }
    EXPECT_FALSE(fs::exists(FFolder.DataPath()));
    EXPECT_FALSE(fs::exists(FFolder.ConfigHome() / "karvex"));

    const std::string machine = "[connection]\nserver address=print.example.org\n"
                                "pre-shared key=00112233445566778899AABBCCDDEEFF\n";
    WriteFileBytes(MachineFile(), machine);
    const TSettings settings(slMachineFileOnly);
    EXPECT_EQ(settings.ServerAddress(), u"print.example.org");
    EXPECT_EQ(settings.PreSharedKey().State, ivsValid);
    EXPECT_EQ(settings.Greeting().Bytes, KarvexDefaultGreeting);
    EXPECT_EQ(settings.DetailsPopupTimeout(), 3000);
    // Keys the file lacks are read as defaults but never written back. The bytes stay exactly as
    // written.
    EXPECT_EQ(ReadFileBytes(MachineFile()), machine);
    EXPECT_FALSE(fs::exists(FFolder.ConfigHome() / "karvex"));
}

// "yes", "3 s" and "true" are not numbers, so they read as their defaults. language is free text
// and is taken as is.
TEST_F(KarvexClientSettingsTest, ValuesThatAreNoNumbersReadAsTheirDefaults)
{
    WriteFileBytes(MachineFile(), "[general]\nallow user to store tag details=yes\n"
                                  "details popup timeout (ms)=3 s\nlanguage=pt_BR\n");
    WriteFileBytes(UserFile(), "[general]\nkeep user details=true\n");
    TSettings settings;
    EXPECT_FALSE(settings.AllowDetailsStorage());
    EXPECT_EQ(settings.DetailsPopupTimeout(), 3000);
    EXPECT_EQ(settings.Language(), u"pt_BR");
    EXPECT_FALSE(settings.KeepUserDetails());
}

TEST_F(KarvexClientSettingsTest, SaveSettingsWritesMemoryOverBothFiles)
{
    {
        TSettings settings;
        // Edits made while the client runs are not seen and are overwritten by a save.
        Ini(MachineFile()).WriteString(u"general", u"language", u"fr");
        settings.SetServerAddress(u"10.1.2.3");
        settings.SetAllowDetailsStorage(true);
        settings.SetLanguage(u"de");
        settings.SetKeepUserDetails(true);
        settings.SetTagData(u"Tag\u00E4 1");
        // Includes a character outside the BMP, which checks that the password round-trips through
        // the protected form intact.
        settings.SetTagPassword(TSecretText(u"p\u00E4ss \u20AC\U0001F511"));
        settings.SaveSettings();
    }
    EXPECT_TRUE(IsOwnerOnly(UserFile()));
    const std::u16string stored = Stored(UserFile(), u"tag password");
    // Neither the UTF-16 text nor the UTF-8 bytes of the password may appear in the file. The
    // value must decode as Base64.
    EXPECT_EQ(stored.find(u"p\u00E4ss"), std::u16string::npos);
    EXPECT_TRUE(TryBase64Decode(Utf16ToUtf8(stored)).has_value()) << "stored as Base64";
    EXPECT_EQ(ReadFileBytes(UserFile()).find("p\xC3\xA4ss"), std::string::npos);

    TSettings settings;
    EXPECT_EQ(settings.ServerAddress(), u"10.1.2.3");
    EXPECT_TRUE(settings.AllowDetailsStorage());
    EXPECT_EQ(settings.Language(), u"de");
    EXPECT_TRUE(settings.KeepUserDetails());
    EXPECT_EQ(settings.TagData(), u"Tag\u00E4 1");
    EXPECT_EQ(settings.TagPassword().Value(), u"p\u00E4ss \u20AC\U0001F511");

    // A save writes every key of the user file, in its order, into a file that was removed.
    fs::remove(UserFile());
    settings.SetTagPassword(TSecretText(u""));
    settings.SaveUserSettings();
    EXPECT_EQ(Ini(UserFile()).ReadSection(u"general"),
              (TKeys{u"keep user details", u"tag data", u"tag password"}));
    // An empty password is stored as an empty value, not as a protected blob.
    EXPECT_EQ(Stored(UserFile(), u"tag password"), u"");
    EXPECT_TRUE(IsOwnerOnly(UserFile()));
}

TEST_F(KarvexClientSettingsTest, AUserFileOpenToOthersIsNarrowedBeforeAPasswordGoesIn)
{
    WriteFileBytes(UserFile(), "[general]\nkeep user details=1\n");
#ifndef _WIN32
    fs::permissions(UserFile(), fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
#endif
    // (On Windows the file has the rights it inherits from its folder.)
    ASSERT_FALSE(IsOwnerOnly(UserFile()));
    // The load alone narrows the file to its owner, before any password is set.
    TSettings settings;
    EXPECT_TRUE(IsOwnerOnly(UserFile()));
    settings.SetTagPassword(TSecretText(u"secret"));
    settings.SaveUserSettings();
    EXPECT_TRUE(IsOwnerOnly(UserFile()));
}

// A password in the older scrambled form must be read, left as is on load, and replaced by the
// protected form at the next save.
TEST_F(KarvexClientSettingsTest, OlderFormPasswordIsReadAndStoredProtectedAtTheNextSave)
{
    // Every character is at most U+00FF, so the older form, which keeps one byte per character,
    // holds it exactly.
    const std::u16string password = u"Geheim-123 \u00E9\u00FF\u0080!";
    const std::u16string older = OlderForm(password);
    WriteFileBytes(UserFile(), "[general]\nkeep user details=1\ntag data=card\ntag password=" +
                                   Utf16ToUtf8(older) + "\n");
    {
        TSettings settings;
        EXPECT_EQ(settings.TagPassword().Value(), password);
        EXPECT_EQ(Stored(UserFile(), u"tag password"), older) << "loading writes nothing";
        settings.SaveUserSettings();
    }
    const std::u16string stored = Stored(UserFile(), u"tag password");
    // After the save the value differs from the older form and must open with
    // UnprotectForCurrentUser.
    EXPECT_NE(stored, older);
    const auto blob = Base64Decode(Utf16ToUtf8(stored));
    EXPECT_NO_THROW(UnprotectForCurrentUser(blob));
    TSettings settings;
    EXPECT_EQ(settings.TagPassword().Value(), password);
}

// ScrambleText XORs the low byte of each character with the mask and drops the high byte.
TEST_F(KarvexClientSettingsTest, ScrambleTextKeepsTheLowByteUnderTheMask)
{
    EXPECT_EQ(TSettings::ScrambleMask, 0x5A);
    EXPECT_EQ(TSettings::ScrambleText(u"A"), std::u16string(1, char16_t(0x41 ^ 0x5A)));
    // U+0141 keeps only its low byte 0x41 and becomes 0x1B, the same as 'A'.
    EXPECT_EQ(TSettings::ScrambleText(u"\u0141"), std::u16string(1, char16_t(0x41 ^ 0x5A)));
    EXPECT_EQ(TSettings::ScrambleText(u""), u"");
    const std::u16string latin = u"abc XYZ 0\u00E4\u00FF\u0001";
    // Scrambling twice gives back text whose characters are all at most 0xFF.
    EXPECT_EQ(TSettings::ScrambleText(TSettings::ScrambleText(latin)), latin);
    // 'Z' is 0x5A, equal to the mask, so each one becomes 0.
    EXPECT_EQ(TSettings::ScrambleText(std::u16string(3, u'Z')), std::u16string(3, u'\0'));
}

#ifndef _WIN32
TEST_F(KarvexClientSettingsTest, AnotherUsersKeyCannotReadThePassword)
{
    {
        TSettings settings;
        settings.SetTagPassword(TSecretText(u"only mine"));
        settings.SaveUserSettings();
    }
    const fs::path keyFile = DataProtectionKeyFileName();
    ASSERT_TRUE(fs::exists(keyFile));

    // One data home has no key at all, and the other has a key that ProtectForCurrentUser makes
    // there. In both, the blob saved above must read as no password.
    for (const char* other : {"other-without-key", "other-with-key"}) {
        const fs::path dataHome = FFolder.Root() / other;
        SetTestEnvironment("XDG_DATA_HOME", dataHome.string());
        if (std::string(other) == "other-with-key")
            ProtectForCurrentUser(std::vector<std::uint8_t>{1});
        // Our own blob that does not open is no password at all, not an older-form one.
        EXPECT_EQ(TSettings().TagPassword().Value(), u"") << other;
    }
    // Back under the original data home, the original key opens the stored password again.
    SetTestEnvironment("XDG_DATA_HOME", FFolder.DataHome().string());
    EXPECT_EQ(TSettings().TagPassword().Value(), u"only mine");
}

TEST_F(KarvexClientSettingsTest, AnUntrustedKeyLeavesThePasswordUnreadAndIsNeverReplaced)
{
    {
        TSettings settings;
        settings.SetKeepUserDetails(true);
        settings.SetTagData(u"tag");
        settings.SetTagPassword(TSecretText(u"only mine"));
        settings.SaveUserSettings();
    }
    const fs::path keyFile = DataProtectionKeyFileName();
    const std::string key = ReadFileBytes(keyFile);
    // A copy of the real key, kept outside, is the target of the symbolic link case. It must never
    // be written.
    const fs::path elsewhere = FFolder.Root() / "elsewhere.key";
    WriteFileBytes(elsewhere, key);
    fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);

    std::vector<std::u16string> problems;
    // Each load must give exactly one notice, and it must be a problem. Any other kind fails the
    // check inside the handler.
    SetSettingsNoticeHandler([&problems](TSettingsNotice AKind, const std::u16string& AText) {
        EXPECT_EQ(AKind, snProblem);
        problems.push_back(AText);
    });
    struct Case
    {
        const char* what;
        std::function<void()> make;
    };
    // Four ways a key file is refused: readable by others, one byte too long, a symbolic link to a
    // correct copy, and a FIFO.
    const Case cases[] = {
        {"open to others",
         [&] {
             WriteFileBytes(keyFile, key);
             fs::permissions(keyFile, fs::perms::owner_read | fs::perms::others_read);
         }},
        {"wrong size",
         [&] {
             WriteFileBytes(keyFile, key + "x");
             fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"a symbolic link", [&] { fs::create_symlink(elsewhere, keyFile); }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(keyFile.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        fs::remove(keyFile);
        c.make();
        // The key's type and mode are recorded so that the test can show the load and the failed
        // save leave it exactly as found.
        const auto keyBefore = fs::symlink_status(keyFile);
        problems.clear();

        // The load goes on: no password, one line naming the key file.
        TSettings settings;
        EXPECT_EQ(settings.TagPassword().Value(), u"") << c.what;
        EXPECT_EQ(settings.TagData(), u"tag") << c.what;
        // Exactly one notice per load, and it names the key file.
        ASSERT_EQ(problems.size(), 1u) << c.what;
        EXPECT_NE(Utf16ToUtf8(problems[0]).find(keyFile.string()), std::string::npos)
            << Utf16ToUtf8(problems[0]);

        // A password is not stored under it, and nothing of the details is written.
        const std::string userBefore = ReadFileBytes(UserFile());
        settings.SetTagData(u"new tag");
        settings.SetTagPassword(TSecretText(u"new secret"));
        // Saving a password under a refused key must throw EDataProtectionError naming the key
        // file.
        try {
            settings.SaveUserSettings();
            ADD_FAILURE() << c.what << ": stored under an untrusted key";
        } catch (const EDataProtectionError& e) {
            EXPECT_NE(std::string(e.what()).find(keyFile.string()), std::string::npos) << e.what();
        }
        // The whole user file is left untouched, including the tag data that has nothing to do
        // with the key.
        EXPECT_EQ(ReadFileBytes(UserFile()), userBefore) << c.what;
        EXPECT_EQ(fs::symlink_status(keyFile).type(), keyBefore.type()) << c.what;
        EXPECT_EQ(fs::symlink_status(keyFile).permissions(), keyBefore.permissions()) << c.what;
    }
    SetSettingsNoticeHandler(nullptr);
    EXPECT_EQ(ReadFileBytes(elsewhere), key);

    // Mended, the kept password reads again.
    fs::remove(keyFile);
    WriteFileBytes(keyFile, key);
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(TSettings().TagPassword().Value(), u"only mine");
}

TEST_F(KarvexClientSettingsTest, FoldersAndFilesGetTheirModesUnderAnOpenUmask)
{
    // With umask 0, the modes checked below are the ones the code sets itself, not ones narrowed
    // by the inherited mask.
    const mode_t oldMask = umask(0);
    fs::remove_all(FFolder.DataPath());
    {
        TSettings settings;
        settings.SetTagPassword(TSecretText(u"secret"));
        settings.SaveSettings();
    }
    struct Case
    {
        fs::path path;
        unsigned mode;
    };
    // The user's folders and file are private (0700/0600). The machine folders and file are
    // readable by all (0755/0644).
    const Case cases[] = {
        {FFolder.ConfigHome() / "karvex", 0700},
        {UserFile().parent_path(), 0700},
        {UserFile(), 0600},
        {FFolder.DataPath(), 0755},
        {MachineFile().parent_path(), 0755},
        {MachineFile(), 0644},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileMode(c.path), c.mode) << c.path;
    // EXPECT_EQ does not return on failure, so the mask is restored even when a mode is wrong.
    umask(oldMask);
}

#endif

#ifdef _WIN32
// The system protects the value for the user; a value protected under another key (here other
// entropy, the nearest one account comes to another user's key) is no password at all, not an
// older-form one, and the user's own value reads as before.
TEST_F(KarvexClientSettingsTest, AValueProtectedUnderAnotherKeyReadsAsNoPassword)
{
    {
        TSettings settings;
        settings.SetTagPassword(TSecretText(u"only mine"));
        settings.SaveUserSettings();
    }
    const std::u16string mine = Stored(UserFile(), u"tag password");

    // The other value is the text "theirs" as UTF-16LE bytes, protected under a key that is not
    // the one TSettings uses.
    const std::vector<std::uint8_t> theirs = {'t', 0, 'h', 0, 'e', 0, 'i', 0, 'r', 0, 's', 0};
    const std::vector<std::uint8_t> blob = ProtectUnderAnotherKey(theirs);
    ASSERT_FALSE(blob.empty());
    // A value that does not open reads as no password, not as an older-form one.
    Ini(UserFile()).WriteString(u"general", u"tag password", Utf8ToUtf16(Base64Encode(blob)));
    EXPECT_EQ(TSettings().TagPassword().Value(), u"");

    // Putting back the value the save wrote shows that the user's own value still opens.
    Ini(UserFile()).WriteString(u"general", u"tag password", mine);
    EXPECT_EQ(TSettings().TagPassword().Value(), u"only mine");
}
#endif

TEST_F(KarvexClientSettingsTest, AStoredPasswordThatIsNotBase64ReadsAsEmpty)
{
    // The cases are a non-Base64 character, a missing padding character, an embedded space,
    // padding with nonzero leftover bits ('h' in "Zh==") and non-ASCII bytes.
    const char* cases[] = {"not base64!", "Zg=", "Zm9v YmFy",
                           "Zh==", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"};
    for (const char* value : cases) {
        WriteFileBytes(UserFile(), std::string("[general]\ntag password=") + value + "\n");
        EXPECT_EQ(TSettings().TagPassword().Value(), u"") << value;
    }
    // UnprotectTagPassword can be called directly and still reads the older form.
    EXPECT_EQ(TSettings::UnprotectTagPassword(OlderForm(u"x")).Value(), u"x");
}

TEST_F(KarvexClientSettingsTest, InstallationValuesAreParsedOrReportedMissingOrMalformed)
{
    struct Case
    {
        const char* text;
        TInstallationValueState state;
    };
    // The key must be exactly 32 hex digits, in either case. 31 or 33 digits, a "0x" prefix, a 'g'
    // or an embedded space are all malformed.
    const Case keys[] = {
        {"", ivsMissing},
        {"00112233445566778899aabbccddeeff", ivsValid},
        {"00112233445566778899AABBCCDDEEFF", ivsValid},
        {"00112233445566778899aabbccddeef", ivsMalformed},
        {"00112233445566778899aabbccddeeff0", ivsMalformed},
        {"0x112233445566778899aabbccddeeff", ivsMalformed},
        {"00112233445566778899aabbccddeefg", ivsMalformed},
        {"0011223344556677 8899aabbccddeeff", ivsMalformed},
    };
    for (const auto& c : keys) {
        WriteFileBytes(MachineFile(), std::string("[connection]\npre-shared key=") + c.text + "\n");
        const TSettings settings;
        EXPECT_EQ(settings.PreSharedKey().State, c.state) << c.text;
        // Any state other than valid leaves the 16 key bytes zeroed.
        const std::array<std::uint8_t, 16> expected =
            c.state == ivsValid
                ? std::array<std::uint8_t, 16>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}
                : std::array<std::uint8_t, 16>{};
        EXPECT_EQ(settings.PreSharedKey().Bytes, expected) << c.text;
        // Each file here has no greeting key, so the default greeting is used every time.
        EXPECT_EQ(settings.Greeting().Bytes, KarvexDefaultGreeting) << "absent: the default";
    }

    // A greeting needs exactly 16 hex digits. "01020304-5060708" has the right length, but the
    // dash makes it malformed.
    const Case greetings[] = {
        {"0102030405060708", ivsValid},
        {"", ivsMissing},
        {"01020304050607", ivsMalformed},
        {"01020304-5060708", ivsMalformed},
    };
    for (const auto& c : greetings) {
        WriteFileBytes(MachineFile(), std::string("[connection]\ngreeting=") + c.text + "\n");
        const TSettings settings;
        EXPECT_EQ(settings.Greeting().State, c.state) << c.text;
        const std::array<std::uint8_t, 8> expected =
            c.state == ivsValid ? std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}
                                : std::array<std::uint8_t, 8>{};
        EXPECT_EQ(settings.Greeting().Bytes, expected) << c.text;
    }
}

TEST_F(KarvexClientSettingsTest, AWriteThatFailsRaisesWithTheFileName)
{
    // The user file is the user's own: a load that cannot complete it fails.
    // A folder where the file should be: the folder exists, the file cannot be written.
    fs::create_directories(UserFile());
    try {
        TSettings settings;
        ADD_FAILURE() << "loaded";
    } catch (const EIniFileError& e) {
        EXPECT_NE(std::string(e.what()).find(UserFile().string()), std::string::npos) << e.what();
    }

    // Saving writes both files; a machine file that cannot be written fails the save.
    fs::remove_all(UserFile());
    TSettings settings;
    // The machine file becomes a folder after a good load, so only the save fails, naming that
    // file.
    fs::remove(MachineFile());
    fs::create_directories(MachineFile());
    try {
        settings.SaveSettings();
        ADD_FAILURE() << "saved";
    } catch (const EIniFileError& e) {
        EXPECT_NE(std::string(e.what()).find(MachineFile().string()), std::string::npos)
            << e.what();
    }
}

#ifndef _WIN32
TEST_F(KarvexClientSettingsTest, AMachineFileThatCannotBeWrittenGivesDefaultsAndOneNotice)
{
    struct Case
    {
        const char* why;
        // When this holds nullopt, the case starts with no machine file at all.
        std::optional<std::string> machine; // nullopt: no machine file at all
        std::string expected;               // what the load reads, then the notice
    };
    const std::string complete = "[connection]\nserver address=print.example.org\n"
                                 "pre-shared key=00112233445566778899AABBCCDDEEFF\n"
                                 "greeting=0102030405060708\n[general]\n"
                                 "allow user to store tag details=1\n"
                                 "details popup timeout (ms)=500\nlanguage=nl\n";
    const std::string file = MachineFile().string();
    const Case cases[] = {
        {"a short file written by an administrator",
         "; set up by hand\n[connection]\nserver address=print.example.org\n"
         "pre-shared key=00112233445566778899AABBCCDDEEFF\n[general]\nlanguage=de\n",
         "print.example.org|0|3000|de|key 0|greeting 0|cannot write " + file +
             ": the keys \"allow user to store tag details\", \"details popup timeout (ms)\", "
             "\"greeting\" are missing and their defaults are used"},
        {"no machine file in a folder that cannot be written", std::nullopt,
         "127.0.0.1|0|3000||key 1|greeting 0|cannot write " + file +
             ": the keys \"server address\", \"allow user to store tag details\", "
             "\"details popup timeout (ms)\", \"language\", \"pre-shared key\", \"greeting\" are "
             "missing and their defaults are used"},
        {"a complete file needs no right to write", complete,
         "print.example.org|1|500|nl|key 0|greeting 0|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts from empty homes and a fresh ini folder, before the folders are made
        // read-only.
        fs::remove_all(FFolder.DataPath());
        fs::remove_all(FFolder.ConfigHome());
        fs::create_directories(MachineFile().parent_path());
        if (c.machine)
            WriteFileBytes(MachineFile(), *c.machine);
        const std::string before = ReadFileBytes(MachineFile());
        MakeMachineFileReadOnly();

        const std::string seen = RunWithoutRightsOverRootsFiles([] {
            std::u16string notice;
            int notices = 0;
            SetSettingsNoticeHandler([&](TSettingsNotice AKind, const std::u16string& AText) {
                notice = AText;
                // An information notice adds 1 and any other kind adds 100. So "more than one
                // notice" also appears when a single notice has the wrong kind.
                notices += AKind == snInformation ? 1 : 100;
            });
            TSettings settings;
            SetSettingsNoticeHandler(nullptr);
            return Utf16ToUtf8(settings.ServerAddress()) + "|" +
                   std::to_string(settings.AllowDetailsStorage()) + "|" +
                   std::to_string(settings.DetailsPopupTimeout()) + "|" +
                   Utf16ToUtf8(settings.Language()) + "|key " +
                   std::to_string(settings.PreSharedKey().State) + "|greeting " +
                   std::to_string(settings.Greeting().State) + "|" + Utf16ToUtf8(notice) +
                   (notices > 1 ? "|more than one notice" : "");
        });
        EXPECT_EQ(seen, c.expected);
        // A machine file that cannot be written stays byte for byte as it was, even though keys
        // were missing.
        EXPECT_EQ(ReadFileBytes(MachineFile()), before);
        EXPECT_TRUE(fs::exists(UserFile())) << "the user file is still made";
        // Write rights come back to the owner so the next case's remove_all can delete these
        // folders.
        for (const fs::path& folder : {FFolder.DataPath(), MachineFile().parent_path()})
            fs::permissions(folder, fs::perms::owner_all);
    }
}

#endif

TEST_F(KarvexClientSettingsTest, SaveSkipsAFileWhoseFolderCannotBeMade)
{
    TSettings settings;
    // The user's settings folder cannot exist: a plain file stands in its place.
    fs::remove_all(FFolder.ConfigHome());
    // A plain file stands at the config home, so the user's settings folder cannot be made.
    WriteFileBytes(FFolder.ConfigHome(), "not a folder");
    settings.SetLanguage(u"nl");
    settings.SetTagData(u"lost");
    // The save skips the user file without throwing and still writes the machine file, so "nl"
    // reaches it.
    EXPECT_NO_THROW(settings.SaveSettings());
    EXPECT_EQ(Ini(MachineFile()).ReadString(u"general", u"language", u""), u"nl");
}

TEST_F(KarvexClientSettingsTest, ClientSettingsIsMadeOnFirstUseAndAgainAfterAFailedLoad)
{
    fs::create_directories(UserFile());
    // A failed load leaves no object behind, so the next call tries to build it again.
    EXPECT_THROW(ClientSettings(), EIniFileError);
    fs::remove(UserFile());
    WriteFileBytes(MachineFile(), "[connection]\nserver address=first\n");
    TSettings& settings = ClientSettings();
    EXPECT_EQ(settings.ServerAddress(), u"first");
    // A second call returns the same object.
    EXPECT_EQ(&ClientSettings(), &settings);

    // Read once: later edits are not seen until the object is made anew.
    Ini(MachineFile()).WriteString(u"connection", u"server address", u"second");
    EXPECT_EQ(ClientSettings().ServerAddress(), u"first");
    // Only after it is freed is the file read again, and the edit becomes visible.
    FreeClientSettings();
    EXPECT_EQ(ClientSettings().ServerAddress(), u"second");
}

// The reconnect window is a tuning value for large sites: read from section connection when it
// is there, taken at the nearer end of 0 to 600000 when it is outside, and never added to the
// file.
TEST_F(KarvexClientSettingsTest, ReconnectWindowIsReadWhenPresentAndNeverAdded)
{
    struct Case
    {
        const char* Line;
        std::int32_t Expected;
    };
    // The default is 8000 when the key is absent or not a number. -5 is raised to 0, and 9000000
    // is lowered to 600000.
    const Case cases[] = {
        {"", 8000},
        {"reconnect window (ms)=30000\n", 30000},
        {"reconnect window (ms)=0\n", 0},
        {"reconnect window (ms)=-5\n", 0},
        {"reconnect window (ms)=9000000\n", 600000},
        {"reconnect window (ms)=soon\n", 8000},
    };
    for (const Case& c : cases) {
        fs::create_directories(MachineFile().parent_path());
        WriteFileBytes(MachineFile(), std::string("[connection]\n") + c.Line);
        const TSettings settings;
        EXPECT_EQ(settings.ReconnectWindow(), c.Expected) << c.Line;
        // The key is in the file only when the case wrote it. The load never adds it.
        EXPECT_EQ(ReadFileBytes(MachineFile()).find("reconnect window") != std::string::npos,
                  *c.Line != '\0')
            << c.Line;
    }
}

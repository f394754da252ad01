/*
 * Tests the provisioning command and the checks behind it. The command must merge the given values
 * into the machine file in place, keeping comments, unknown sections and the file's mode and
 * leaving no temporary file. Any bad value or bad key file must leave the file untouched, exit
 * with 2 and print one prefixed line on the error stream, in which typed text is escaped and cut.
 * The ProvisioningTest fixture runs RunProvisioning with --provision put first and captures both
 * streams, emptying them before each run. The last test covers the client's own saving switches,
 * which write the same file.
 */
#include "settings/Provisioning.h"

#include "TempDataFolder.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "settings/CommandLine.h"
#include "settings/KarvexClientSettings.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using TParams = std::vector<std::u16string>;

// The table pins both checks. Server addresses take host names, dotted IPv4 with parts up to 255
// and no leading zero, and IPv6 with '::' at most once, eight groups or fewer with '::', and an
// IPv4 tail. Brackets, blanks, empty labels, labels starting or ending with '-' and a 64-character
// label are refused. Language codes take two letters in either case, optionally followed by '_'
// and two letters. They also take the empty string, which no server address may be.
TEST(ProvisioningValuesTest, ValueSyntax)
{
    struct Case
    {
        std::u16string text;
        bool server, language;
    };
    const Case cases[] = {
        {u"printserver", true, false},
        {u"print-server.example.org", true, false},
        {u"print.example.org.", true, false},
        {u"192.168.10.20", true, false},
        {u"255.255.255.255", true, false},
        {u"::1", true, false},
        {u"fe80::1:2", true, false},
        {u"2001:db8:0:0:0:0:0:1", true, false},
        {u"::ffff:192.0.2.1", true, false},
        {u"64:ff9b::192.0.2.33", true, false},
        {u"1:2:3:4:5:6:7::", true, false},
        {u"de", true, true},
        {u"pt_BR", false, true},
        {u"DE", true, true},
        {u"", false, true},
        {u"256.1.1.1", false, false},
        {u"1.2.3", false, false},
        {u"01.2.3.4", false, false},
        {u"-bad.example", false, false},
        {u"bad-.example", false, false},
        {u"a..b", false, false},
        {u"host name", false, false},
        {u"host;rm -rf", false, false},
        {u"[::1]", false, false},
        {u"1::2::3", false, false},
        {u"1:2:3:4:5:6:7:8:9", false, false},
        {u"1:2:3:4:5:6:7", false, false},
        {u"12345::1", false, false},
        {u"::1.2.3.256", false, false},
        {std::u16string(64, u'a') + u".example", false, false},
        {u"d", true, false},
        {u"deutsch", true, false},
        {u"de-DE", true, false},
        {u"de_DEU", false, false},
        {u"../x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidServerAddress(c.text), c.server) << Utf16ToUtf8(c.text);
        EXPECT_EQ(IsValidLanguageCode(c.text), c.language) << Utf16ToUtf8(c.text);
    }
    // IsHexDigits demands exactly the given count of digits in either letter case: 31 digits
    // checked against 32 are refused, and so is a 'g'.
    EXPECT_TRUE(IsHexDigits(u"00112233445566778899aAbBcCdDeEfF", 32));
    EXPECT_FALSE(IsHexDigits(u"00112233445566778899aAbBcCdDeEf", 32));
    EXPECT_FALSE(IsHexDigits(u"0011223344556677g", 16));
}

// MachineFile is the path provisioning writes when there is no drop-in folder. KeyFile lies under
// the temporary root, outside the data path whose ini folder some tests list.
class ProvisioningTest : public ::testing::Test
{
protected:
    TTempDataFolder FFolder;

    fs::path MachineFile() const { return FFolder.DataPath() / "ini" / "karvexclient.ini"; }
    fs::path KeyFile() const { return FFolder.Root() / "key"; }

    int Run(const TParams& AParams)
    {
        // Both streams are emptied first, so a loop of runs checks only what the latest run
        // printed.
        FOut.str({});
        FErr.str({});
        TParams params{u"--provision"};
        params.insert(params.end(), AParams.begin(), AParams.end());
        return RunProvisioning(params, FOut, FErr);
    }
    // A key file as an administrator keeps it: readable by its owner only.
    void WriteKeyFile(const std::string& ABytes) const
    {
        WriteFileBytes(KeyFile(), ABytes);
        // std::filesystem::permissions replaces the whole mode by default, so the key file ends
        // with owner read and write only, whatever the umask.
        fs::permissions(KeyFile(), fs::perms::owner_read | fs::perms::owner_write);
    }
    std::string Key(const std::string& AKey) const
    {
        // Language and every key starting with "allow" are looked up in [general], all other names
        // in [connection]. A missing key reads as "<absent>".
        const char16_t* section =
            AKey == "language" || AKey.starts_with("allow") ? u"general" : u"connection";
        return Utf16ToUtf8(TIniFile(Utf8ToUtf16(MachineFile().string()))
                               .ReadString(section, Utf8ToUtf16(AKey), u"<absent>"));
    }

    std::ostringstream FOut, FErr;
};

// The 32 hexadecimal digits a key file must hold.
const char Key32[] = "00112233445566778899AABBCCDDEEFF";

TEST_F(ProvisioningTest, WritesEveryValueAndKeepsTheRestOfTheFile)
{
    const std::string before = "; machine settings, kept by the administrator\n"
                               "[connection]\n"
                               "server address=old.example.org\n"
                               "; the port is fixed\n"
                               "[general]\n"
                               "details popup timeout (ms)=1500\n"
                               "[site]\n"
                               "room=4.12\n";
    WriteFileBytes(MachineFile(), before);
    // Group and others read are set so that the check below can show the rewritten file keeps this
    // mode.
    fs::permissions(MachineFile(), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
    // Blanks, a CRLF and a tab around the digits must be stripped before the 32-digit check.
    WriteKeyFile(std::string("  \n") + Key32 + "\r\n\t");

    ASSERT_EQ(Run({u"--server", u"print.example.org", u"--pre-shared-key-file",
                   Utf8ToUtf16(KeyFile().string()), u"--greeting=0102030405060708", u"--language",
                   u"pt_BR", u"--allow-details-storage", u"1"}),
              0)
        << FErr.str();
    EXPECT_EQ(FErr.str(), "");
    // Every value is echoed except the key, which is only reported as set.
    EXPECT_EQ(FOut.str(), "wrote " + MachineFile().string() +
                              "\nserver address=print.example.org\n"
                              "pre-shared key set (not shown)\n"
                              "greeting=0102030405060708\nlanguage=pt_BR\n"
                              "allow user to store tag details=1\n");
    const std::string after = ReadFileBytes(MachineFile());
    // Existing keys change in place, and new keys go to the end of their section. So the
    // pre-shared key and greeting follow the comment line in [connection], language and the allow
    // switch follow the timeout in [general], and [site] is left as it was.
    EXPECT_EQ(after, "; machine settings, kept by the administrator\n"
                     "[connection]\n"
                     "server address=print.example.org\n"
                     "; the port is fixed\n"
                     "pre-shared key=" +
                         std::string(Key32) +
                         "\ngreeting=0102030405060708\n"
                         "[general]\n"
                         "details popup timeout (ms)=1500\n"
                         "language=pt_BR\n"
                         "allow user to store tag details=1\n"
                         "[site]\n"
                         "room=4.12\n");
#ifndef _WIN32
    // (Windows has no modes: the file keeps the rights its folder gives it.)
    EXPECT_EQ(fs::status(MachineFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read)
        << "the file keeps its mode";
#endif
    // Only the machine file may remain in its folder, so any temporary file used to replace it
    // must be gone.
    for (const auto& entry : fs::directory_iterator(MachineFile().parent_path()))
        EXPECT_EQ(entry.path().filename(), "karvexclient.ini") << "no temporary file is left";

    // The client reads what was provisioned.
    TKarvexClientSettings settings;
    EXPECT_EQ(settings.ServerAddress(), u"print.example.org");
    EXPECT_EQ(settings.PreSharedKey().State, ivsValid);
    EXPECT_EQ(settings.Greeting().State, ivsValid);
    EXPECT_TRUE(settings.AllowDetailsStorage());
}

// Each case rewrites the machine file and removes the key file first. Every refusal must exit with
// 2, print one prefixed line to the error stream and nothing to the output, and leave the machine
// file byte for byte as before.
TEST_F(ProvisioningTest, ABadValueWritesNothingAndSaysWhy)
{
    const std::string before = "[connection]\nserver address=kept\n";
    struct Case
    {
        TParams params;
        std::string keyFile; // written to KeyFile() when not empty
        // Empty stands for the key-file message, which the loop builds from the quoted path.
        std::string message;
    };
    const std::u16string keyFile = Utf8ToUtf16(KeyFile().string());
    // The ninth case pairs a valid server with a 16-digit key: the bad key stops the good server
    // from being written too. The last case holds the 32 digits followed by a word, which counts
    // as not exactly 32 digits.
    const Case cases[] = {
        {{}, "", "--provision needs at least one value to set (see --help)"},
        {{u"--server", u"bad host"},
         "",
         "--server: \"bad host\" is no host name, IPv4 or IPv6 address"},
        {{u"--server"}, "", "--server needs a value"},
        {{u"--server=a", u"--server=b"}, "", "--server is given twice"},
        {{u"--greeting", u"01020304050607"},
         "",
         "--greeting must be exactly 16 hexadecimal digits"},
        {{u"--language", u"german"},
         "",
         "--language: \"german\" is no language code such as de or pt_BR"},
        {{u"--allow-details-storage", u"yes"}, "", "--allow-details-storage must be 0 or 1"},
        {{u"-server", u"x"}, "", "unknown provisioning parameter \"-server\""},
        {{u"--server", u"good.example", u"--pre-shared-key-file", keyFile},
         "0011223344556677",
         "the pre-shared key file " + QuotedForMessage(keyFile, 160) +
             " must hold exactly 32 hexadecimal digits"},
        {{u"--pre-shared-key-file", keyFile}, std::string(Key32) + " x", ""},
    };
    for (const auto& c : cases) {
        WriteFileBytes(MachineFile(), before);
        fs::remove(KeyFile());
        if (!c.keyFile.empty())
            WriteKeyFile(c.keyFile);
        EXPECT_EQ(Run(c.params), 2) << c.message;
        const std::string expected =
            c.message.empty() ? "the pre-shared key file " + QuotedForMessage(keyFile, 160) +
                                    " must hold exactly 32 hexadecimal digits"
                              : c.message;
        EXPECT_EQ(FErr.str(), "KarvexMiniClient --provision: " + expected + "\n");
        EXPECT_EQ(FOut.str(), "");
        EXPECT_EQ(ReadFileBytes(MachineFile()), before) << expected;
        // The key must not appear in the message even when the refused file held it, as the last
        // case's file did.
        EXPECT_EQ(FErr.str().find(Key32), std::string::npos) << "the key is never shown";
    }

    // A machine file that cannot be replaced: a folder stands where it should be.
    fs::remove(MachineFile());
    // A folder at the machine file's path makes the write fail. Only the start of the message is
    // fixed, since the system's reason follows it.
    fs::create_directories(MachineFile());
    EXPECT_EQ(Run({u"--server", u"h"}), 2);
    EXPECT_TRUE(FErr.str().starts_with("KarvexMiniClient --provision: cannot write " +
                                       MachineFile().string()))
        << FErr.str();
}

// What someone typed is shown so that it can neither break the message's line nor hide in it,
// and no longer than a line.
TEST(ProvisioningMessagesTest, ValuesAreShownEscapedAndCut)
{
    const std::pair<std::u16string, std::string> cases[] = {
        {u"printserver", "\"printserver\""},
        {u"", "\"\""},
        {u"a\"b\\c", "\"a\\\"b\\\\c\""},
        {u"line\nbreak\r\x1b[2J\x7f\u0085", "\"line\\x0Abreak\\x0D\\x1B[2J\\x7F\\x85\""},
        {u"\u202eevil\u200b\u2028\ufeff", "\"\\u202Eevil\\u200B\\u2028\\uFEFF\""},
        {u"lone \xd800 half", "\"lone \\uD800 half\""},
        {u"Gr\u00f6\u00dfe \U0001F5A8", "\"Gr\u00f6\u00dfe \U0001F5A8\""},
        {std::u16string(100, u'x'), "\"" + std::string(80, 'x') + "\"... (100 characters)"},
        // A cut never leaves half of a surrogate pair.
        {std::u16string(79, u'x') + u"\U0001F5A8",
         "\"" + std::string(79, 'x') + "\"... (81 characters)"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(QuotedForMessage(text), shown);
    // The second argument sets the limit: with 3, "abcdef" shows three characters and its length
    // 6.
    EXPECT_EQ(QuotedForMessage(u"abcdef", 3), "\"abc\"... (6 characters)");
}

// The hostile value has 44 units before its 500 'a's, 544 in all: ESC, "[2J", "host", a newline
// and a copy of the message prefix. Cut at 80 units, it shows those 44 escaped and 36 'a's, so it
// can neither clear the screen nor start a line of its own.
TEST_F(ProvisioningTest, ValuesInMessagesAreEscapedAndCut)
{
    WriteFileBytes(MachineFile(), "[connection]\n");
    const std::u16string hostile =
        u"\x1b[2Jhost\nKarvexMiniClient --provision: wrote" + std::u16string(500, u'a');
    // An unknown option is shown by its part before '=', escaped like a value.
    const std::pair<TParams, std::string> cases[] = {
        {{u"--server", hostile},
         "--server: \"\\x1B[2Jhost\\x0AKarvexMiniClient --provision: wrote" + std::string(36, 'a') +
             "\"... (544 characters) is no host name, IPv4 or IPv6 address"},
        {{u"--language", u"de\x07"},
         "--language: \"de\\x07\" is no language code such as de or pt_BR"},
        {{u"--ser\nver=1"}, "unknown provisioning parameter \"--ser\\x0Aver\""},
    };
    for (const auto& [params, message] : cases) {
        EXPECT_EQ(Run(params), 2);
        EXPECT_EQ(FErr.str(), "KarvexMiniClient --provision: " + message + "\n");
    }
}

// The machine file does not have to exist: provisioning is how a machine gets it. Folders and
// file get their modes whatever the umask.
TEST_F(ProvisioningTest, AMissingMachineFileIsMadeWithItsFolders)
{
    // The whole data path is removed, so provisioning must create two folder levels before the
    // file.
    fs::remove(FFolder.DataPath());
    ASSERT_FALSE(fs::exists(FFolder.DataPath()));
#ifndef _WIN32
    // A mask of 077 strips every group and others bit from modes left to the umask. The modes
    // checked below can therefore only come from provisioning setting them itself.
    const mode_t oldMask = umask(077);
#endif
    const int result = Run({u"--server", u"print.example.org", u"--language", u"de"});
#ifndef _WIN32
    // The mask is restored before any ASSERT can return from the test, which is why the result is
    // kept first.
    umask(oldMask);
#endif
    ASSERT_EQ(result, 0) << FErr.str();
    EXPECT_EQ(FErr.str(), "");
    // A new file holds only the given keys, each under its section, with [connection] first.
    EXPECT_EQ(ReadFileBytes(MachineFile()),
              "[connection]\nserver address=print.example.org\n[general]\nlanguage=de\n");
#ifndef _WIN32
    const auto readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto enterable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // Each created folder must be owner read, write and enter, and read and enter for group and
    // others. The file must be owner read-write and read for the rest.
    for (const fs::path& folder : {FFolder.DataPath(), MachineFile().parent_path()})
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all,
                  readable | enterable | fs::perms::owner_write)
            << folder;
    EXPECT_EQ(fs::status(MachineFile()).permissions() & fs::perms::all,
              readable | fs::perms::owner_write);
#endif
}

// Only a small regular file is read as the key: a FIFO would wait for a writer (and with it the
// package's configuration), a device such as /dev/zero never ends. Each is refused at once, and
// a key file that other users may read is used with a warning.
TEST_F(ProvisioningTest, TheKeyFileMustBeASmallRegularFile)
{
    const std::string machine = "[connection]\nserver address=kept\n";
    const fs::path key = KeyFile();
    // As messages show a path: quoted, a backslash (Windows) escaped.
    const std::string shown = QuotedForMessage(Utf8ToUtf16(key.string()), 160);
    struct Case
    {
        const char* name;
        std::function<void()> make;
        std::string error; // empty: accepted
    };
    // 32 digits and a newline are 33 bytes, and 4096 - 33 spaces fill the file to exactly 4096
    // bytes, the largest size accepted. One more space makes 4097 bytes and is refused.
    const std::string padded = std::string(Key32) + "\n" + std::string(4096 - 33, ' ');
    // The missing case fixes only the prefix, since the system's reason follows the colon.
    std::vector<Case> cases = {
        {"missing", [] {}, "cannot read the pre-shared key file " + shown + ": "},
        {"a folder", [&] { fs::create_directories(key); },
         "cannot read the pre-shared key file " + shown + ": not a regular file"},
        {"one byte over 4 KB", [&] { WriteKeyFile(padded + " "); },
         "cannot read the pre-shared key file " + shown + ": larger than 4096 bytes"},
        {"4 KB with the key and blanks", [&] { WriteKeyFile(padded); }, ""},
    };
#ifndef _WIN32
    cases.push_back({"a FIFO", [&] { ASSERT_EQ(mkfifo(key.c_str(), 0600), 0); },
                     "cannot read the pre-shared key file " + shown + ": not a regular file"});
    // A link to a FIFO is refused with the same message as the FIFO itself.
    cases.push_back({"a link to a FIFO",
                     [&] {
                         ASSERT_EQ(mkfifo((key.string() + ".fifo").c_str(), 0600), 0);
                         fs::create_symlink(key.string() + ".fifo", key);
                     },
                     "cannot read the pre-shared key file " + shown + ": not a regular file"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(MachineFile(), machine);
        // remove_all also clears the folder that one case leaves at the key path. The next line
        // removes the FIFO behind the link case.
        fs::remove_all(key);
        fs::remove(key.string() + ".fifo");
        c.make();
        // Run apart, so that a read that waits fails the test instead of hanging it.
        auto running = std::async(std::launch::async, [&] {
            return Run({u"--pre-shared-key-file", Utf8ToUtf16(key.string())});
        });
        // The run gets 10 seconds. If it still waits, the FIFO is opened for writing without
        // blocking and closed, which lets the blocked read end. The task must finish before the
        // loop goes on, because it refers to this case and to the fixture's streams.
        if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
#ifndef _WIN32
            // A writer lets the waiting read go on.
            const int writer = open(key.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
#endif
            running.wait();
            ADD_FAILURE() << "the key file was waited on";
            continue;
        }
        const int result = running.get();
        // An accepted file must have its 32 digits written as the key, with the trailing newline
        // and blanks dropped.
        if (c.error.empty()) {
            EXPECT_EQ(result, 0) << FErr.str();
            EXPECT_EQ(Key("pre-shared key"), Key32);
            continue;
        }
        EXPECT_EQ(result, 2);
        EXPECT_TRUE(FErr.str().starts_with("KarvexMiniClient --provision: " + c.error))
            << FErr.str();
        EXPECT_EQ(ReadFileBytes(MachineFile()), machine);
    }

#ifndef _WIN32
    // Readable by others: used, and the administrator is told.
    fs::remove_all(key);
    WriteFileBytes(key, Key32);
    // Others may read the file: provisioning still succeeds but prints exactly one warning line.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    ASSERT_EQ(Run({u"--pre-shared-key-file", Utf8ToUtf16(key.string())}), 0) << FErr.str();
    EXPECT_EQ(FErr.str(), "KarvexMiniClient --provision: warning: other users may read the "
                          "pre-shared key file " +
                              shown + "; make it readable by its owner only (chmod 600)\n");
    // With the file back to owner read-write, the same run prints nothing.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(Run({u"--pre-shared-key-file", Utf8ToUtf16(key.string())}), 0) << FErr.str();
    EXPECT_EQ(FErr.str(), "");
#endif
}

// Provisioning must write through a symbolic link at the machine file's path. The link stays, and
// its target gets the new language in place of the old. When no link can be made here, the test is
// skipped.
TEST_F(ProvisioningTest, AMachineFileThatIsALinkStaysALink)
{
    const fs::path target = FFolder.Root() / "etc" / "karvexclient.ini";
    WriteFileBytes(target, "[general]\nlanguage=de\n");
    fs::create_directories(MachineFile().parent_path());
    std::error_code refused;
    fs::create_symlink(target, MachineFile(), refused);
    if (refused)
        GTEST_SKIP() << "this system makes no symbolic links here: " << refused.message();
    ASSERT_EQ(Run({u"--language", u"nl"}), 0) << FErr.str();
    EXPECT_TRUE(fs::is_symlink(MachineFile()));
    EXPECT_EQ(ReadFileBytes(target), "[general]\nlanguage=nl\n");
}

// ApplySavingSwitches takes the client's own switches and writes them to the machine file. The
// table shows "-name:value", a '/' prefix, any letter case and a bare -allowdetailsstorage meaning
// 1 are all accepted. Switches without values still write the listed values. -? and a switch with
// an empty value write nothing and return false.
TEST_F(ProvisioningTest, SavingSwitchesOfTheClientWriteTheMachineFile)
{
    struct Case
    {
        TParams params;
        bool applied;
        std::string server, language, allow;
    };
    const Case cases[] = {
        {{u"-?"}, false, "<absent>", "<absent>", "<absent>"},
        {{u"-server:host1", u"/LANGUAGE", u"de", u"-allowdetailsstorage"},
         true,
         "host1",
         "de",
         "1"},
        {{u"-server", u"-language"}, true, "127.0.0.1", "", "0"},
        {{u"-server", u""}, false, "<absent>", "<absent>", "<absent>"},
    };
    for (const auto& c : cases) {
        // Removing the data path and freeing the settings state make each case start with no files
        // and nothing kept from the previous case.
        fs::remove_all(FFolder.DataPath());
        FreeClientSettings();
        EXPECT_EQ(ApplySavingSwitches(c.params), c.applied);
        EXPECT_EQ(Key("server address"), c.server);
        EXPECT_EQ(Key("language"), c.language);
        EXPECT_EQ(Key("allow user to store tag details"), c.allow);
        // Only the first case asks for help.
        EXPECT_EQ(HelpRequested(c.params), c.params[0] == u"-?");
    }
    // This fixture has no destructor that frees the settings, so the test frees them before it
    // ends.
    FreeClientSettings();
}

} // namespace

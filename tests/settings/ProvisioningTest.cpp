#include "settings/Provisioning.h"

#include "TempDataFolder.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "settings/CommandLine.h"
#include "settings/KarvexClientSettings.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using TParams = std::vector<std::u16string>;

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
    EXPECT_TRUE(IsHexDigits(u"00112233445566778899aAbBcCdDeEfF", 32));
    EXPECT_FALSE(IsHexDigits(u"00112233445566778899aAbBcCdDeEf", 32));
    EXPECT_FALSE(IsHexDigits(u"0011223344556677g", 16));
}

class ProvisioningTest : public ::testing::Test
{
protected:
    TTempDataFolder FFolder;

    fs::path MachineFile() const { return FFolder.DataPath() / "ini" / "karvexclient.ini"; }
    fs::path KeyFile() const { return FFolder.Root() / "key"; }

    int Run(const TParams& AParams)
    {
        FOut.str({});
        FErr.str({});
        TParams params{u"--provision"};
        params.insert(params.end(), AParams.begin(), AParams.end());
        return RunProvisioning(params, FOut, FErr);
    }
    std::string Key(const std::string& AKey) const
    {
        const char16_t* section =
            AKey == "language" || AKey.starts_with("allow") ? u"general" : u"connection";
        return Utf16ToUtf8(TIniFile(Utf8ToUtf16(MachineFile().string()))
                               .ReadString(section, Utf8ToUtf16(AKey), u"<absent>"));
    }

    std::ostringstream FOut, FErr;
};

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
    fs::permissions(MachineFile(), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
    WriteFileBytes(KeyFile(), std::string("  \n") + Key32 + "\r\n\t");

    ASSERT_EQ(Run({u"--server", u"print.example.org", u"--pre-shared-key-file",
                   Utf8ToUtf16(KeyFile().string()), u"--greeting=0102030405060708", u"--language",
                   u"pt_BR", u"--allow-details-storage", u"1"}),
              0)
        << FErr.str();
    EXPECT_EQ(FErr.str(), "");
    EXPECT_EQ(FOut.str(), "wrote " + MachineFile().string() +
                              "\nserver address=print.example.org\n"
                              "pre-shared key set (not shown)\n"
                              "greeting=0102030405060708\nlanguage=pt_BR\n"
                              "allow user to store tag details=1\n");
    const std::string after = ReadFileBytes(MachineFile());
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
    for (const auto& entry : fs::directory_iterator(MachineFile().parent_path()))
        EXPECT_EQ(entry.path().filename(), "karvexclient.ini") << "no temporary file is left";

    // The client reads what was provisioned.
    TKarvexClientSettings settings;
    EXPECT_EQ(settings.ServerAddress(), u"print.example.org");
    EXPECT_EQ(settings.PreSharedKey().State, ivsValid);
    EXPECT_EQ(settings.Greeting().State, ivsValid);
    EXPECT_TRUE(settings.AllowDetailsStorage());
}

TEST_F(ProvisioningTest, ABadValueWritesNothingAndSaysWhy)
{
    const std::string before = "[connection]\nserver address=kept\n";
    struct Case
    {
        TParams params;
        std::string keyFile; // written to KeyFile() when not empty
        std::string message;
    };
    const std::u16string keyFile = Utf8ToUtf16(KeyFile().string());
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
         "the pre-shared key file " + KeyFile().string() +
             " must hold exactly 32 hexadecimal digits"},
        {{u"--pre-shared-key-file", keyFile}, std::string(Key32) + " x", ""},
        {{u"--pre-shared-key-file", keyFile + u".missing"},
         "",
         "cannot read the pre-shared key file " + KeyFile().string() + ".missing"},
    };
    for (const auto& c : cases) {
        WriteFileBytes(MachineFile(), before);
        fs::remove(KeyFile());
        if (!c.keyFile.empty())
            WriteFileBytes(KeyFile(), c.keyFile);
        EXPECT_EQ(Run(c.params), 2) << c.message;
        const std::string expected = c.message.empty()
                                         ? "the pre-shared key file " + KeyFile().string() +
                                               " must hold exactly 32 hexadecimal digits"
                                         : c.message;
        EXPECT_EQ(FErr.str(), "KarvexMiniClient --provision: " + expected + "\n");
        EXPECT_EQ(FOut.str(), "");
        EXPECT_EQ(ReadFileBytes(MachineFile()), before) << expected;
        EXPECT_EQ(FErr.str().find(Key32), std::string::npos) << "the key is never shown";
    }

    // A machine file that cannot be replaced: a folder stands where it should be.
    fs::remove(MachineFile());
    fs::create_directories(MachineFile());
    EXPECT_EQ(Run({u"--server", u"h"}), 2);
    EXPECT_TRUE(FErr.str().starts_with("KarvexMiniClient --provision: cannot write " +
                                       MachineFile().string()))
        << FErr.str();
}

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
        fs::remove_all(FFolder.DataPath());
        FreeClientSettings();
        EXPECT_EQ(ApplySavingSwitches(c.params), c.applied);
        EXPECT_EQ(Key("server address"), c.server);
        EXPECT_EQ(Key("language"), c.language);
        EXPECT_EQ(Key("allow user to store tag details"), c.allow);
        EXPECT_EQ(HelpRequested(c.params), c.params[0] == u"-?");
    }
    FreeClientSettings();
}

} // namespace

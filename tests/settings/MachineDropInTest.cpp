// The site's drop-in folder beside the machine file: the order in which the files are read, and
// that the client's own writes of machine keys go to the site file, never into the machine file
// (which a package ships and owns).
#include "TempDataFolder.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"
#include "settings/Provisioning.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A machine file as the package ships it: every key present.
const char ShippedMachineFile[] = "; shipped defaults\n"
                                  "[connection]\n"
                                  "server address=127.0.0.1\n"
                                  "pre-shared key=\n"
                                  "greeting=4B56585052563031\n"
                                  "[general]\n"
                                  "allow user to store tag details=0\n"
                                  "details popup timeout (ms)=3000\n"
                                  "language=\n";

// Each test constructs its own fixture and so its own FFolder. The path helpers name where the
// settings code is expected to find the machine file, the drop-in folder and the site file under
// that folder's data path, so tests can create those files and compare them byte for byte
// afterwards.
class MachineDropInTest : public ::testing::Test
{
protected:
    TTempDataFolder FFolder;

    // FreeClientSettings runs in the destructor body, which C++ runs before members are destroyed.
    // So it runs after every test, including one stopped by a failed ASSERT, while FFolder and its
    // files still exist.
    ~MachineDropInTest() override { FreeClientSettings(); }

    fs::path MachineFile() const { return FFolder.DataPath() / "ini" / "karvexclient.ini"; }
    fs::path DropIns() const { return FFolder.DataPath() / "ini" / "karvexclient.ini.d"; }
    // Every write of machine keys that these tests check is expected in this one file inside the
    // drop-in folder, never in the machine file.
    fs::path SiteFile() const { return DropIns() / "50-site.ini"; }
    // Reads one key from a single file, without the merge of machine file and drop-ins. The
    // default "<absent>" keeps a missing key apart from a key whose value is empty.
    static std::string Value(const fs::path& AFile, const char16_t* ASection, const char16_t* AKey)
    {
        return Utf16ToUtf8(
            TIniFile(Utf8ToUtf16(AFile.string())).ReadString(ASection, AKey, u"<absent>"));
    }
};

TEST_F(MachineDropInTest, DropInsAreReadAfterTheMachineFileInNameOrderTheLastValueWinning)
{
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> dropIns; // file name in the folder, its text
        std::string server, language;
        bool allow;
        std::int32_t timeout;
    };
    // Worked example for the byte-order case: '9' is 0x39, 'Z' is 0x5A and 'a' is 0x61, so the
    // files are read as 9.ini, Z.ini, a.ini and the language ends as "nl". In the timeout case the
    // deciding file says "soon", so the key reads as its default 3000, not as the 500 from the
    // earlier file.
    const Case cases[] = {
        {"no drop-ins: the machine file", {}, "127.0.0.1", "", false, 3000},
        {"one drop-in overrides only its keys",
         {{"50-site.ini", "[connection]\nserver address=print.example.org\n"}},
         "print.example.org",
         "",
         false,
         3000},
        {"the last file in name order wins, whatever order they were made in",
         {{"90-late.ini", "[connection]\nserver address=late.example.org\n"},
          {"10-early.ini",
           "[connection]\nserver address=early.example.org\n[general]\nlanguage=fr\n"},
          {"50-site.ini", "[connection]\nserver address=site.example.org\n"}},
         "late.example.org",
         "fr",
         false,
         3000},
        {"names are compared byte by byte: digits before capitals before small letters",
         {{"a.ini", "[general]\nlanguage=nl\n"},
          {"Z.ini", "[general]\nlanguage=es\n"},
          {"9.ini", "[general]\nlanguage=pt\n"}},
         "127.0.0.1",
         "nl",
         false,
         3000},
        {"an empty value in a later file is a value",
         {{"10-a.ini", "[general]\nlanguage=de\n"}, {"20-b.ini", "[general]\nlanguage=\n"}},
         "127.0.0.1",
         "",
         false,
         3000},
        {"a number that is no number in the deciding file reads as the key's default",
         {{"10-a.ini", "[general]\ndetails popup timeout (ms)=500\n"},
          {"20-b.ini", "[general]\ndetails popup timeout (ms)=soon\n"}},
         "127.0.0.1",
         "",
         false,
         3000},
        {"Booleans and integers are taken from drop-ins too",
         {{"50-site.ini",
           "[general]\nallow user to store tag details=1\ndetails popup timeout (ms)=0\n"}},
         "127.0.0.1",
         "",
         true,
         0},
        {"only *.ini files that are not hidden count",
         {{"50-site.ini", "[general]\nlanguage=de\n"},
          {"60-site.ini.dpkg-dist", "[general]\nlanguage=fr\n"},
          {".70-hidden.ini", "[general]\nlanguage=es\n"},
          {"80-notes.txt", "[general]\nlanguage=nl\n"}},
         "127.0.0.1",
         "de",
         false,
         3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything under the data path is removed, so no drop-in from the previous case is still
        // read in this one.
        fs::remove_all(FFolder.DataPath());
        WriteFileBytes(MachineFile(), ShippedMachineFile);
        fs::create_directories(DropIns());
        for (const auto& [name, text] : c.dropIns)
            WriteFileBytes(DropIns() / name, text);
        // A folder named like a drop-in is no drop-in.
        fs::create_directories(DropIns() / "99-folder.ini");

        TKarvexClientSettings settings;
        EXPECT_EQ(Utf16ToUtf8(settings.ServerAddress()), c.server);
        EXPECT_EQ(Utf16ToUtf8(settings.Language()), c.language);
        EXPECT_EQ(settings.AllowDetailsStorage(), c.allow);
        EXPECT_EQ(settings.DetailsPopupTimeout(), c.timeout);
        // The shipped file already has every key, so loading has nothing to add and the file must
        // stay byte for byte as written.
        EXPECT_EQ(ReadFileBytes(MachineFile()), ShippedMachineFile) << "the machine file changed";
    }
}

// The shipped file leaves the pre-shared key empty, so the values checked here can only come from
// the site file. The key's 32 hex digits give 16 bytes: index 15 is the last pair, FF, and the
// greeting's first pair is 01.
TEST_F(MachineDropInTest, InstallationValuesComeFromTheSiteFile)
{
    WriteFileBytes(MachineFile(), ShippedMachineFile);
    WriteFileBytes(SiteFile(), "[connection]\npre-shared key=00112233445566778899AABBCCDDEEFF\n"
                               "greeting=0102030405060708\n");
    const TKarvexClientSettings settings;
    ASSERT_EQ(settings.PreSharedKey().State, ivsValid);
    EXPECT_EQ(settings.PreSharedKey().Bytes[15], 0xFF);
    ASSERT_EQ(settings.Greeting().State, ivsValid);
    EXPECT_EQ(settings.Greeting().Bytes[0], 0x01);
}

// The fixture starts with no drop-in folder, so the first call must name the machine file. Once
// the folder exists, even empty, the same static call names the site file inside it.
TEST_F(MachineDropInTest, WritesGoToTheSiteFileWhereTheFolderExistsElseToTheMachineFile)
{
    EXPECT_EQ(TKarvexClientSettings::GetMachineWriteFileName(),
              Utf8ToUtf16(MachineFile().string()));
    fs::create_directories(DropIns());
    EXPECT_EQ(TKarvexClientSettings::GetMachineWriteFileName(), Utf8ToUtf16(SiteFile().string()));
}

// Loading adds only keys that neither the machine file nor any drop-in holds. Here only the popup
// timeout is missing from every file, since language comes from 10-admin.ini. So the site file is
// created with just that key at its default, and the other two files stay as written.
TEST_F(MachineDropInTest, KeysThatNoFileHasAreAddedToTheSiteFileOnly)
{
    // A machine file of an older package that lacks two keys; a drop-in has one of them.
    const std::string machine = "[connection]\nserver address=127.0.0.1\npre-shared key=\n"
                                "greeting=4B56585052563031\n[general]\n"
                                "allow user to store tag details=0\n";
    WriteFileBytes(MachineFile(), machine);
    WriteFileBytes(DropIns() / "10-admin.ini", "[general]\nlanguage=de\n");

    const TKarvexClientSettings settings;
    EXPECT_EQ(settings.DetailsPopupTimeout(), 3000);
    EXPECT_EQ(Utf16ToUtf8(settings.Language()), "de");
    EXPECT_EQ(ReadFileBytes(MachineFile()), machine) << "the machine file changed";
    EXPECT_EQ(ReadFileBytes(DropIns() / "10-admin.ini"), "[general]\nlanguage=de\n");
    EXPECT_EQ(ReadFileBytes(SiteFile()), "[general]\ndetails popup timeout (ms)=3000\n")
        << "only the key that no file had is added, and to the site file";
}

TEST_F(MachineDropInTest, SaveSettingsWritesTheSiteFileAndTheNextLoadReadsIt)
{
    WriteFileBytes(MachineFile(), ShippedMachineFile);
    fs::create_directories(DropIns());
    {
        // The inner block ends this object's life before the files are checked and read again.
        TKarvexClientSettings settings;
        settings.SetServerAddress(u"saved.example.org");
        settings.SetLanguage(u"pt_BR");
        settings.SaveSettings();
    }
    EXPECT_EQ(ReadFileBytes(MachineFile()), ShippedMachineFile) << "the machine file changed";
    EXPECT_EQ(Value(SiteFile(), u"connection", u"server address"), "saved.example.org");
    EXPECT_EQ(Value(SiteFile(), u"general", u"language"), "pt_BR");

    // A new object shows that the saved values come back through the normal read of the machine
    // file and then the drop-ins, where the site file overrides the shipped server address and
    // language.
    const TKarvexClientSettings reloaded;
    EXPECT_EQ(Utf16ToUtf8(reloaded.ServerAddress()), "saved.example.org");
    EXPECT_EQ(Utf16ToUtf8(reloaded.Language()), "pt_BR");
}

// The drop-in folder exists but is empty. Provisioning must create the site file holding only the
// given key under its section, not a copy of the machine file.
TEST_F(MachineDropInTest, ProvisioningMakesTheSiteFileWhenTheFolderHasNone)
{
    WriteFileBytes(MachineFile(), ShippedMachineFile);
    fs::create_directories(DropIns());

    std::ostringstream out, err;
    ASSERT_EQ(RunProvisioning({u"--provision", u"--server", u"print.example.org"}, out, err), 0)
        << err.str();
    EXPECT_EQ(ReadFileBytes(SiteFile()), "[connection]\nserver address=print.example.org\n");
    EXPECT_EQ(ReadFileBytes(MachineFile()), ShippedMachineFile) << "the machine file changed";
    EXPECT_EQ(Utf16ToUtf8(TKarvexClientSettings().ServerAddress()), "print.example.org");
}

// The site file already holds a hand-written comment and two sections. The new key is appended
// after its last line, which lies in [connection], and every existing line is kept. The output
// names the written file but not the key.
TEST_F(MachineDropInTest, ProvisioningWritesTheSiteFileAndKeepsTheAdministratorsLines)
{
    WriteFileBytes(MachineFile(), ShippedMachineFile);
    const std::string edited = "; set by hand\n[general]\nlanguage=de\n[connection]\n"
                               "server address=by-hand.example.org\n";
    WriteFileBytes(SiteFile(), edited);
    const fs::path keyFile = FFolder.Root() / "key";
    WriteFileBytes(keyFile, "00112233445566778899AABBCCDDEEFF\n");

    std::ostringstream out, err;
    ASSERT_EQ(
        RunProvisioning({u"--provision", u"--pre-shared-key-file", Utf8ToUtf16(keyFile.string())},
                        out, err),
        0)
        << err.str();
    EXPECT_EQ(out.str(), "wrote " + SiteFile().string() + "\npre-shared key set (not shown)\n");
    EXPECT_EQ(ReadFileBytes(MachineFile()), ShippedMachineFile) << "the machine file changed";
    EXPECT_EQ(ReadFileBytes(SiteFile()),
              edited + "pre-shared key=00112233445566778899AABBCCDDEEFF\n");

    const TKarvexClientSettings settings;
    // Only the key was provisioned, so the hand-set server address in the site file still wins
    // over the shipped one.
    EXPECT_EQ(Utf16ToUtf8(settings.ServerAddress()), "by-hand.example.org");
    EXPECT_EQ(settings.PreSharedKey().State, ivsValid);
}

} // namespace

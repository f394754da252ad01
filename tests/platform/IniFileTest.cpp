#include "platform/IniFile.h"

#include "SaveCounter.h"
#include "TempDataFolder.h"
#include "platform/TextConv.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test
{
protected:
    fs::path Path() const { return FFolder.Root() / "test.ini"; }
    TIniFile Ini() const { return TIniFile(Utf8ToUtf16(Path().string())); }
    void Write(const std::string& ABytes) const { WriteFileBytes(Path(), ABytes); }
    std::string Read() const { return ReadFileBytes(Path()); }

    TTempDataFolder FFolder;
};

} // namespace

TEST_F(IniFileTest, ReadsWithProfileRules)
{
    Write("\xEF\xBB\xBF"
          "orphan=before any section\r\n"
          "[General]\r\n"
          "; Name=commented out\r\n"
          "  Name  =  spaced value  \r\n"
          "Quoted=\"  kept blanks  \"\r\n"
          "Single='x'\r\n"
          "Half=\"open\r\n"
          "Empty=\r\n"
          "name=second of the same name\r\n"
          "Eq=a=b\r\n"
          "no equals sign here\r\n"
          "[ Debug ]\r\n"
          "Umlaut=Größe\r\n"
          "[general]\r\n"
          "Late=in a duplicate section\r\n");
    struct Case
    {
        std::u16string section, key, expected;
    };
    const Case cases[] = {
        {u"general", u"NAME", u"spaced value"},
        {u"GENERAL", u" name ", u"spaced value"},
        {u"general", u"Quoted", u"  kept blanks  "},
        {u"general", u"Single", u"x"},
        {u"general", u"Half", u"\"open"},
        {u"general", u"Empty", u""},
        {u"general", u"Eq", u"a=b"},
        {u"debug", u"umlaut", u"Größe"},
        {u"general", u"orphan", u"default"},
        {u"general", u"; Name", u"default"},
        {u"general", u"Late", u"default"},
        {u"missing", u"Name", u"default"},
    };
    const TIniFile ini = Ini();
    for (const Case& c : cases)
        EXPECT_EQ(ini.ReadString(c.section, c.key, u"default"), c.expected)
            << Utf16ToUtf8(c.section) << "/" << Utf16ToUtf8(c.key);

    EXPECT_TRUE(ini.ValueExists(u"GENERAL", u"empty"));
    EXPECT_FALSE(ini.ValueExists(u"general", u"orphan"));
    EXPECT_TRUE(ini.SectionExists(u"DEBUG"));
    EXPECT_FALSE(ini.SectionExists(u"none"));
    EXPECT_EQ(ini.ReadSection(u"General"),
              (std::vector<std::u16string>{u"Name", u"Quoted", u"Single", u"Half", u"Empty",
                                           u"name", u"Eq"}));
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::u16string>{u"General", u"Debug", u"general"}));
}

TEST_F(IniFileTest, MissingFileReadsDefaults)
{
    const TIniFile ini = Ini();
    EXPECT_EQ(ini.ReadString(u"a", u"b", u"d"), u"d");
    EXPECT_EQ(ini.ReadInteger(u"a", u"b", 42), 42);
    EXPECT_TRUE(ini.ReadBool(u"a", u"b", true));
    EXPECT_FALSE(ini.SectionExists(u"a"));
    EXPECT_TRUE(ini.ReadSections().empty());
}

TEST_F(IniFileTest, IntegersThatAreNotNumbersReadAsDefault)
{
    struct Case
    {
        std::string text;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"12", 12},
        {"-5", -5},
        {"+7", 7},
        {"  42  ", 42},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", -1},
        {"abc", -1},
        {"12abc", -1},
        {"", -1},
        {"1.5", -1},
        {"+", -1},
        {"0x10", -1},
        {"- 3", -1},
    };
    for (const Case& c : cases) {
        Write("[s]\nk=" + c.text + "\n");
        EXPECT_EQ(Ini().ReadInteger(u"s", u"k", -1), c.expected) << c.text;
    }
}

TEST_F(IniFileTest, BooleansReadAsIntegers)
{
    struct Case
    {
        std::string text;
        bool fallback, expected;
    };
    const Case cases[] = {
        {"0", true, false}, {"1", false, true},     {"2", false, true},  {"-1", false, true},
        {"", true, true},   {"true", false, false}, {"yes", true, true},
    };
    for (const Case& c : cases) {
        Write("[s]\nk=" + c.text + "\n");
        EXPECT_EQ(Ini().ReadBool(u"s", u"k", c.fallback), c.expected) << c.text;
    }
}

TEST_F(IniFileTest, LongValuesAreCutAt2047Characters)
{
    Write("[s]\nk=" + std::string(3000, 'x') + "\nsurrogate=" + std::string(2046, 'y') +
          "\xF0\x9F\x96\xA8\n");
    EXPECT_EQ(Ini().ReadString(u"s", u"k", u""), std::u16string(2047, u'x'));
    // The cut would fall between the two halves of a surrogate pair: the pair goes as a whole.
    EXPECT_EQ(Ini().ReadString(u"s", u"surrogate", u""), std::u16string(2046, u'y'));
}

TEST_F(IniFileTest, WritesKeepEveryOtherByte)
{
    const std::string original = "; settings\r\n"
                                 "[General]\r\n"
                                 "  Name =  old  ; trailing\r\n"
                                 "Other=1\r\n"
                                 "\r\n"
                                 "[Debug]\r\n"
                                 "Level=3";
    Write(original);
    TIniFile ini = Ini();

    ini.WriteString(u"GENERAL", u"name", u"new");
    EXPECT_EQ(Read(), "; settings\r\n"
                      "[General]\r\n"
                      "  Name =new\r\n"
                      "Other=1\r\n"
                      "\r\n"
                      "[Debug]\r\n"
                      "Level=3");

    ini.WriteInteger(u"general", u"Added", -12);
    EXPECT_EQ(Read(), "; settings\r\n"
                      "[General]\r\n"
                      "  Name =new\r\n"
                      "Other=1\r\n"
                      "Added=-12\r\n"
                      "\r\n"
                      "[Debug]\r\n"
                      "Level=3");

    ini.WriteBool(u"debug", u"On", true);
    ini.WriteString(u"New Section", u"Key", u"Wert ä");
    EXPECT_EQ(Read(), "; settings\r\n"
                      "[General]\r\n"
                      "  Name =new\r\n"
                      "Other=1\r\n"
                      "Added=-12\r\n"
                      "\r\n"
                      "[Debug]\r\n"
                      "Level=3\r\n"
                      "On=1\r\n"
                      "[New Section]\r\n"
                      "Key=Wert \xC3\xA4\r\n");
    EXPECT_EQ(ini.ReadString(u"new section", u"KEY", u""), u"Wert ä");
    EXPECT_EQ(ini.ReadInteger(u"General", u"Added", 0), -12);
}

// One object is one load: it reads the file once and answers from it; a write starts from the
// file as it is on disk when someone else changed it meanwhile, so that edit is kept.
TEST_F(IniFileTest, AnObjectReadsOnceAndAWriteKeepsEditsMadeSince)
{
    Write("[s]\nk=1\n[t]\nx=a\n");
    TIniFile ini = Ini();
    EXPECT_EQ(ini.ReadInteger(u"s", u"k", -1), 1);

    struct Case
    {
        const char* what;
        std::string edit;
        std::u16string x; // the value of t/x in the edit
    };
    const Case cases[] = {
        {"rewritten in place, longer", "[s]\nk=2\n[t]\nx=edited\n", u"edited"},
        {"replaced by another file", "[s]\nk=3\n[t]\nx=other\n[u]\n", u"other"},
    };
    std::u16string keptX = u"a";
    for (const Case& c : cases) {
        if (std::string(c.what).starts_with("replaced")) {
            const fs::path other = FFolder.Root() / "other.ini";
            WriteFileBytes(other, c.edit);
            fs::rename(other, Path());
        } else {
            Write(c.edit);
        }
        // Kept: the reads of this load do not change under it; a new load sees the edit.
        EXPECT_EQ(ini.ReadString(u"t", u"x", u""), keptX) << c.what;
        EXPECT_EQ(Ini().ReadString(u"t", u"x", u""), c.x) << c.what;

        ini.WriteString(u"s", u"added", Utf8ToUtf16(c.what));
        std::string expected = c.edit;
        expected.insert(expected.find("[t]"), std::string("added=") + c.what + "\n");
        EXPECT_EQ(Read(), expected) << c.what;
        // What it wrote is what it reads from now on.
        EXPECT_EQ(ini.ReadString(u"S", u"ADDED", u""), Utf8ToUtf16(c.what));
        EXPECT_EQ(ini.ReadString(u"t", u"x", u""), c.x) << c.what;
        ini.EraseKey(u"s", u"added");
        EXPECT_EQ(Read(), c.edit) << c.what;
        keptX = c.x;
    }
}

// Lookups in a large file with many sections and keys find the first section and the first key
// of a name, also after the answer of an earlier lookup was kept.
TEST_F(IniFileTest, LookupsInALargeFileFindTheFirstOfEachName)
{
    std::string bytes = "; generated\n";
    for (int section = 0; section < 200; ++section) {
        bytes += "[Section" + std::to_string(section) + "]\n";
        for (int key = 0; key < 50; ++key)
            bytes += "Key" + std::to_string(key) + "=" + std::to_string(section * 100 + key) + "\n";
    }
    bytes += "[section7]\nkey3=later section\n[Section8]\nKEY4=later duplicate\n";
    Write(bytes);
    const TIniFile ini = Ini();
    struct Case
    {
        std::u16string section, key;
        std::int32_t expected;
    };
    const Case cases[] = {
        {u"section7", u"key3", 703},  {u"SECTION8", u"key4", 804}, {u"Section199", u"Key49", 19949},
        {u"Section0", u"Key0", 0},    {u"section7", u"key3", 703}, {u"Section7", u"Key50", -1},
        {u"Section200", u"Key0", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ini.ValueExists(c.section, c.key), c.expected >= 0) << Utf16ToUtf8(c.key);
        EXPECT_EQ(ini.ReadInteger(c.section, c.key, -1), c.expected)
            << Utf16ToUtf8(c.section) << "/" << Utf16ToUtf8(c.key);
    }
    EXPECT_EQ(ini.ReadSections().size(), 202u);
    EXPECT_EQ(ini.ReadSection(u"section8").size(), 50u);
}

TEST_F(IniFileTest, NewFileAndNewSectionAfterUnterminatedLine)
{
    TIniFile ini = Ini();
    ini.WriteString(u"general", u"Logging Path", u"");
    ini.WriteInteger(u"general", u"Logging MaxFileSize", 10000000);
    EXPECT_EQ(Read(), "[general]\nLogging Path=\nLogging MaxFileSize=10000000\n");

    Write("[a]\nx=1");
    ini.WriteString(u"b", u"y", u"2");
    EXPECT_EQ(Read(), "[a]\nx=1\n[b]\ny=2\n");
}

// A carriage return left before a line end (a file edited on two systems) is part of the line
// end: the value reads without it and a write keeps the line end as it was.
TEST_F(IniFileTest, StrayCarriageReturnsBelongToTheLineEnd)
{
    Write("[S]\nk=0\r\r\nlast=7\r");
    TIniFile ini = Ini();
    EXPECT_EQ(ini.ReadInteger(u"S", u"k", -1), 0);
    EXPECT_EQ(ini.ReadInteger(u"S", u"last", -1), 7);

    ini.WriteString(u"S", u"k", u"v");
    EXPECT_EQ(Read(), "[S]\nk=v\r\r\nlast=7\r");
    ini.WriteString(u"S", u"added", u"1");
    EXPECT_EQ(Read(), "[S]\nk=v\r\r\nlast=7\r\nadded=1\n");
}

TEST_F(IniFileTest, EraseKeyAndSection)
{
    Write("[a]\nx=1\ny=2\n[b]\nz=3\n[c]\nw=4\n");
    TIniFile ini = Ini();
    ini.EraseKey(u"A", u"X");
    EXPECT_EQ(Read(), "[a]\ny=2\n[b]\nz=3\n[c]\nw=4\n");
    ini.EraseSection(u"b");
    EXPECT_EQ(Read(), "[a]\ny=2\n[c]\nw=4\n");
    ini.EraseSection(u"c");
    EXPECT_EQ(Read(), "[a]\ny=2\n");
    ini.EraseKey(u"a", u"missing");
    ini.EraseSection(u"missing");
    EXPECT_EQ(Read(), "[a]\ny=2\n");
}

TEST_F(IniFileTest, RefusedWritesThrowWithTheFileNameAndLeaveTheFile)
{
    Write("[s]\nk=v\n");
    TIniFile ini = Ini();
    const auto expectRefused = [&](auto AWrite) {
        try {
            AWrite();
            ADD_FAILURE() << "no exception";
        } catch (const EIniFileError& e) {
            EXPECT_NE(std::string(e.what()).find(Path().string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(Read(), "[s]\nk=v\n");
    };
    // A line break would let a value add keys or sections of its own.
    expectRefused([&] { ini.WriteString(u"s", u"k", u"v\r\n[x]\r\nevil=1"); });
    expectRefused([&] { ini.WriteString(u"s", u"k", u"v\nevil=1"); });
    expectRefused([&] { ini.WriteString(u"s]\n[t", u"k", u"v"); });
    expectRefused([&] { ini.WriteString(u"s", u"a=b", u"v"); });
    expectRefused([&] { ini.WriteString(u"s", u"", u"v"); });

    // A folder where the file would go: refused even for root.
    const fs::path blocked = FFolder.Root() / "blocked.ini";
    fs::create_directories(blocked / "inner");
    TIniFile onFolder(Utf8ToUtf16(blocked.string()));
    try {
        onFolder.WriteString(u"s", u"k", u"v");
        ADD_FAILURE() << "no exception";
    } catch (const EIniFileError& e) {
        EXPECT_NE(std::string(e.what()).find(blocked.string()), std::string::npos) << e.what();
    }
    EXPECT_THROW(onFolder.ReadString(u"s", u"k", u"d"), EIniFileError);

    // The folder is never created by a write.
    TIniFile inMissingFolder(Utf8ToUtf16((FFolder.Root() / "nofolder" / "x.ini").string()));
    EXPECT_THROW(inMissingFolder.WriteBool(u"s", u"k", true), EIniFileError);
    EXPECT_FALSE(fs::exists(FFolder.Root() / "nofolder"));
}

// A first start completes the file: a key that is absent is written with its default, one that
// is present (also with an empty value) is only read.
TEST_F(IniFileTest, ReadOrAddWritesOnlyAbsentKeys)
{
    Write("[s]\nempty=\nnum=7\nflag=0\n");
    TIniFile ini = Ini();
    EXPECT_EQ(ini.ReadOrAddString(u"s", u"empty", u"d"), u"");
    EXPECT_EQ(ini.ReadOrAddInteger(u"s", u"num", 3), 7);
    EXPECT_FALSE(ini.ReadOrAddBool(u"s", u"flag", true));
    EXPECT_EQ(Read(), "[s]\nempty=\nnum=7\nflag=0\n");

    EXPECT_EQ(ini.ReadOrAddString(u"s", u"name", u"d"), u"d");
    EXPECT_EQ(ini.ReadOrAddInteger(u"S", u"count", 3), 3);
    EXPECT_TRUE(ini.ReadOrAddBool(u"t", u"on", true));
    EXPECT_EQ(Read(), "[s]\nempty=\nnum=7\nflag=0\nname=d\ncount=3\n[t]\non=1\n");
    // What was added is read back, not the default of the next call.
    EXPECT_EQ(Ini().ReadOrAddInteger(u"s", u"count", 9), 3);
}

// A file that cannot be written (an administrator's read-only file): the caller either learns
// which keys are missing and goes on with their defaults, or gets the write's error.
TEST_F(IniFileTest, ReadOrAddReportsOrThrowsARefusedWrite)
{
    TIniFile ini(Utf8ToUtf16((FFolder.Root() / "nofolder" / "x.ini").string()));
    std::vector<std::u16string> unwritten;
    EXPECT_EQ(ini.ReadOrAddString(u"s", u"a", u"d", &unwritten), u"d");
    EXPECT_EQ(ini.ReadOrAddInteger(u"s", u"b", 5, &unwritten), 5);
    EXPECT_TRUE(ini.ReadOrAddBool(u"s", u"c", true, &unwritten));
    EXPECT_EQ(unwritten, (std::vector<std::u16string>{u"a", u"b", u"c"}));
    EXPECT_THROW(ini.ReadOrAddInteger(u"s", u"b", 5), EIniFileError);
    EXPECT_FALSE(fs::exists(FFolder.Root() / "nofolder"));
}

// Several values in one save leave the file as the writes one by one would, byte for byte: keys
// replaced in place, added after the last line of their section that holds anything (after those
// added before them), new sections at the end, line ends and unterminated lines as the file has
// them; and the file is replaced once.
TEST_F(IniFileTest, WriteStringsEndsAsTheWritesOneByOneInOneSave)
{
    using TValues = std::vector<TIniValue>;
    struct Case
    {
        const char* name;
        std::string before;
        TValues values;
    };
    const Case cases[] = {
        {"a first start: every key into an empty file",
         "",
         {{u"connection", u"server address", u"127.0.0.1"},
          {u"general", u"allow user to store tag details", u"0"},
          {u"general", u"details popup timeout (ms)", u"3000"},
          {u"general", u"language", u""},
          {u"connection", u"pre-shared key", u""},
          {u"connection", u"greeting", u"4B56585052563031"}}},
        {"missing keys of a file with line feeds and carriage returns",
         "[connection]\r\nserver address=10.0.0.1\r\n[general]\r\nlanguage=en\r\n\r\n"
         "[site]\r\nroom=4\r\n",
         {{u"general", u"allow user to store tag details", u"0"},
          {u"general", u"details popup timeout (ms)", u"3000"},
          {u"connection", u"greeting", u"00"}}},
        {"an unterminated last line: replaced, added after, and a new section",
         "; head\n[a]\nx=1\n\n[b]\ny=2",
         {{u"new", u"k", u"v"}, {u"b", u"z", u"3"}, {u"b", u"y", u"22"}, {u"a", u"w", u"0"}}},
        {"an empty value at the end of an unterminated line, then a key after it",
         "[a]\nx=",
         {{u"a", u"x", u"1"}, {u"A", u"y", u"2"}}},
        {"the same key twice, names in other cases, a new section named twice",
         "[General]\nName=old\n",
         {{u"general", u"NAME", u"first"},
          {u"GENERAL", u"added", u"a"},
          {u"general", u"Added", u"b"},
          {u"Fresh", u"k", u"1"},
          {u"fresh", u"K", u"2"},
          {u"General", u"name", u"second"}}},
        {"a key only in a later section of the same name goes into the first",
         "[s]\na=1\n[t]\nb=2\n[S]\nc=3\n",
         {{u"s", u"c", u"new"}, {u"s", u"a", u"10"}, {u"t", u"b", u""}}},
        {"a byte-order mark and nothing else", "\xEF\xBB\xBF", {{u"s", u"k", u"v"}}},
        {"blank lines and comments at the end of a section stay after the added keys",
         "[s]\nk=1\n\n; note\n\n[t]\n",
         {{u"s", u"m", u"2"}, {u"t", u"n", u"3"}, {u"s", u"o", u"4"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.before);
        {
            TIniFile ini = Ini();
            for (const TIniValue& value : c.values)
                ini.WriteString(value.Section, value.Key, value.Value);
        }
        const std::string oneByOne = Read();

        Write(c.before);
        TSaveCounter saves(Path());
        Ini().WriteStrings(c.values);
        EXPECT_EQ(Read(), oneByOne);
        if (saves.Available()) {
            EXPECT_EQ(saves.Count(), 1);
        }
    }

    // Every value is checked before anything is written.
    Write("[s]\nk=1\n");
    EXPECT_THROW(Ini().WriteStrings({{u"s", u"k", u"2"}, {u"s", u"bad", u"line\nbreak"}}),
                 EIniFileError);
    EXPECT_EQ(Read(), "[s]\nk=1\n");
    // Nothing to write: not even a missing file is made.
    fs::remove(Path());
    Ini().WriteStrings({});
    EXPECT_FALSE(fs::exists(Path()));
}

#ifndef _WIN32
// File modes, FIFOs, device links and the umask are POSIX matters; Windows has access lists,
// which its own tests check.
TEST_F(IniFileTest, ReplacementKeepsModeAndLeavesNoTemporaryFile)
{
    Write("[s]\nk=v\n");
    fs::permissions(Path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    Ini().WriteString(u"s", u"k", u"w");
    EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(FFolder.Root()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
}

namespace {

unsigned ModeOf(const fs::path& APath)
{
    struct stat info
    {
    };
    EXPECT_EQ(lstat(APath.c_str(), &info), 0) << APath;
    return info.st_mode & 07777;
}

// Runs AWork on its own thread. Should it block on a FIFO after all, a writer is opened on the
// FIFO, which releases it, and the test fails instead of hanging.
template <typename TWork>
void ExpectReturnsWithoutWaitingOn(const fs::path& AFifo, TWork AWork, const char* AWhat)
{
    auto done = std::async(std::launch::async, AWork);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        done.get();
        return;
    }
    ADD_FAILURE() << AWhat << ": blocked on the FIFO";
    const int writer = open(AFifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        close(writer);
    done.wait();
}

class IniFileModeTest : public IniFileTest
{
protected:
    // The modes of what the INI layer makes must not depend on the umask.
    void SetUp() override { FOldMask = umask(0); }
    void TearDown() override { umask(FOldMask); }
    mode_t FOldMask = 0;
};

} // namespace

TEST_F(IniFileTest, SomethingOtherThanAFileIsNeitherReadNorWrittenNorReplaced)
{
    struct Case
    {
        const char* what;
        fs::path path;
    };
    const fs::path fifo = FFolder.Root() / "fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path device = FFolder.Root() / "device.ini";
    fs::create_symlink("/dev/null", device);
    const fs::path folder = FFolder.Root() / "folder.ini";
    fs::create_directory(folder);
    const Case cases[] = {{"FIFO", fifo}, {"link to a device", device}, {"folder", folder}};

    for (const Case& c : cases) {
        TIniFile ini(Utf8ToUtf16(c.path.string()));
        const auto expectNamed = [&](auto AOperation, const char* AOperationName) {
            ExpectReturnsWithoutWaitingOn(
                c.path,
                [&] {
                    try {
                        AOperation();
                        ADD_FAILURE() << c.what << ", " << AOperationName << ": no exception";
                    } catch (const EIniFileError& e) {
                        EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos)
                            << e.what();
                        EXPECT_NE(std::string(e.what()).find("not a regular file"),
                                  std::string::npos)
                            << e.what();
                    }
                },
                c.what);
        };
        expectNamed([&] { ini.ReadString(u"s", u"k", u"d"); }, "ReadString");
        expectNamed([&] { ini.ValueExists(u"s", u"k"); }, "ValueExists");
        expectNamed([&] { ini.ReadSections(); }, "ReadSections");
        expectNamed([&] { ini.WriteString(u"s", u"k", u"v"); }, "WriteString");
        expectNamed([&] { ini.EraseKey(u"s", u"k"); }, "EraseKey");
    }
    // Each is still what it was: nothing was put in its place.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(device)));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(IniFileModeTest, NewFilesAndFoldersGetTheirModeWhateverTheUmask)
{
    struct Case
    {
        const char* name;
        TFileAccess access;
        unsigned fileMode, folderMode;
    };
    const Case cases[] = {{"owner-only", faOwnerOnly, 0600, 0700},
                          {"everyone-reads", faEveryoneReads, 0644, 0755}};
    for (const Case& c : cases) {
        const fs::path top = FFolder.Root() / c.name;
        const fs::path folder = top / "a" / "b";
        ASSERT_TRUE(ForceDirectories(Utf8ToUtf16(folder.string()) + u"/", c.access)) << c.name;
        for (const fs::path& made : {top, top / "a", folder})
            EXPECT_EQ(ModeOf(made), c.folderMode) << made;

        const fs::path file = folder / "new.ini";
        TIniFile(Utf8ToUtf16(file.string()), c.access).WriteString(u"s", u"k", u"v");
        EXPECT_EQ(ModeOf(file), c.fileMode) << c.name;
    }
    // A folder that exists is left as it is; a plain file in the way is no folder.
    fs::permissions(FFolder.Root() / "owner-only", fs::perms::owner_all | fs::perms::group_exec);
    EXPECT_TRUE(
        ForceDirectories(Utf8ToUtf16((FFolder.Root() / "owner-only").string()), faEveryoneReads));
    EXPECT_EQ(ModeOf(FFolder.Root() / "owner-only"), 0710u);
    WriteFileBytes(FFolder.Root() / "plain", "x");
    EXPECT_FALSE(
        ForceDirectories(Utf8ToUtf16((FFolder.Root() / "plain" / "sub").string()), faOwnerOnly));

    // The default is a machine file that every user's client reads.
    Ini().WriteString(u"s", u"k", u"v");
    EXPECT_EQ(ModeOf(Path()), 0644u);
}

TEST_F(IniFileModeTest, AnOwnerOnlyFileLosesWiderBitsAtItsNextSave)
{
    struct Case
    {
        TFileAccess access;
        unsigned before, after;
    };
    const Case cases[] = {{faOwnerOnly, 0644, 0600},
                          {faOwnerOnly, 0400, 0400},
                          {faEveryoneReads, 0640, 0640},
                          {faEveryoneReads, 0600, 0600}};
    for (const Case& c : cases) {
        Write("[s]\nk=v\n");
        ASSERT_EQ(chmod(Path().c_str(), c.before), 0);
        TIniFile(Utf8ToUtf16(Path().string()), c.access).WriteString(u"s", u"k", u"w");
        EXPECT_EQ(ModeOf(Path()), c.after) << std::oct << c.before;
        fs::remove(Path());
    }
}
#endif

#ifndef _WIN32
TEST_F(IniFileTest, ASaveRemovesOnlyItsOwnStaleTemporaryFiles)
{
    Write("[s]\nk=v\n");
    const fs::path outside = FFolder.Root() / "outside";
    fs::create_directory(outside);
    WriteFileBytes(outside / "target", "keep me");

    struct Case
    {
        const char* name;
        bool stale;
        bool removed;
    };
    const Case cases[] = {
        {".test.ini.4242.0.tmp", true, true},    // left by a save killed midway
        {".test.ini.1.17.tmp", true, true},      // another process's, long gone
        {".test.ini.4242.1.tmp", false, false},  // a save under way right now
        {".other.ini.4242.0.tmp", true, false},  // another file's
        {".test.ini.tmp", true, false},          // not our pattern
        {".test.ini.4242.x.tmp", true, false},   // not our pattern
        {".test.ini.4242.0.1.tmp", true, false}, // not our pattern
        {"test.ini.4242.0.tmp", true, false},    // not our pattern
    };
    const auto past =
        std::chrono::system_clock::now() - StaleTemporaryFileAge - std::chrono::minutes(1);
    const timespec stamp{std::chrono::system_clock::to_time_t(past), 0};
    const timespec times[2] = {stamp, stamp};
    for (const Case& c : cases) {
        WriteFileBytes(FFolder.Root() / c.name, "half a save");
        if (c.stale) {
            ASSERT_EQ(utimensat(AT_FDCWD, (FFolder.Root() / c.name).c_str(), times, 0), 0);
        }
    }
    // A link of our pattern is neither followed nor removed.
    const fs::path link = FFolder.Root() / ".test.ini.4242.2.tmp";
    fs::create_symlink(outside / "target", link);
    ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    // Another user's file of our pattern is not ours to remove.
    const fs::path foreign = FFolder.Root() / ".test.ini.4242.3.tmp";
    const bool root = geteuid() == 0;
    if (root) {
        WriteFileBytes(foreign, "someone else's");
        ASSERT_EQ(chown(foreign.c_str(), 1, 1), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, foreign.c_str(), times, 0), 0);
    }

    Ini().WriteString(u"s", u"k", u"w");

    EXPECT_EQ(Read(), "[s]\nk=w\n");
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(FFolder.Root() / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(ReadFileBytes(outside / "target"), "keep me");
    if (root) {
        EXPECT_TRUE(fs::exists(foreign));
    }
}
#endif

#include "platform/IniFile.h"

#include "TempDataFolder.h"
#include "platform/TextConv.h"

#include <filesystem>
#include <gtest/gtest.h>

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
    EXPECT_EQ(onFolder.ReadString(u"s", u"k", u"d"), u"d");

    // The folder is never created by a write.
    TIniFile inMissingFolder(Utf8ToUtf16((FFolder.Root() / "nofolder" / "x.ini").string()));
    EXPECT_THROW(inMissingFolder.WriteBool(u"s", u"k", true), EIniFileError);
    EXPECT_FALSE(fs::exists(FFolder.Root() / "nofolder"));
}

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

/*
 * Tests small file and text helpers: right-padding and surrounding text, the version stamp that
 * GetFileVersion finds by scanning a file for a magic followed by four numeric parts, the
 * executable path taken from a link's text, file sizes, and the stamp of a read that shows whether
 * a file has changed since it was read. Files are written into a temporary folder, and paths are
 * converted to UTF-16 before each call.
 */
#include "platform/FileUtils.h"

#include "TempDataFolder.h"
#include "platform/TextConv.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace fs = std::filesystem;

namespace {

// Converts the path's narrow string to UTF-16, the form the functions under test take.
std::u16string U16(const fs::path& APath)
{
    return Utf8ToUtf16(APath.string());
}

} // namespace

TEST(FileUtilsTest, PadRightAndSurroundString)
{
    struct Case
    {
        std::u16string text;
        std::uint8_t length;
        std::u16string expected;
    };
    // PadRight either pads with spaces or cuts the text to exactly the given length; a length of 0
    // gives an empty string.
    const Case cases[] = {
        {u"abc", 5, u"abc  "}, {u"abcdef", 4, u"abcd"}, {u"abc", 0, u""},
        {u"", 3, u"   "},      {u"abc", 3, u"abc"},     {u"2.1.0.17", 12, u"2.1.0.17    "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PadRight(c.text, c.length), c.expected) << Utf16ToUtf8(c.text);
    // The length is a uint8_t, so 255 is the longest result possible.
    EXPECT_EQ(PadRight(u"x", 255).size(), 255u);
    EXPECT_EQ(SurroundString(u"text", u"\""), u"\"text\"");
    // The marker is put on both sides, so empty text gives the marker twice.
    EXPECT_EQ(SurroundString(u"", u"--"), u"----");
}

TEST(FileUtilsTest, VersionStampOfTheRunningExecutable)
{
    const std::u16string version = GetApplicationVersion();
    // The version must be four dot-separated numbers.
    EXPECT_TRUE(std::regex_match(Utf16ToUtf8(version), std::regex(R"(\d+\.\d+\.\d+\.\d+)")))
        << Utf16ToUtf8(version);
    // The stamp in the file is found, and it is the one in memory: the magic stands only once.
    EXPECT_EQ(GetFileVersion(GetApplicationFileName()), version);
    // The name carries neither folder nor extension.
    EXPECT_EQ(GetApplicationName(), u"platform_tests");
#ifdef _WIN32
    EXPECT_TRUE(GetApplicationFileName().ends_with(u"\\platform_tests.exe"));
#else
    EXPECT_TRUE(GetApplicationFileName().ends_with(u"/platform_tests"));
#endif
}

TEST(FileUtilsTest, ExecutableReplacedWhileRunningKeepsItsName)
{
    struct TCase
    {
        std::string Link;
        std::u16string Path;
    };
    // " (deleted)" is stripped only at the very end of the link text; in the middle it stays, and
    // UTF-8 bytes become UTF-16.
    const TCase cases[] = {
        {"/usr/bin/KarvexMiniClient", u"/usr/bin/KarvexMiniClient"},
        {"/usr/bin/KarvexMiniClient (deleted)", u"/usr/bin/KarvexMiniClient"},
        {"/opt/a (deleted) b", u"/opt/a (deleted) b"},
        {"/opt/\xC3\xA9t\xC3\xA9 (deleted)", u"/opt/\u00E9t\u00E9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExecutablePathFromLink(c.Link), c.Path) << c.Link;
}

TEST(FileUtilsTest, VersionStampInOtherFiles)
{
    TTempDataFolder folder;
    struct Case
    {
        std::string name;
        std::string bytes;
        std::u16string expected;
    };
    // With 65533 filler bytes the stamp's first 3 bytes end the first 64 KiB block, and with 65525
    // its first 11 bytes do; "cut off" keeps only the stamp's first 13 bytes, and "magic only in
    // part" replaces its byte at index 7.
    const std::string stamp = MakeVersionStamp(2, 1, 0, 17);
    const Case cases[] = {
        {"plain", std::string(100, 'x') + stamp + "tail", u"2.1.0.17"},
        {"at start", MakeVersionStamp(65535, 0, 256, 1), u"65535.0.256.1"},
        // Across the reader's 64 KiB blocks, the magic and the parts split in every way.
        {"magic split", std::string(65536 - 3, 'x') + stamp, u"2.1.0.17"},
        {"parts split", std::string(65536 - 11, 'x') + stamp, u"2.1.0.17"},
        {"first wins", stamp + MakeVersionStamp(9, 9, 9, 9), u"2.1.0.17"},
        {"cut off", std::string(10, 'x') + stamp.substr(0, 13), u"No Version"},
        {"magic only in part", stamp.substr(0, 7) + "y" + stamp.substr(8), u"No Version"},
        {"empty", "", u"No Version"},
        {"none", std::string(200000, '\0'), u"No Version"},
    };
    for (const Case& c : cases) {
        const fs::path file = folder.Root() / c.name;
        WriteFileBytes(file, c.bytes);
        EXPECT_EQ(GetFileVersion(U16(file)), c.expected) << c.name;
    }
    // A missing file and a folder both give "No Version" instead of failing.
    EXPECT_EQ(GetFileVersion(U16(folder.Root() / "missing")), u"No Version");
    EXPECT_EQ(GetFileVersion(U16(folder.Root())), u"No Version");
}

TEST(FileUtilsTest, FileSizes)
{
    TTempDataFolder folder;
    WriteFileBytes(folder.Root() / "five", "12345");
    WriteFileBytes(folder.Root() / "empty", "");
    EXPECT_EQ(GetFileSizeOf(U16(folder.Root() / "five")), 5);
    EXPECT_EQ(GetFileSizeOf(U16(folder.Root() / "empty")), 0);
    // A missing file and a folder both report size 0, like an empty file.
    EXPECT_EQ(GetFileSizeOf(U16(folder.Root() / "missing")), 0);
    EXPECT_EQ(GetFileSizeOf(U16(folder.Root())), 0);
}

// The stamp of a read tells whether the file is still the one read: the same file untouched
// keeps it; another file in its place, a change of size, or no file at all do not.
TEST(FileUtilsTest, TheStampOfAReadChangesWithTheFile)
{
    TTempDataFolder folder;
    const fs::path path = folder.Root() / "stamped.ini";
    const std::u16string name = Utf8ToUtf16(path.string());
    WriteFileBytes(path, "[s]\nk=v\n");
    TFileStamp read;
    // The read fills the stamp; asking for the stamp of the untouched file gives the same one.
    EXPECT_EQ(ReadFileToString(name, &read), "[s]\nk=v\n");
    ASSERT_TRUE(read.Exists);
    EXPECT_EQ(read.Size, 8);
    EXPECT_EQ(GetFileStamp(name), read);

    struct Case
    {
        const char* what;
        void (*change)(const fs::path&);
    };
    // The replacement has the same size, so the stamp must differ by something besides size and
    // existence.
    const Case cases[] = {
        {"appended to", [](const fs::path& APath) { WriteFileBytes(APath, "[s]\nk=v\nx=1\n"); }},
        {"replaced by another file of the same size",
         [](const fs::path& APath) {
             WriteFileBytes(APath.string() + ".new", "[s]\nk=w\n");
             fs::rename(APath.string() + ".new", APath);
         }},
        {"removed", [](const fs::path& APath) { fs::remove(APath); }},
    };
    for (const Case& c : cases) {
        // Each case starts by rewriting the original content and reading it again, which refreshes
        // the stamp.
        WriteFileBytes(path, "[s]\nk=v\n");
        ReadFileToString(name, &read);
        c.change(path);
        EXPECT_NE(GetFileStamp(name), read) << c.what;
    }
    // "removed" runs last, so the file is now gone; reading a missing file does not fail and marks
    // the stamp as not existing.
    EXPECT_FALSE(GetFileStamp(name).Exists);
    ReadFileToString(name, &read);
    EXPECT_FALSE(read.Exists);
}

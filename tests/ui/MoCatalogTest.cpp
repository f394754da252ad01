/*
 * Tests the binary catalog reader TMoCatalog against catalogs that BuildMo assembles byte by byte
 * in memory, and against two files compiled by msgfmt. BuildMo writes a 28-byte header, a table of
 * originals, a table of translations, optional hash slots and then the strings, all through
 * PutWord in either byte order. The tests check lookups, Header(), the byte order found, plural
 * keys and empty translations. They also check that every truncated or inconsistent layout makes
 * the constructor throw EMoCatalogError.
 */
#include "ui/MoCatalog.h"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <utility>
#include <vector>

namespace {

using TEntries = std::vector<std::pair<std::string, std::string>>;

// Writes AValue as four bytes at AAt, most significant byte first when ABigEndian: 0x01020304
// becomes 01 02 03 04, or 04 03 02 01 little endian. Nothing checks bounds, so AAt + 4 must not
// pass the size of AData.
void PutWord(std::string& AData, std::size_t AAt, std::uint32_t AValue, bool ABigEndian)
{
    for (int i = 0; i < 4; ++i) {
        const int shift = ABigEndian ? 24 - 8 * i : 8 * i;
        AData[AAt + i] = char((AValue >> shift) & 0xff);
    }
}

// A catalog laid out as msgfmt lays it out: header, originals table, translations table, an
// optional hash table, then the strings, each followed by a NUL.
std::string BuildMo(const TEntries& AEntries, bool ABigEndian, std::uint32_t AHashSize = 0)
{
    // For n entries the originals table is at 28, translations at 28 + 8n and hash slots at 28 +
    // 16n. With 5 entries and 7 slots that is 28, 68 and 108, and the strings start at 136.
    const auto count = std::uint32_t(AEntries.size());
    const std::uint32_t originals = 28;
    const std::uint32_t translations = originals + 8 * count;
    const std::uint32_t hash = translations + 8 * count;
    // Sized up to the end of the hash slots; those slots and the revision word at offset 4 stay
    // zero, and the strings are appended after them.
    std::string data(hash + 4 * AHashSize, '\0');
    PutWord(data, 0, TMoCatalog::Magic, ABigEndian);
    PutWord(data, 8, count, ABigEndian);
    PutWord(data, 12, originals, ABigEndian);
    PutWord(data, 16, translations, ABigEndian);
    PutWord(data, 20, AHashSize, ABigEndian);
    PutWord(data, 24, hash, ABigEndian);
    // A table entry is a length followed by an offset; the offset is the current end of data, so
    // strings follow in the order they are added. The NUL appended after each string is not
    // counted in its length.
    auto addString = [&](std::uint32_t ATable, std::uint32_t AIndex, const std::string& AText) {
        PutWord(data, ATable + 8 * AIndex, std::uint32_t(AText.size()), ABigEndian);
        PutWord(data, ATable + 8 * AIndex + 4, std::uint32_t(data.size()), ABigEndian);
        data += AText;
        data += '\0';
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        addString(originals, i, AEntries[i].first);
        addString(translations, i, AEntries[i].second);
    }
    return data;
}

// Sorted by original, with the empty original first; its translation is what Header() returns. The
// translation of Close is split into two literals so the hex escape does not also swallow the
// letters after it.
const TEntries SampleEntries = {
    {"", "Content-Type: text/plain; charset=UTF-8\n"},
    {"Close", "Schlie\xc3\x9f"
              "en"},
    {"keep user details", "Benutzerdetails bewahren"},
    {"page", "Seite"},
    {"pages", "Seiten"},
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which the
// catalog rejects.
std::string ReadFile(const std::string& AName)
{
    std::ifstream in(AName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

class TMoCatalogByteOrderTest : public testing::TestWithParam<bool>
{
};

TEST_P(TMoCatalogByteOrderTest, FindsEveryEntryAndNothingElse)
{
    // Built with seven hash slots, so every lookup runs with a hash table present in the layout.
    const TMoCatalog catalog(BuildMo(SampleEntries, GetParam(), 7));
    EXPECT_EQ(catalog.BigEndian(), GetParam());
    EXPECT_EQ(catalog.Count(), SampleEntries.size());
    for (const auto& [original, translation] : SampleEntries)
        EXPECT_EQ(catalog.Lookup(original), translation) << original;
    EXPECT_EQ(catalog.Header(), "Content-Type: text/plain; charset=UTF-8\n");
    // A prefix, an extension, another case and a trailing space of real keys: only whole, exact
    // keys may match.
    for (const char* missing : {"Clos", "Closed", "close", "pag", "zzz", "Close "})
        EXPECT_FALSE(catalog.Lookup(missing)) << missing;
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, TMoCatalogByteOrderTest, testing::Values(false, true),
                         [](const auto& AInfo) {
                             return AInfo.param ? std::string("Big") : std::string("Little");
                         });

TEST(TMoCatalogTest, DoesNotRelyOnTheFileBeingSorted)
{
    // Originals stay in the order given, unsorted.
    const TMoCatalog catalog(BuildMo({{"zebra", "Z"}, {"apple", "A"}, {"mango", "M"}}, false));
    EXPECT_EQ(catalog.Lookup("apple"), "A");
    EXPECT_EQ(catalog.Lookup("mango"), "M");
    EXPECT_EQ(catalog.Lookup("zebra"), "Z");
}

TEST(TMoCatalogTest, PluralEntryIsFoundBySingularAndGivesFirstForm)
{
    // The plural original is the singular, a NUL and the plural (10 bytes); the translation holds
    // both forms (12 bytes). Only the singular finds it, and the answer stops at the first NUL.
    const TMoCatalog catalog(BuildMo(
        {{std::string("page\0pages", 10), std::string("Seite\0Seiten", 12)}, {"pag", "X"}}, false));
    EXPECT_EQ(catalog.Lookup("page"), "Seite");
    EXPECT_FALSE(catalog.Lookup("pages"));
    EXPECT_EQ(catalog.Lookup("pag"), "X");
}

TEST(TMoCatalogTest, EmptyTranslationCountsAsMissing)
{
    // Without an empty original there is no header entry, so Header() is empty.
    const TMoCatalog catalog(BuildMo({{"Close", ""}}, false));
    EXPECT_FALSE(catalog.Lookup("Close"));
    EXPECT_EQ(catalog.Header(), "");
}

TEST(TMoCatalogTest, ReadsCatalogsCompiledByMsgfmtInBothByteOrders)
{
    for (const char* name : {"/de-little.mo", "/de-big.mo"}) {
        const TMoCatalog catalog(ReadFile(std::string(KARVEX_TEST_CATALOG_DIR) + name));
        EXPECT_EQ(catalog.BigEndian(), std::string(name) == "/de-big.mo");
        EXPECT_EQ(catalog.Lookup("Close"), "Schlie\xc3\x9f"
                                           "en");
        EXPECT_EQ(catalog.Lookup("pages"), "Seiten");
        EXPECT_EQ(catalog.Lookup("documentname"), "Dokumentname");
        EXPECT_NE(catalog.Header().find("charset=UTF-8"), std::string_view::npos);
    }
}

struct TBrokenCatalog
{
    const char* Name;
    std::size_t At;        // where the word is patched
    std::uint32_t Value;   // the value written there
    std::size_t CutTo = 0; // when not 0, the data is cut to this many bytes instead
};

TEST(TMoCatalogTest, RejectsTruncatedOrLyingCatalogs)
{
    // Sample layout: 5 entries, originals at 28, translations at 68, hash table at 108 with 7
    // slots, strings from 136 on.
    const std::string good = BuildMo(SampleEntries, false, 7);
    // For the sample this is 262: 126 bytes of strings and NULs from offset 136.
    const std::uint32_t size = std::uint32_t(good.size());
    // Worked numbers: a count of (262 - 68) / 8 + 1 = 25 needs translations up to 68 + 200 = 268.
    // A hash size of 0x40000001 times 4 wraps to 4 in 32 bits. 28 + 8 + 4 is the offset of the
    // second original, and 68 + 8 is the length of the second translation.
    const TBrokenCatalog cases[] = {
        {"bad magic", 0, 0x12345678},
        {"unknown major revision", 4, 0x00020000},
        {"count far too large", 8, 0xffffffff},
        {"count just too large", 8, (size - 68) / 8 + 1},
        {"originals table past the end", 12, size - 8},
        {"translations table offset wraps", 16, 0xfffffff8},
        {"hash table past the end", 24, size - 4},
        {"hash table size wraps", 20, 0x40000001},
        {"original offset past the end", 28 + 8 + 4, size + 10},
        {"original offset wraps", 28 + 8 + 4, 0xffffffff},
        {"original length reaches the end", 28 + 8, size},
        {"original length past the end", 28 + 8, 0xfffffff0},
        {"original without its NUL", 28 + 8, 3},
        {"translation offset at the very end", 68 + 4, size},
        {"translation length wraps with its offset", 68 + 8, 0xffffffff},
        {"only part of the header", 0, 0, 27},
        {"tables cut off", 0, 0, 60},
        {"last string cut off", 0, 0, std::size_t(size) - 1},
    };
    for (const TBrokenCatalog& broken : cases) {
        for (bool bigEndian : {false, true}) {
            // Rebuilt in each round so that each case damages a good catalog, written in the byte
            // order under test.
            std::string data = BuildMo(SampleEntries, bigEndian, 7);
            if (broken.CutTo != 0)
                data.resize(broken.CutTo);
            else
                PutWord(data, broken.At, broken.Value, bigEndian);
            EXPECT_THROW(TMoCatalog{data}, EMoCatalogError)
                << broken.Name << (bigEndian ? " (big endian)" : " (little endian)");
        }
    }
    EXPECT_THROW(TMoCatalog{std::string()}, EMoCatalogError);
    EXPECT_NO_THROW(TMoCatalog{good});
}

TEST(TMoCatalogTest, AcceptsMinorRevisionsAndAnEmptyCatalog)
{
    std::string data = BuildMo(SampleEntries, false);
    // Both halves of the revision word set to 1 are accepted, while 0x00020000 above is rejected.
    PutWord(data, 4, 0x00010001, false);
    EXPECT_EQ(TMoCatalog(data).Lookup("page"), "Seite");
    // Count 0 gives a 28-byte catalog whose three tables all sit at offset 28; with no header
    // entry, even the empty key finds nothing.
    const TMoCatalog empty(BuildMo({}, true));
    EXPECT_EQ(empty.Count(), 0u);
    EXPECT_FALSE(empty.Lookup(""));
}

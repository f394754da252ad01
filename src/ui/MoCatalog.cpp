/*
 * Parses a message catalog held in memory once, at construction, then answers look-ups from a
 * sorted index. The constructor detects the byte order from the first word and checks every table
 * and string span against the data's size. It collects each entry's original and translation as
 * offset and length pairs into FEntries, sorted by the original's bytes. Lookup binary-searches
 * that index and cuts the translation at its first NUL, and Header is the look-up of the empty
 * message id.
 */
#include "MoCatalog.h"

#include <algorithm>

namespace {

// Seven 32-bit words: magic, revision, count, two table offsets, hash size and hash offset, the
// last one read at offset 24.
constexpr std::uint64_t HeaderSize = 28;

// Reverses the four bytes, so 0x11223344 becomes 0x44332211.
std::uint32_t Swap(std::uint32_t AValue)
{
    return (AValue >> 24) | ((AValue >> 8) & 0xff00u) | ((AValue << 8) & 0xff0000u) |
           (AValue << 24);
}

} // namespace

TMoCatalog::TMoCatalog(std::string AData) : FData(std::move(AData))
{
    if (FData.size() < HeaderSize)
        throw EMoCatalogError("message catalog too short");
    // Keeping the size within 32 bits lets each span hold 32-bit offsets. It also keeps the 32-bit
    // sum offset + length in ReadSpan from wrapping once the 64-bit check there has passed.
    if (FData.size() > UINT32_MAX)
        throw EMoCatalogError("message catalog too large");

    // FBigEndian is still false here, so the word is read little-endian. A match only after Swap
    // means the file is big-endian, and every later ReadWord swaps.
    const std::uint32_t magic = ReadWord(0);
    if (magic == Magic)
        FBigEndian = false;
    else if (Swap(magic) == Magic)
        FBigEndian = true;
    else
        throw EMoCatalogError("not a message catalog");
    // Major revisions 0 and 1 share the tables read here; anything newer is unknown.
    if ((ReadWord(4) >> 16) > 1)
        throw EMoCatalogError("unknown message catalog revision");

    // Held in 64 bits so that count * 8 plus an offset cannot wrap: even the largest 32-bit values
    // give a sum far below 2^64.
    const std::uint64_t count = ReadWord(8);
    const std::uint64_t originals = ReadWord(12);
    const std::uint64_t translations = ReadWord(16);
    const std::uint64_t hashSize = ReadWord(20);
    const std::uint64_t hashOffset = ReadWord(24);
    const std::uint64_t size = FData.size();
    if (originals + count * 8 > size || translations + count * 8 > size)
        throw EMoCatalogError("message catalog table outside the file");
    if (hashSize != 0 && hashOffset + hashSize * 4 > size)
        throw EMoCatalogError("message catalog hash table outside the file");

    FEntries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        TEntry entry{ReadSpan(originals, i), ReadSpan(translations, i)};
        // An entry with plural forms holds "singular NUL plural"; it is found by its singular.
        const std::size_t singular = View(entry.Original).find('\0');
        if (singular != std::string_view::npos)
            entry.Original.Length = std::uint32_t(singular);
        FEntries.push_back(entry);
    }
    // Stable, so among equal originals the one that comes first in the file stays first and is the
    // one lower_bound finds.
    std::stable_sort(FEntries.begin(), FEntries.end(), [this](const TEntry& A, const TEntry& B) {
        return View(A.Original) < View(B.Original);
    });
}

std::uint32_t TMoCatalog::ReadWord(std::uint64_t AOffset) const
{
    // Callers have checked AOffset + 4 against the size.
    const auto* p = reinterpret_cast<const unsigned char*>(FData.data()) + AOffset;
    // Bytes 01 02 03 04 give 0x04030201; in a big-endian catalog the swap turns this into
    // 0x01020304.
    const std::uint32_t little = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) |
                                 (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
    return FBigEndian ? Swap(little) : little;
}

TMoCatalog::TSpan TMoCatalog::ReadSpan(std::uint64_t ATableOffset, std::uint32_t AIndex) const
{
    // Each table row is two words, length then offset, so entry i starts 8 * i bytes into the
    // table.
    const std::uint64_t at = ATableOffset + std::uint64_t(AIndex) * 8;
    const std::uint32_t length = ReadWord(at);
    const std::uint32_t offset = ReadWord(at + 4);
    // Every string is followed by a NUL that the length does not count.
    if (std::uint64_t(offset) + length >= FData.size() || FData[offset + length] != '\0')
        throw EMoCatalogError("message catalog string outside the file");
    return {offset, length};
}

std::optional<std::string_view> TMoCatalog::Lookup(std::string_view AMsgId) const
{
    // Uses the same byte-wise ordering as the sort in the constructor, which lower_bound requires.
    const auto found = std::lower_bound(FEntries.begin(), FEntries.end(), AMsgId,
                                        [this](const TEntry& AEntry, std::string_view AKey) {
                                            return View(AEntry.Original) < AKey;
                                        });
    if (found == FEntries.end() || View(found->Original) != AMsgId)
        return std::nullopt;
    std::string_view text = View(found->Translation);
    // A plural entry's translation holds its forms separated by NULs, and only the first is kept;
    // without a NUL the whole text stays.
    text = text.substr(0, text.find('\0'));
    if (text.empty())
        return std::nullopt;
    return text;
}

std::string_view TMoCatalog::Header() const
{
    // A catalog with no header entry and one with an empty header translation both give an empty
    // view.
    return Lookup({}).value_or(std::string_view{});
}

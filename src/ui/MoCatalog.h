#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A catalog that is not a well-formed message catalog: bad magic, unknown revision, or a table,
// string or hash table that reaches past the end of the data.
class EMoCatalogError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A GNU message catalog (MO format) held in memory. Both byte orders are read. Every offset and
// length of the file is checked against its size when the catalog is made, so a look-up never
// reads outside the data. Texts are the catalog's bytes (UTF-8 in our catalogs).
class TMoCatalog
{
public:
    static constexpr std::uint32_t Magic = 0x950412de;

    // Takes the whole file; throws EMoCatalogError when it is not a usable catalog.
    explicit TMoCatalog(std::string AData);

    // The translation of AMsgId; none when the catalog has no entry or an empty translation.
    // For an entry with plural forms only the first form is returned. The empty message id is
    // the header and is looked up like any other.
    std::optional<std::string_view> Lookup(std::string_view AMsgId) const;

    // The translation of the empty message id ("Content-Type: ..." and so on).
    std::string_view Header() const;
    // Number of entries, the header included.
    std::size_t Count() const { return FEntries.size(); }
    bool BigEndian() const { return FBigEndian; }

private:
    struct TSpan
    {
        std::uint32_t Offset = 0;
        std::uint32_t Length = 0;
    };
    struct TEntry
    {
        TSpan Original;
        TSpan Translation;
    };

    std::string_view View(TSpan ASpan) const { return {FData.data() + ASpan.Offset, ASpan.Length}; }
    std::uint32_t ReadWord(std::uint64_t AOffset) const;
    TSpan ReadSpan(std::uint64_t ATableOffset, std::uint32_t AIndex) const;

    std::string FData;
    bool FBigEndian = false;
    // Sorted by original, so look-ups need no trust in the order of the file's own table.
    std::vector<TEntry> FEntries;
};

/*
 * Puts a version stamp into every binary that links this library and reads stamps back. The
 * running program reads its own stamp from memory. GetFileVersion scans a file's bytes for the
 * magic and decodes the eight bytes after it. MakeVersionStamp builds the same layout for given
 * parts, for example so tests can write files that GetFileVersion accepts. Magic() and
 * GetApplicationVersion both read through StampBytes(), so the only place the magic is stored is
 * the stamp itself.
 */
#include "platform/FileUtils.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#if !defined(KARVEX_VERSION_MAJOR) || !defined(KARVEX_VERSION_MINOR) ||                            \
    !defined(KARVEX_VERSION_PATCH) || !defined(KARVEX_VERSION_TWEAK)
#error "the platform library needs the four KARVEX_VERSION_* parts of the project version"
#endif

namespace {

constexpr std::size_t MagicLength = 8;
// The 8 magic bytes plus four 16-bit parts of 2 bytes each, 16 bytes in all.
constexpr std::size_t StampLength = MagicLength + 8;

} // namespace

// The version stamp of every binary that links the platform library: a fixed magic followed by
// the four parts as little-endian 16-bit numbers. "used" keeps it even where nothing reads it.
extern "C" {
// Without this extern declaration, a const array at namespace scope has internal linkage in C++;
// with it, the definition below gets the C name KarvexVersionStamp.
extern const unsigned char KarvexVersionStamp[StampLength];
__attribute__((used))
const unsigned char KarvexVersionStamp[StampLength] = {0x4B,
                                                       0x76,
                                                       0x58,
                                                       0x56,
                                                       0x65,
                                                       0x72,
                                                       0x1A,
                                                       0xE7, // magic
                                                       (KARVEX_VERSION_MAJOR)&0xFF,
                                                       ((KARVEX_VERSION_MAJOR) >> 8) & 0xFF,
                                                       (KARVEX_VERSION_MINOR)&0xFF,
                                                       ((KARVEX_VERSION_MINOR) >> 8) & 0xFF,
                                                       (KARVEX_VERSION_PATCH)&0xFF,
                                                       ((KARVEX_VERSION_PATCH) >> 8) & 0xFF,
                                                       (KARVEX_VERSION_TWEAK)&0xFF,
                                                       ((KARVEX_VERSION_TWEAK) >> 8) & 0xFF};
}

namespace {

// Read through a volatile pointer, so the compiler cannot fold the magic into instructions of its
// own: the magic must stand in the binary once, inside the stamp.
const unsigned char* StampBytes()
{
    static const unsigned char* volatile stamp = KarvexVersionStamp;
    return stamp;
}

std::string Magic()
{
    std::string magic(MagicLength, '\0');
    const unsigned char* stamp = StampBytes();
    for (std::size_t i = 0; i < MagicLength; ++i)
        magic[i] = static_cast<char>(stamp[i]);
    return magic;
}

std::u16string FormatVersion(const unsigned char* AParts)
{
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
        const unsigned part = AParts[2 * i] | (static_cast<unsigned>(AParts[2 * i + 1]) << 8);
        if (i > 0)
            text += '.';
        text += std::to_string(part);
    }
    // The text holds only ASCII digits and dots, so widening each byte gives the right UTF-16.
    return std::u16string(text.begin(), text.end());
}

} // namespace

std::u16string GetFileVersion(const std::u16string& AFileName)
{
    std::u16string noVersion = u"No Version";
    const std::string magic = Magic();
    // A file that cannot be opened gives "No Version", as does a file with no stamp.
    std::ifstream in(Utf16ToUtf8(AFileName), std::ios::binary);
    if (!in)
        return noVersion;

    // Read in blocks; the tail of each block is kept so a stamp across a block boundary is found.
    constexpr std::size_t BlockSize = 1 << 16;
    std::vector<char> buffer;
    buffer.reserve(BlockSize + StampLength);
    std::vector<char> block(BlockSize);
    try {
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0)
                break;
            buffer.insert(buffer.end(), block.begin(),
                          block.begin() + static_cast<std::ptrdiff_t>(got));
            const auto found =
                std::search(buffer.begin(), buffer.end(), magic.begin(), magic.end());
            if (found != buffer.end()) {
                const auto offset = static_cast<std::size_t>(found - buffer.begin());
                // The parts may still be in the next block.
                while (buffer.size() < offset + StampLength && in) {
                    in.read(block.data(), static_cast<std::streamsize>(StampLength));
                    const auto more = static_cast<std::size_t>(in.gcount());
                    buffer.insert(buffer.end(), block.begin(),
                                  block.begin() + static_cast<std::ptrdiff_t>(more));
                    if (more == 0)
                        break;
                }
                // The file ended inside the stamp, so there are no parts to read.
                if (buffer.size() < offset + StampLength)
                    return noVersion;
                return FormatVersion(
                    reinterpret_cast<const unsigned char*>(buffer.data() + offset + MagicLength));
            }
            // The last 7 bytes are kept. They may hold the start of a magic that the next block
            // completes, but never a whole magic, which the search would already have found.
            if (buffer.size() > MagicLength - 1)
                buffer.erase(buffer.begin(),
                             buffer.end() - static_cast<std::ptrdiff_t>(MagicLength - 1));
        }
    } catch (...) {
    }
    return noVersion;
}

std::u16string GetApplicationVersion()
{
    // The stamp linked into this binary is read, with no file access.
    return FormatVersion(StampBytes() + MagicLength);
}

std::string MakeVersionStamp(std::uint16_t AMajor, std::uint16_t AMinor, std::uint16_t ARelease,
                             std::uint16_t ABuild)
{
    std::string stamp = Magic();
    // Each part is written low byte first, as FormatVersion reads it: 300 becomes 0x2C then 0x01.
    for (std::uint16_t part : {AMajor, AMinor, ARelease, ABuild}) {
        stamp += static_cast<char>(part & 0xFF);
        stamp += static_cast<char>(part >> 8);
    }
    return stamp;
}

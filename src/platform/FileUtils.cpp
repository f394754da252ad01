/*
 * Small helpers for paths and text. ExecutablePathFromLink drops the mark that a replaced
 * executable's link carries. GetApplicationName cuts the folder and the last extension off
 * GetApplicationFileName(). PadRight and SurroundString shape text to a fixed width or between two
 * copies of a fix.
 */
#include "platform/FileUtils.h"

#include "platform/TextConv.h"

namespace {

// What ends a folder's name in a path.
#ifdef _WIN32
constexpr std::u16string_view PathDelimiters = u"/\\";
#else
constexpr std::u16string_view PathDelimiters = u"/";
#endif

} // namespace

std::u16string ExecutablePathFromLink(std::string_view ALink)
{
    constexpr std::string_view DeletedMark = " (deleted)";
    // Only a trailing mark is dropped; the same words elsewhere in the path stay.
    if (ALink.ends_with(DeletedMark))
        ALink.remove_suffix(DeletedMark.size());
    return Utf8ToUtf16(ALink);
}

std::u16string GetApplicationName()
{
    std::u16string name = GetApplicationFileName();
    if (const auto slash = name.find_last_of(PathDelimiters); slash != std::u16string::npos)
        name.erase(0, slash + 1);
    // The dot > 0 test keeps a name that begins with its only dot whole: ".hidden" is not emptied.
    if (const auto dot = name.rfind(u'.'); dot != std::u16string::npos && dot > 0)
        name.erase(dot);
    return name;
}

std::u16string PadRight(const std::u16string& AText, std::uint8_t ALength)
{
    // Text that is too long is cut and short text is padded: "abcdef" with 4 gives "abcd", and
    // "ab" with 4 gives "ab" plus two blanks.
    if (AText.size() >= ALength)
        return AText.substr(0, ALength);
    return AText + std::u16string(ALength - AText.size(), u' ');
}

std::u16string SurroundString(const std::u16string& AText, const std::u16string& AFix)
{
    return AFix + AText + AFix;
}

/*
 * Converts between UTF-8 and UTF-16 without ever failing. Malformed input (bad lead bytes,
 * truncated or overlong sequences, encoded surrogates, values above U+10FFFF, unpaired UTF-16
 * surrogates) becomes U+FFFD. AppendUtf8 and AppendUtf16 each encode one code point that is
 * already known to be valid.
 */
#include "platform/TextConv.h"

#include <cstdint>

namespace {

constexpr char32_t ReplacementChar = 0xFFFD;

void AppendUtf16(std::u16string& AOut, char32_t ACode)
{
    if (ACode < 0x10000) {
        AOut += static_cast<char16_t>(ACode);
    } else {
        // For example, U+1F600 minus 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00.
        ACode -= 0x10000;
        AOut += static_cast<char16_t>(0xD800 + (ACode >> 10));
        AOut += static_cast<char16_t>(0xDC00 + (ACode & 0x3FF));
    }
}

} // namespace

// Expects a code point of at most 0x10FFFF that is not a surrogate. For example, U+00E9 becomes C3
// A9.
void AppendUtf8(std::string& AOut, char32_t ACode)
{
    if (ACode < 0x80) {
        AOut += static_cast<char>(ACode);
    } else if (ACode < 0x800) {
        AOut += static_cast<char>(0xC0 | (ACode >> 6));
        AOut += static_cast<char>(0x80 | (ACode & 0x3F));
    } else if (ACode < 0x10000) {
        AOut += static_cast<char>(0xE0 | (ACode >> 12));
        AOut += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
        AOut += static_cast<char>(0x80 | (ACode & 0x3F));
    } else {
        AOut += static_cast<char>(0xF0 | (ACode >> 18));
        AOut += static_cast<char>(0x80 | ((ACode >> 12) & 0x3F));
        AOut += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
        AOut += static_cast<char>(0x80 | (ACode & 0x3F));
    }
}

std::u16string Utf8ToUtf16(std::string_view AText)
{
    std::u16string out;
    // The UTF-16 result never has more units than the input has bytes: a 4-byte sequence gives 2
    // units, and every other case gives 1.
    out.reserve(AText.size());
    std::size_t i = 0;
    while (i < AText.size()) {
        const auto lead = static_cast<std::uint8_t>(AText[i]);
        int length = 0;
        char32_t code = 0;
        // The minimum rejects overlong encodings: C0 80 decodes to 0, which is below 0x80, so it
        // is replaced.
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1, code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, minimum = 0x10000;
        } else {
            // A stray continuation byte, or a lead byte of F8 or above, is replaced by itself.
            AppendUtf16(out, ReplacementChar);
            ++i;
            continue;
        }
        int taken = 1;
        // Stops at the first byte that is not a continuation byte. For E2 82 41, one U+FFFD covers
        // E2 82, and 41 is then decoded as 'A'.
        while (taken < length && i + taken < AText.size() &&
               (static_cast<std::uint8_t>(AText[i + taken]) & 0xC0) == 0x80) {
            code = (code << 6) | (static_cast<std::uint8_t>(AText[i + taken]) & 0x3F);
            ++taken;
        }
        if (taken < length || code < minimum || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            AppendUtf16(out, ReplacementChar);
        } else {
            AppendUtf16(out, code);
        }
        i += static_cast<std::size_t>(taken);
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view AText)
{
    std::string out;
    // Only a lower bound: each non-ASCII code point needs two to four bytes.
    out.reserve(AText.size());
    for (std::size_t i = 0; i < AText.size(); ++i) {
        // Runs of ASCII, most of every text here, are copied in one go.
        std::size_t end = i;
        while (end < AText.size() && AText[end] < 0x80)
            ++end;
        if (end > i) {
            const std::size_t at = out.size();
            out.resize(at + (end - i));
            for (std::size_t k = i; k < end; ++k)
                out[at + (k - i)] = static_cast<char>(AText[k]);
            // Set to end - 1 because the loop's ++i then moves it to end.
            i = end - 1;
            continue;
        }
        char32_t code = AText[i];
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (i + 1 < AText.size() && AText[i + 1] >= 0xDC00 && AText[i + 1] <= 0xDFFF) {
                // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
                code = 0x10000 + ((code - 0xD800) << 10) + (AText[i + 1] - 0xDC00);
                ++i;
            } else {
                // An unpaired high surrogate is replaced, and the unit after it is decoded on its
                // own.
                code = ReplacementChar;
            }
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            code = ReplacementChar;
        }
        AppendUtf8(out, code);
    }
    return out;
}

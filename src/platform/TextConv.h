#pragma once

#include <string>
#include <string_view>

// Conversions between the UTF-16 texts of the core and UTF-8 (files, system calls).
// Ill-formed input never fails: each bad sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view AText);
std::string Utf16ToUtf8(std::u16string_view AText);
// Appends one code point (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& AOut, char32_t ACode);

// The value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int HexDigitValue(char16_t AChar) noexcept
{
    if (AChar >= u'0' && AChar <= u'9')
        return AChar - u'0';
    if (AChar >= u'a' && AChar <= u'f')
        return AChar - u'a' + 10;
    if (AChar >= u'A' && AChar <= u'F')
        return AChar - u'A' + 10;
    return -1;
}

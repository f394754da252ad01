#pragma once

#include <string>
#include <string_view>

// Conversions between the UTF-16 texts of the core and UTF-8 (files, system calls).
// Ill-formed input never fails: each bad sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view AText);
std::string Utf16ToUtf8(std::u16string_view AText);

#pragma once

// Base64 with the standard alphabet and padding (RFC 4648, section 4).

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EBase64Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

std::string Base64Encode(std::span<const std::uint8_t> ABytes);

// Strict: the length is a multiple of four, only alphabet characters, at most two '=' and only at
// the end, unused trailing bits zero. No line breaks or blanks are skipped. Anything else throws
// EBase64Error (TryBase64Decode: returns none).
std::vector<std::uint8_t> Base64Decode(std::string_view AText);
std::optional<std::vector<std::uint8_t>> TryBase64Decode(std::string_view AText);

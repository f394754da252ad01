#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Integers and UTF-16 texts as bytes in a fixed order, whatever the machine's own order is.
// The callers check that the bytes are there; these only arrange them.

inline std::uint32_t LoadLittleEndian32(const std::uint8_t* ABytes) noexcept
{
    return std::uint32_t{ABytes[0]} | std::uint32_t{ABytes[1]} << 8 |
           std::uint32_t{ABytes[2]} << 16 | std::uint32_t{ABytes[3]} << 24;
}

inline void StoreLittleEndian32(std::uint8_t* ABytes, std::uint32_t AValue) noexcept
{
    for (std::size_t i = 0; i < 4; ++i)
        ABytes[i] = static_cast<std::uint8_t>(AValue >> (8 * i));
}

inline std::uint32_t LoadBigEndian32(const std::uint8_t* ABytes) noexcept
{
    return std::uint32_t{ABytes[0]} << 24 | std::uint32_t{ABytes[1]} << 16 |
           std::uint32_t{ABytes[2]} << 8 | std::uint32_t{ABytes[3]};
}

inline void StoreBigEndian32(std::uint8_t* ABytes, std::uint32_t AValue) noexcept
{
    for (std::size_t i = 0; i < 4; ++i)
        ABytes[i] = static_cast<std::uint8_t>(AValue >> (8 * (3 - i)));
}

// AUnits UTF-16 code units stored low byte first from ABytes (2 * AUnits bytes).
inline std::u16string LoadUtf16LE(const std::uint8_t* ABytes, std::size_t AUnits)
{
    std::u16string text(AUnits, u'\0');
    for (std::size_t i = 0; i < AUnits; ++i)
        text[i] = static_cast<char16_t>(ABytes[2 * i] | ABytes[2 * i + 1] << 8);
    return text;
}

// Stores AText low byte first from ABytes, which holds at least 2 * AText.size() bytes.
inline void StoreUtf16LE(std::uint8_t* ABytes, std::u16string_view AText) noexcept
{
    for (std::size_t i = 0; i < AText.size(); ++i) {
        ABytes[2 * i] = static_cast<std::uint8_t>(AText[i] & 0xFF);
        ABytes[2 * i + 1] = static_cast<std::uint8_t>(AText[i] >> 8);
    }
}

// AText low byte first, appended to AOut.
inline void AppendUtf16LE(std::vector<std::uint8_t>& AOut, std::u16string_view AText)
{
    const std::size_t at = AOut.size();
    AOut.resize(at + 2 * AText.size());
    StoreUtf16LE(AOut.data() + at, AText);
}

/*
 * Converts bytes to and from Base64 text with the standard alphabet. Encoding packs each three
 * bytes into four six-bit indices into Alphabet. Decoding maps characters back through a 256-entry
 * table and accepts only canonical, padded text. Base64Decode is TryBase64Decode with failure
 * turned into an exception.
 */
#include "platform/Base64.h"

#include <array>
#include <utility>

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value not in Alphabet, '=' included, maps to -1; decoding relies on that to reject
// foreign characters and misplaced padding.
constexpr std::array<std::int8_t, 256> MakeDecodeTable()
{
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr std::array<std::int8_t, 256> DecodeTable = MakeDecodeTable();

int SextetOf(char AChar)
{
    // The cast to unsigned char keeps bytes above 0x7F inside the table.
    return DecodeTable[static_cast<unsigned char>(AChar)];
}

} // namespace

std::string Base64Encode(std::span<const std::uint8_t> ABytes)
{
    std::string out;
    out.reserve((ABytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= ABytes.size(); i += 3) {
        // Three bytes make 24 bits, read off as four sextets: "Man" (4D 61 6E) gives indices 19,
        // 22, 5, 46, that is "TWFu".
        const std::uint32_t group =
            (std::uint32_t{ABytes[i]} << 16) | (std::uint32_t{ABytes[i + 1]} << 8) | ABytes[i + 2];
        out += Alphabet[(group >> 18) & 0x3F];
        out += Alphabet[(group >> 12) & 0x3F];
        out += Alphabet[(group >> 6) & 0x3F];
        out += Alphabet[group & 0x3F];
    }
    const std::size_t rest = ABytes.size() - i;
    // One leftover byte fills two characters and "==", so "M" gives "TQ=="; two leftover bytes
    // fill three characters and one '='.
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{ABytes[i]} << 16;
        out += Alphabet[(group >> 18) & 0x3F];
        out += Alphabet[(group >> 12) & 0x3F];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t group =
            (std::uint32_t{ABytes[i]} << 16) | (std::uint32_t{ABytes[i + 1]} << 8);
        out += Alphabet[(group >> 18) & 0x3F];
        out += Alphabet[(group >> 12) & 0x3F];
        out += Alphabet[(group >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> TryBase64Decode(std::string_view AText)
{
    // Empty text passes every check and decodes to no bytes.
    if (AText.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    if (!AText.empty() && AText.back() == '=')
        padding = AText.size() >= 2 && AText[AText.size() - 2] == '=' ? 2 : 1;

    std::vector<std::uint8_t> out;
    out.reserve(AText.size() / 4 * 3);
    for (std::size_t i = 0; i < AText.size(); i += 4) {
        const bool last = i + 4 == AText.size();
        // Padded places in the last group are skipped and count as zero bits; an '=' anywhere else
        // hits -1 in the table and fails.
        const std::size_t significant = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int sextet = 0;
            if (k < significant) {
                sextet = SextetOf(AText[i + k]);
                if (sextet < 0)
                    return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(sextet);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (significant >= 3)
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (significant == 4)
            out.push_back(static_cast<std::uint8_t>(group));
        // A non-canonical final group (bits set that no output byte carries) is rejected, so
        // that every byte sequence has exactly one accepted text.
        if (significant == 2 && (group & 0xFFFF) != 0)
            return std::nullopt;
        if (significant == 3 && (group & 0xFF) != 0)
            return std::nullopt;
    }
    return out;
}

std::vector<std::uint8_t> Base64Decode(std::string_view AText)
{
    auto bytes = TryBase64Decode(AText);
    if (!bytes)
        throw EBase64Error("invalid Base64 text");
    return std::move(*bytes);
}

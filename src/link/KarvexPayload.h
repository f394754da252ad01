#pragma once

// The fields of a payload: big-endian integers, Booleans as integers, UTF-16 texts low byte
// first, and raw byte blocks. A reader is a cursor over the received bytes, a writer a cursor
// over a payload sized beforehand; both check every field against the payload's end in one
// place, CheckPayloadRange, and raise EPayloadRangeError instead of reading past the end or
// growing the payload.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// A payload field reaches outside the payload.
class EPayloadRangeError : public std::out_of_range
{
public:
    using std::out_of_range::out_of_range;
};

// The index of the first byte of [AOffset, AOffset + ALength) inside a payload of ASize bytes.
// Offsets and lengths are 64-bit so that sums of 32-bit fields from the peer cannot wrap before
// they are checked; a negative offset or length is outside the payload too.
std::size_t CheckPayloadRange(std::size_t ASize, std::int64_t AOffset, std::int64_t ALength);

class TKarvexPayloadReader
{
public:
    explicit TKarvexPayloadReader(std::span<const std::uint8_t> AData, std::int64_t AAt = 0)
        : FData(AData), FAt(AAt)
    {
    }

    std::int64_t Position() const { return FAt; }
    // Moves the cursor without a check: the next field checks where it lies.
    void Seek(std::int64_t AAt) { FAt = AAt; }

    // The next ACount bytes, as a view into the payload.
    std::span<const std::uint8_t> Bytes(std::int64_t ACount);
    std::int32_t Integer();
    bool Boolean() { return Integer() != 0; }
    // A text of AByteLength bytes: AByteLength div 2 code units. The whole length must lie inside
    // the payload, also an odd last byte, which the text itself ignores.
    std::u16string Text(std::int64_t AByteLength);

private:
    std::span<const std::uint8_t> FData;
    std::int64_t FAt;
};

class TKarvexPayloadWriter
{
public:
    explicit TKarvexPayloadWriter(std::span<std::uint8_t> AData, std::int64_t AAt = 0)
        : FData(AData), FAt(AAt)
    {
    }

    std::int64_t Position() const { return FAt; }
    TKarvexPayloadWriter& Integer(std::int32_t AValue);
    TKarvexPayloadWriter& Boolean(bool AValue) { return Integer(AValue ? 1 : 0); }
    // The code units, low byte first; neither terminator nor length.
    TKarvexPayloadWriter& Text(std::u16string_view AText);
    TKarvexPayloadWriter& Bytes(std::span<const std::uint8_t> ABytes);

private:
    // Where the next ALength bytes go, after the one check.
    std::uint8_t* Take(std::int64_t ALength);

    std::span<std::uint8_t> FData;
    std::int64_t FAt;
};

// One field at a fixed offset, for callers that address fields rather than walk them.
void WritePayloadInteger(std::span<std::uint8_t> AData, std::int64_t AOffset, std::int32_t AValue);
void WritePayloadBoolean(std::span<std::uint8_t> AData, std::int64_t AOffset, bool AValue);
void WritePayloadText(std::span<std::uint8_t> AData, std::int64_t AOffset,
                      std::u16string_view AText);
std::int32_t ReadPayloadInteger(std::span<const std::uint8_t> AData, std::int64_t AOffset);
bool ReadPayloadBoolean(std::span<const std::uint8_t> AData, std::int64_t AOffset);
// AByteLength div 2 code units; an odd last byte is ignored and need not lie inside the payload.
std::u16string ReadPayloadText(std::span<const std::uint8_t> AData, std::int64_t AOffset,
                               std::int64_t AByteLength);

/*
 * Implements the payload cursors. Each field first checks its byte range through
 * CheckPayloadRange, then advances the cursor, and only then touches the bytes, so a failed check
 * leaves both the cursor and the payload unchanged. Integers are stored big-endian and texts as
 * UTF-16 low byte first through the platform byte-order helpers. The free functions build a
 * throw-away cursor at a fixed offset for one field.
 */
#include "link/KarvexPayload.h"

#include "platform/ByteOrder.h"

#include <algorithm>
#include <string>

std::size_t CheckPayloadRange(std::size_t ASize, std::int64_t AOffset, std::int64_t ALength)
{
    // Negative values are refused before the casts. The offset is compared with ASize before it is
    // subtracted, so ASize minus offset cannot wrap. With size 10: offset 8 and length 2 pass and
    // return 8, while offset 8 and length 4 fail because 4 > 2.
    if (AOffset < 0 || ALength < 0 || static_cast<std::uint64_t>(AOffset) > ASize ||
        static_cast<std::uint64_t>(ALength) > ASize - static_cast<std::uint64_t>(AOffset))
        throw EPayloadRangeError("Payload field at " + std::to_string(AOffset) + " of " +
                                 std::to_string(ALength) + " bytes lies outside the payload of " +
                                 std::to_string(ASize) + " bytes");
    return static_cast<std::size_t>(AOffset);
}

std::span<const std::uint8_t> TKarvexPayloadReader::Bytes(std::int64_t ACount)
{
    const std::size_t at = CheckPayloadRange(FData.size(), FAt, ACount);
    // The returned view points into the caller's payload and is valid only as long as that payload
    // is.
    FAt += ACount;
    return FData.subspan(at, static_cast<std::size_t>(ACount));
}

std::int32_t TKarvexPayloadReader::Integer()
{
    return static_cast<std::int32_t>(LoadBigEndian32(Bytes(4).data()));
}

std::u16string TKarvexPayloadReader::Text(std::int64_t AByteLength)
{
    const auto bytes = Bytes(AByteLength);
    // All AByteLength bytes were checked, but an odd length decodes one byte short. For example, 5
    // bytes give 2 code units.
    return LoadUtf16LE(bytes.data(), bytes.size() / 2);
}

std::uint8_t* TKarvexPayloadWriter::Take(std::int64_t ALength)
{
    const std::size_t at = CheckPayloadRange(FData.size(), FAt, ALength);
    FAt += ALength;
    return FData.data() + at;
}

TKarvexPayloadWriter& TKarvexPayloadWriter::Integer(std::int32_t AValue)
{
    StoreBigEndian32(Take(4), static_cast<std::uint32_t>(AValue));
    return *this;
}

TKarvexPayloadWriter& TKarvexPayloadWriter::Text(std::u16string_view AText)
{
    StoreUtf16LE(Take(static_cast<std::int64_t>(AText.size()) * 2), AText);
    return *this;
}

TKarvexPayloadWriter& TKarvexPayloadWriter::Bytes(std::span<const std::uint8_t> ABytes)
{
    // An empty ABytes still runs the check, so a cursor already past the end is refused even when
    // nothing is written.
    std::copy(ABytes.begin(), ABytes.end(), Take(static_cast<std::int64_t>(ABytes.size())));
    return *this;
}

void WritePayloadInteger(std::span<std::uint8_t> AData, std::int64_t AOffset, std::int32_t AValue)
{
    TKarvexPayloadWriter(AData, AOffset).Integer(AValue);
}

void WritePayloadBoolean(std::span<std::uint8_t> AData, std::int64_t AOffset, bool AValue)
{
    TKarvexPayloadWriter(AData, AOffset).Boolean(AValue);
}

void WritePayloadText(std::span<std::uint8_t> AData, std::int64_t AOffset,
                      std::u16string_view AText)
{
    TKarvexPayloadWriter(AData, AOffset).Text(AText);
}

std::int32_t ReadPayloadInteger(std::span<const std::uint8_t> AData, std::int64_t AOffset)
{
    return TKarvexPayloadReader(AData, AOffset).Integer();
}

bool ReadPayloadBoolean(std::span<const std::uint8_t> AData, std::int64_t AOffset)
{
    return TKarvexPayloadReader(AData, AOffset).Boolean();
}

std::u16string ReadPayloadText(std::span<const std::uint8_t> AData, std::int64_t AOffset,
                               std::int64_t AByteLength)
{
    // A negative length is outside the payload; of a positive one only whole code units count.
    return TKarvexPayloadReader(AData, AOffset)
        .Text(AByteLength < 0 ? AByteLength : AByteLength / 2 * 2);
}

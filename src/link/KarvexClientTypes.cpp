#include "link/KarvexClientTypes.h"

#include <string>

namespace {

void PutLittleEndian(TAESDataBlock& ABlock, std::size_t AOffset, std::uint32_t AValue)
{
    for (std::size_t i = 0; i < 4; ++i)
        ABlock[AOffset + i] = static_cast<std::uint8_t>(AValue >> (8 * i));
}

std::uint32_t GetLittleEndian(const TAESDataBlock& ABlock, std::size_t AOffset)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(ABlock[AOffset + i]) << (8 * i);
    return value;
}

// The index of the first byte of [AOffset, AOffset + ALength) inside a payload of ASize bytes.
std::size_t CheckedRange(std::size_t ASize, std::int64_t AOffset, std::int64_t ALength)
{
    if (AOffset < 0 || ALength < 0 || static_cast<std::uint64_t>(AOffset) > ASize ||
        static_cast<std::uint64_t>(ALength) > ASize - static_cast<std::uint64_t>(AOffset))
        throw EPayloadRangeError("Payload field at " + std::to_string(AOffset) + " of " +
                                 std::to_string(ALength) + " bytes lies outside the payload of " +
                                 std::to_string(ASize) + " bytes");
    return static_cast<std::size_t>(AOffset);
}

} // namespace

TAESDataBlock HeaderToBlock(const TKarvexClientPacketHeader& AHeader)
{
    TAESDataBlock block{};
    PutLittleEndian(block, 0, AHeader.Magic);
    PutLittleEndian(block, 4, AHeader.Command);
    PutLittleEndian(block, 8, AHeader.Size);
    PutLittleEndian(block, 12, AHeader.HeaderSize);
    return block;
}

TKarvexClientPacketHeader BlockToHeader(const TAESDataBlock& ABlock)
{
    return {GetLittleEndian(ABlock, 0), GetLittleEndian(ABlock, 4), GetLittleEndian(ABlock, 8),
            GetLittleEndian(ABlock, 12)};
}

void WritePayloadInteger(std::span<std::uint8_t> AData, std::int64_t AOffset, std::int32_t AValue)
{
    const std::size_t at = CheckedRange(AData.size(), AOffset, 4);
    const auto value = static_cast<std::uint32_t>(AValue);
    for (std::size_t i = 0; i < 4; ++i)
        AData[at + i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}

void WritePayloadBoolean(std::span<std::uint8_t> AData, std::int64_t AOffset, bool AValue)
{
    WritePayloadInteger(AData, AOffset, AValue ? 1 : 0);
}

void WritePayloadText(std::span<std::uint8_t> AData, std::int64_t AOffset,
                      const std::u16string& AText)
{
    const std::size_t at =
        CheckedRange(AData.size(), AOffset, static_cast<std::int64_t>(AText.size()) * 2);
    for (std::size_t i = 0; i < AText.size(); ++i) {
        AData[at + 2 * i] = static_cast<std::uint8_t>(AText[i] & 0xFF);
        AData[at + 2 * i + 1] = static_cast<std::uint8_t>(AText[i] >> 8);
    }
}

std::int32_t ReadPayloadInteger(std::span<const std::uint8_t> AData, std::int64_t AOffset)
{
    const std::size_t at = CheckedRange(AData.size(), AOffset, 4);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | AData[at + i];
    return static_cast<std::int32_t>(value);
}

bool ReadPayloadBoolean(std::span<const std::uint8_t> AData, std::int64_t AOffset)
{
    return ReadPayloadInteger(AData, AOffset) != 0;
}

std::u16string ReadPayloadText(std::span<const std::uint8_t> AData, std::int64_t AOffset,
                               std::int64_t AByteLength)
{
    if (AByteLength < 0)
        CheckedRange(AData.size(), AOffset, AByteLength); // raises
    const std::int64_t units = AByteLength / 2;
    const std::size_t at = CheckedRange(AData.size(), AOffset, units * 2);
    std::u16string text(static_cast<std::size_t>(units), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(AData[at + 2 * i] | (AData[at + 2 * i + 1] << 8));
    return text;
}

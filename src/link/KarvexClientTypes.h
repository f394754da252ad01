#pragma once

// Types of the wire protocol with the BusinessServer: the 16-byte block, the packet header and
// the payload fields, and one framed command as it waits in a queue.
//
// Byte order: the four header fields are little-endian; the integers inside a payload are
// big-endian. Both are fixed by the protocol.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// One cipher block, and also one 128-bit key.
using TAESDataBlock = std::array<std::uint8_t, 16>;
// A key table indexed from 0.
using TAES128Keys = std::vector<TAESDataBlock>;

inline constexpr std::uint32_t ClientPacketMagic = 0x01760699;

// Fills exactly one cipher block.
struct TKarvexClientPacketHeader
{
    std::uint32_t Magic = 0;
    std::uint32_t Command = 0;
    // Payload length before padding.
    std::uint32_t Size = 0;
    // Length of the payload's leading integer fields; texts and raw bytes start here.
    std::uint32_t HeaderSize = 0;

    bool operator==(const TKarvexClientPacketHeader&) const = default;
};

TAESDataBlock HeaderToBlock(const TKarvexClientPacketHeader& AHeader);
TKarvexClientPacketHeader BlockToHeader(const TAESDataBlock& ABlock);

// Number of 16-byte blocks a payload of ASize bytes takes on the wire (0 for 0).
constexpr std::size_t PayloadBlockCount(std::size_t ASize)
{
    return ASize / 16 + (ASize % 16 != 0 ? 1 : 0);
}

// A payload field reaches outside the payload. Readers raise it instead of reading past the end;
// writers raise it instead of growing the payload.
class EPayloadRangeError : public std::out_of_range
{
public:
    using std::out_of_range::out_of_range;
};

// Payload fields. Offsets and lengths are 64-bit so that sums of 32-bit fields from the peer
// cannot wrap before they are checked; a negative offset or length is outside the payload too.
void WritePayloadInteger(std::span<std::uint8_t> AData, std::int64_t AOffset, std::int32_t AValue);
void WritePayloadBoolean(std::span<std::uint8_t> AData, std::int64_t AOffset, bool AValue);
// The code units, low byte first; neither terminator nor length.
void WritePayloadText(std::span<std::uint8_t> AData, std::int64_t AOffset,
                      const std::u16string& AText);
std::int32_t ReadPayloadInteger(std::span<const std::uint8_t> AData, std::int64_t AOffset);
bool ReadPayloadBoolean(std::span<const std::uint8_t> AData, std::int64_t AOffset);
// AByteLength div 2 code units; an odd last byte is ignored.
std::u16string ReadPayloadText(std::span<const std::uint8_t> AData, std::int64_t AOffset,
                               std::int64_t AByteLength);

// One framed command: its header and its payload (for a received command, every decrypted
// payload block, padding included).
class TKarvexClientCommand
{
public:
    const TKarvexClientPacketHeader& CommandHeader() const { return FCommandHeader; }
    void SetCommandHeader(const TKarvexClientPacketHeader& AHeader) { FCommandHeader = AHeader; }
    const std::vector<std::uint8_t>& Data() const { return FData; }
    std::vector<std::uint8_t>& Data() { return FData; }
    // Takes the bytes over without copying them.
    void SetData(std::vector<std::uint8_t>&& AData) { FData = std::move(AData); }

private:
    std::vector<std::uint8_t> FData;
    TKarvexClientPacketHeader FCommandHeader;
};

// Events of the link threads. Each is called only when assigned. The link's notification has no
// sender, unlike the log writer's TNotifyEvent, hence a name of its own.
using TKarvexNotifyEvent = std::function<void()>;
using TKeyNegotiatedEvent = std::function<void(const TAESDataBlock& AKey)>;
// The data is valid for the duration of the call only.
using TCommandReceivedEvent = std::function<void(const TKarvexClientPacketHeader& AHeader,
                                                 std::span<const std::uint8_t> AData)>;

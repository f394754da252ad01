#pragma once

// Types of the wire protocol with the BusinessServer: the 16-byte block, the packet header, and
// one framed command as it waits in a queue. The payload fields are in link/KarvexPayload.h.
//
// Byte order: the four header fields are little-endian; the integers inside a payload are
// big-endian. Both are fixed by the protocol.

#include "link/KarvexPayload.h"
#include "platform/Secret.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// One cipher block, and also one 128-bit key.
using TAESDataBlock = std::array<std::uint8_t, 16>;
// A key held by the link: wiped when it goes or is replaced.
using TAESSecretKey = TSecret<TAESDataBlock>;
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

// One framed command: its header and its payload (for a received command, every decrypted
// payload block, padding included). The payload is wiped when the command goes: a request may
// carry a tag password.
class TKarvexClientCommand
{
public:
    const TKarvexClientPacketHeader& CommandHeader() const { return FCommandHeader; }
    void SetCommandHeader(const TKarvexClientPacketHeader& AHeader) { FCommandHeader = AHeader; }
    const std::vector<std::uint8_t>& Data() const { return FData.Value(); }
    // Takes the bytes over without copying them.
    void SetData(std::vector<std::uint8_t>&& AData) { FData.Assign(std::move(AData)); }

private:
    TSecretBytes FData;
    TKarvexClientPacketHeader FCommandHeader;
};

// Events of the link threads. Each is called only when assigned. The link's notification has no
// sender, unlike the log writer's TNotifyEvent, hence a name of its own.
using TKarvexNotifyEvent = std::function<void()>;
using TKeyNegotiatedEvent = std::function<void(const TAESDataBlock& AKey)>;
// The data is valid for the duration of the call only.
using TCommandReceivedEvent = std::function<void(const TKarvexClientPacketHeader& AHeader,
                                                 std::span<const std::uint8_t> AData)>;

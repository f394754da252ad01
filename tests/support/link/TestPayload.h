#pragma once

// Payloads of server commands as a test builds them by hand, independent of the client's own
// payload writers: big-endian integers, UTF-16LE texts, raw bytes.

#include <cstdint>
#include <string>
#include <vector>

class TTestPayload
{
public:
    using TBytes = std::vector<std::uint8_t>;

    TTestPayload& Int(std::int32_t AValue)
    {
        const auto value = static_cast<std::uint32_t>(AValue);
        for (int shift = 24; shift >= 0; shift -= 8)
            FBytes.push_back(static_cast<std::uint8_t>(value >> shift));
        return *this;
    }
    TTestPayload& Text(const std::u16string& AText)
    {
        for (const char16_t unit : AText) {
            FBytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            FBytes.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        return *this;
    }
    // A cost center record: the id as it lies in the server's memory (little-endian), then the
    // short name in 15 code units, zero-filled.
    TTestPayload& Record(std::int32_t AID, const std::u16string& AShortName)
    {
        const auto id = static_cast<std::uint32_t>(AID);
        for (int shift = 0; shift < 32; shift += 8)
            FBytes.push_back(static_cast<std::uint8_t>(id >> shift));
        std::u16string name = AShortName;
        name.resize(15, u'\0');
        return Text(name);
    }
    TTestPayload& Raw(const TBytes& ABytes)
    {
        FBytes.insert(FBytes.end(), ABytes.begin(), ABytes.end());
        return *this;
    }
    const TBytes& Bytes() const { return FBytes; }

private:
    TBytes FBytes;
};

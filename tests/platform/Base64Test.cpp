/*
 * Checks the Base64 codec three ways: against known encodings, across every byte value, and
 * against malformed input. Both decoders must refuse bad input, the one that returns an optional
 * and the one that throws.
 */
#include "platform/Base64.h"

#include <gtest/gtest.h>

namespace {

// Copies each char of the view as one byte, so the test strings serve as raw byte input.
std::vector<std::uint8_t> Bytes(std::string_view AText)
{
    return {AText.begin(), AText.end()};
}

} // namespace

TEST(Base64Test, EncodesAndDecodesTheStandardVectors)
{
    // RFC 4648, section 10.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(Bytes(plain)), encoded);
        // Each pair is checked in both directions, and the streamed text names the case that
        // failed.
        EXPECT_EQ(Base64Decode(encoded), Bytes(plain)) << encoded;
    }
}

TEST(Base64Test, UsesTheStandardAlphabetForAllByteValues)
{
    std::vector<std::uint8_t> all;
    all.reserve(256);
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    const std::string text = Base64Encode(all);
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(Base64Decode(text), all);
    // 0xFB 0xFF puts the two top alphabet indices, 62 and 63, into the first two characters. The
    // leftover four bits padded with zeros give 60, which is '8', and the missing third byte gives
    // one '='.
    EXPECT_EQ(Base64Encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(Base64Test, RejectsEverythingButCanonicalPaddedText)
{
    const std::string_view cases[] = {
        "Zg",           // padding missing
        "Zg=",          // length not a multiple of four
        "Zm9v\n",       // line break
        "Zm 9",         // blank
        "Zm-v",         // URL-safe alphabet
        "Zm_v",         //
        "Z===",         // three padding characters
        "====",         //
        "Zg==Zm9v",     // padding in the middle
        "Zm=v",         // padding followed by data
        "Zh==",         // trailing bits set
        "Zm9=",         //
        "Zm9v\xC3\xA4", // not ASCII
    };
    for (const auto text : cases) {
        // Every malformed text must fail in both forms: the Try form returns an empty optional and
        // the plain form throws EBase64Error.
        EXPECT_FALSE(TryBase64Decode(text).has_value()) << text;
        EXPECT_THROW(Base64Decode(text), EBase64Error) << text;
    }
}

/*
 * Pins the wire layout of the client link. A 16-byte header block carries its four 32-bit fields
 * lowest byte first. Payload integers and booleans take 4 bytes with the highest byte first, and
 * text is UTF-16 with the low byte of each unit first. A read or write that falls outside the
 * payload throws EPayloadRangeError and leaves the bytes as they were. It also checks that a
 * command takes its payload over by move and that a secret key is zeroed when cleared or moved
 * from.
 */
#include "link/KarvexClientTypes.h"

#include <gtest/gtest.h>

using TBytes = std::vector<std::uint8_t>;

TEST(KarvexClientTypesTest, HeaderFieldsAreLittleEndianInTheBlock)
{
    // A login whose payload is 24 bytes long.
    const TKarvexClientPacketHeader header{ClientPacketMagic, 1, 24, 12};
    // The payload size 24 appears as 0x18 in bytes 8 to 11 and the 12 as 0x0C in bytes 12 to 15,
    // each lowest byte first.
    const TAESDataBlock expected = {0x99, 0x06, 0x76, 0x01, 0x01, 0x00, 0x00, 0x00,
                                    0x18, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00};
    EXPECT_EQ(HeaderToBlock(header), expected);
    EXPECT_EQ(BlockToHeader(expected), header);
    // Values at the top of the 32-bit range, including one with only the top bit set, must come
    // back unchanged from a round trip.
    const TKarvexClientPacketHeader high{0xFFFFFFFE, 1011, 0x80000000, 20};
    EXPECT_EQ(BlockToHeader(HeaderToBlock(high)), high);
}

TEST(KarvexClientTypesTest, BlockCountRoundsUpWithoutAnExtraBlockWhenAligned)
{
    // Sizes round up to whole 16-byte blocks, so 17 or 20 bytes need 2. Exact multiples such as 16
    // and 32 get no extra block, and 0 bytes need none.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0},  {1, 1},  {16, 1}, {17, 2},
                                                         {20, 2}, {32, 2}, {33, 3}};
    for (const auto& [size, blocks] : cases)
        EXPECT_EQ(PayloadBlockCount(size), blocks) << size;
}

TEST(KarvexClientTypesTest, PayloadWritersStoreBigEndianIntegersAndLittleEndianText)
{
    struct Case
    {
        const char* name;
        void (*write)(TBytes&);
        TBytes expected;
    };
    // Minus 2 is stored in two's complement as FF FF FF FE. Each UTF-16 unit goes low byte first,
    // so U+20AC gives AC 20.
    const Case cases[] = {
        {"integer 1", [](TBytes& d) { WritePayloadInteger(d, 0, 1); }, {0, 0, 0, 1}},
        {"integer -2", [](TBytes& d) { WritePayloadInteger(d, 0, -2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"true", [](TBytes& d) { WritePayloadBoolean(d, 0, true); }, {0, 0, 0, 1}},
        {"false", [](TBytes& d) { WritePayloadBoolean(d, 0, false); }, {0, 0, 0, 0}},
        {"abc", [](TBytes& d) { WritePayloadText(d, 0, u"abc"); }, {0x61, 0, 0x62, 0, 0x63, 0}},
        {"euro", [](TBytes& d) { WritePayloadText(d, 0, u"\u20AC"); }, {0xAC, 0x20}},
    };
    for (const auto& c : cases) {
        // No expected byte is 0xEE, so the prefill shows any byte that the writer fails to set.
        TBytes data(c.expected.size(), 0xEE);
        c.write(data);
        EXPECT_EQ(data, c.expected) << c.name;
    }
    TBytes data(8, 0);
    WritePayloadInteger(data, 4, 0x01020304);
    EXPECT_EQ(data, (TBytes{0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(KarvexClientTypesTest, PayloadReaders)
{
    const TBytes data = {0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                         0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x64};
    // Bytes 00 00 01 00 read highest first give 256, and four 0xFF bytes give -1.
    EXPECT_EQ(ReadPayloadInteger(data, 0), 256);
    EXPECT_EQ(ReadPayloadInteger(data, 4), -1);
    EXPECT_TRUE(ReadPayloadBoolean(data, 0)) << "any non-zero integer is true";
    // Bytes 8 to 14 hold three whole code units followed by the lone 0x64, which is dropped.
    EXPECT_EQ(ReadPayloadText(data, 8, 7), u"abc") << "an odd last byte is ignored";
    EXPECT_EQ(ReadPayloadText(data, 8, 0), u"");
    EXPECT_EQ(ReadPayloadText(data, 15, 0), u"") << "an empty text at the very end";
    EXPECT_FALSE(ReadPayloadBoolean(TBytes(4, 0), 0));
}

TEST(KarvexClientTypesTest, FieldsOutsideThePayloadRaiseInsteadOfBeingTouched)
{
    const TBytes data(12, 0);
    struct Case
    {
        const char* name;
        std::int64_t offset;
        std::int64_t length;
    };
    // Each case lies outside the 12 bytes. In the last case the offset plus the length overflows a
    // signed 64-bit sum, so the range check cannot rely on that sum.
    const Case texts[] = {
        {"past the end", 8, 6},         {"offset past the end", 13, 0},
        {"negative offset", -2, 2},     {"negative length", 0, -2},
        {"huge length", 0, 0x7FFFFFFF}, {"offset plus length wraps", 0x7FFFFFFFFFFFFFF0, 0x20},
    };
    for (const auto& c : texts)
        EXPECT_THROW(ReadPayloadText(data, c.offset, c.length), EPayloadRangeError) << c.name;
    // An integer needs four bytes, so offset 9 of 12 leaves one byte too few. An empty payload
    // fails even at offset 0.
    EXPECT_THROW(ReadPayloadInteger(data, 9), EPayloadRangeError);
    EXPECT_THROW(ReadPayloadInteger(data, -1), EPayloadRangeError);
    EXPECT_THROW(ReadPayloadBoolean(TBytes(3, 0), 0), EPayloadRangeError);
    EXPECT_THROW(ReadPayloadInteger(TBytes{}, 0), EPayloadRangeError);

    TBytes target(6, 0);
    // Offset 3 of 6 leaves room for three of the integer's four bytes, and "abc" needs 6 bytes
    // from offset 2.
    EXPECT_THROW(WritePayloadInteger(target, 3, 1), EPayloadRangeError);
    EXPECT_THROW(WritePayloadText(target, 2, u"abc"), EPayloadRangeError);
    EXPECT_EQ(target, TBytes(6, 0)) << "a failed write changes nothing";
    EXPECT_EQ(target.size(), 6u) << "writers never grow the payload";
}

TEST(KarvexClientTypesTest, CommandTakesItsDataOverWithoutCopying)
{
    TBytes payload(32, 7);
    const std::uint8_t* bytes = payload.data();
    // The buffer address is taken before the move, so matching it afterwards shows SetData kept
    // the vector's own storage.
    TKarvexClientCommand command;
    command.SetCommandHeader({ClientPacketMagic, 1011, 20, 20});
    command.SetData(std::move(payload));
    EXPECT_EQ(command.Data().data(), bytes);
    EXPECT_EQ(command.CommandHeader().Command, 1011u);
}

TEST(KarvexClientTypesTest, SecretKeyIsZeroedWhenClearedOrMovedFromAndWrittenInPlace)
{
    const TAESDataBlock zero{};
    TAESDataBlock bytes{};
    bytes.fill(0x5A);
    TAESSecretKey key(bytes);
    EXPECT_EQ(key.Value(), bytes);
    // Mutable gives access to the stored block itself, so writing through it changes the key while
    // its storage stays where it was.
    const std::uint8_t* at = key.data();
    key.Mutable()[0] = 1;
    EXPECT_EQ(key.data(), at) << "a block is written where it lies";
    EXPECT_EQ(key.Value()[0], 1);

    // Moving the key must zero the source instead of leaving a second copy of the key bytes
    // behind.
    TAESSecretKey moved(std::move(key));
    EXPECT_EQ(moved.Value()[1], 0x5A);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_EQ(key.Value(), zero) << "the moved-from key holds no copy";
    moved.Clear();
    EXPECT_EQ(moved.Value(), zero);
    EXPECT_EQ(moved.size(), 16u) << "a block keeps its size";
}

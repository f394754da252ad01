/*
 * Checks the simulator's protocol layer against the client's wire codec. Each Build function must
 * lay out its server command at the offsets and lengths the client reads. FrameSimPacket must
 * encrypt the header as a block of its own and pad the payload to whole blocks.
 * DecodeClientRequest must accept a client command only in its exact layout and throw
 * ESimProtocolError otherwise. Table cases pair expected header values with typed fields at
 * payload offsets, which one loop checks, and DescribeClientRequest turns decoded requests into
 * single log lines that hide the tag password unless asked.
 */
#include "KarvexSimProtocol.h"

#include "link/KarvexIPCrypt.h"
#include "link/KarvexWireCodec.h"

#include <gtest/gtest.h>
#include <variant>

namespace {

using TBytes = std::vector<std::uint8_t>;

// Expected payload contents at an offset: a 32-bit integer as ReadPayloadInteger reads it, UTF-16
// text spanning twice its code units in bytes, or raw bytes compared one by one.
struct TIntegerAt
{
    std::int64_t Offset;
    std::int32_t Value;
};
struct TTextAt
{
    std::int64_t Offset;
    std::u16string Text;
};
struct TBytesAt
{
    std::int64_t Offset;
    TBytes Bytes;
};
using TField = std::variant<TIntegerAt, TTextAt, TBytesAt>;

// One builder result with the header it must carry. Size is the payload length in bytes, and
// HeaderSize the length of the fixed part before the variable texts and bytes.
struct TLayoutCase
{
    const char* Name;
    TSimPacket Packet;
    std::uint32_t Command;
    std::uint32_t HeaderSize;
    std::uint32_t Size;
    std::vector<TField> Fields;
};

// Five arbitrary bytes used as a logo; the Customization case expects them unchanged at offset 66.
const TBytes Logo = {'B', 'M', 0x01, 0x02, 0x03};

// Fixed parts hold byte lengths, not code units. In PrintJobDetails the six texts of 3, 3, 4, 5, 4
// and 2 units give lengths 6, 6, 8, 10, 8 and 4, place the texts at 32, 38, 44, 52, 62 and 70, and
// make Size 32 + 42 = 74.
std::vector<TLayoutCase> LayoutCases()
{
    // Cost centre records are 34 bytes: a 4-byte id, then 30 bytes of name. So "Sales" fills 10
    // bytes at 8, 20 zero bytes follow up to 38, and 15 code units fill the second name exactly.
    // The print job list and the raw UserDetailsRequired bytes show integers high byte first,
    // while text is two bytes per unit, low byte first. The logo length 5 leaves Customization's
    // last text at the odd offset 71. The last raw case keeps the declared header size of 8 for a
    // 4-byte payload.
    return {
        {"SimplePopup",
         BuildSimplePopup(u"Hello"),
         1001,
         4,
         14,
         {TIntegerAt{0, 10}, TTextAt{4, u"Hello"}}},
        // The type travels whole; the client takes its lowest byte.
        {"PrintJobMessageAction",
         BuildPrintJobMessageAction(5, 256 + 5, u"hi"),
         1002,
         12,
         16,
         {TIntegerAt{0, 5}, TIntegerAt{4, 261}, TIntegerAt{8, 4}, TTextAt{12, u"hi"}}},
        {"PrintJobDetails",
         BuildPrintJobDetails(9, 3, u"doc", u"prn", u"held", u"12:00", u"0.10", u"A4"),
         1003,
         32,
         32 + 6 + 6 + 8 + 10 + 8 + 4,
         {TIntegerAt{0, 9}, TIntegerAt{4, 3}, TIntegerAt{8, 6}, TIntegerAt{12, 6},
          TIntegerAt{16, 8}, TIntegerAt{20, 10}, TIntegerAt{24, 8}, TIntegerAt{28, 4},
          TTextAt{32, u"doc"}, TTextAt{38, u"prn"}, TTextAt{44, u"held"}, TTextAt{52, u"12:00"},
          TTextAt{62, u"0.10"}, TTextAt{70, u"A4"}}},
        // Records are copied byte for byte by the client: the id is little-endian, the name
        // padded with zeros to 30 bytes.
        {"CostCenterList",
         BuildCostCenterList({{5, u"Sales"}, {-2, u"ABCDEFGHIJKLMNO"}}),
         1004,
         4,
         4 + 2 * 34,
         {TIntegerAt{0, 2}, TBytesAt{4, {0x05, 0x00, 0x00, 0x00}}, TTextAt{8, u"Sales"},
          TBytesAt{18, TBytes(20, 0)}, TBytesAt{38, {0xFE, 0xFF, 0xFF, 0xFF}},
          TTextAt{42, u"ABCDEFGHIJKLMNO"}}},
        {"CostCenterList empty", BuildCostCenterList({}), 1004, 4, 4, {TIntegerAt{0, 0}}},
        {"PrintJobDetailsRequired",
         BuildPrintJobDetailsRequired(42),
         1005,
         4,
         4,
         {TIntegerAt{0, 42}}},
        {"PrintJobList",
         BuildPrintJobList({1, 256, -1}),
         1006,
         4,
         16,
         {TIntegerAt{0, 3}, TBytesAt{4, {0, 0, 0, 1, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}}}},
        {"Customization",
         BuildCustomization(u"Our site", u"https://e.org", Logo, u"Custom", false, true),
         1007,
         24,
         24 + 16 + 26 + 5 + 12,
         {TIntegerAt{0, 16}, TIntegerAt{4, 26}, TIntegerAt{8, 5}, TIntegerAt{12, 12},
          TIntegerAt{16, 0}, TIntegerAt{20, 1}, TTextAt{24, u"Our site"},
          TTextAt{40, u"https://e.org"}, TBytesAt{66, Logo}, TTextAt{71, u"Custom"}}},
        {"Customization without logo",
         BuildCustomization(u"", u"", {}, u"", true, false),
         1007,
         24,
         24,
         {TIntegerAt{0, 0}, TIntegerAt{4, 0}, TIntegerAt{8, 0}, TIntegerAt{12, 0},
          TIntegerAt{16, 1}, TIntegerAt{20, 0}}},
        {"Preview",
         BuildPreview(TBytes{7, 8, 9}),
         1008,
         4,
         7,
         {TIntegerAt{0, 3}, TBytesAt{4, {7, 8, 9}}}},
        // Raw bytes, so that the byte order of the fixed part is pinned down too.
        {"UserDetailsRequired",
         BuildUserDetailsRequired(8, u"ab"),
         1009,
         8,
         12,
         {TBytesAt{0, {0, 0, 0, 8, 0, 0, 0, 4, 'a', 0, 'b', 0}}}},
        // Document name of 10 code units, job code of 6, price of 4, 3 pages: the texts stand
        // at 20, 40 and 52.
        {"JobCode",
         BuildJobCode(7, u"report.doc", u"123456", 3, u"0.20"),
         1011,
         20,
         60,
         {TIntegerAt{0, 7}, TIntegerAt{4, 20}, TIntegerAt{8, 12}, TIntegerAt{12, 3},
          TIntegerAt{16, 8}, TTextAt{20, u"report.doc"}, TTextAt{40, u"123456"},
          TTextAt{52, u"0.20"}}},
        {"CustomerInfo",
         BuildCustomerInfo(11, 3, u"1.00", u"2.50", u"de"),
         1012,
         20,
         40,
         {TIntegerAt{0, 11}, TIntegerAt{4, 8}, TIntegerAt{8, 8}, TIntegerAt{12, 4},
          TIntegerAt{16, 3}, TTextAt{20, u"1.00"}, TTextAt{28, u"2.50"}, TTextAt{36, u"de"}}},
        {"Raw without payload", BuildRawCommand(1010, 0, {}), 1010, 0, 0, {}},
        {"Raw with a header size of its own",
         BuildRawCommand(1005, 8, {0, 0, 0, 7}),
         1005,
         8,
         4,
         {TIntegerAt{0, 7}}},
    };
}

// One header comparison covers magic, command, size and header size. The size assertion stops a
// case before fields are read from a short payload.
TEST(SimProtocolTest, BuildersLayOutTheServerCommandsAsTheClientDecodesThem)
{
    for (const TLayoutCase& c : LayoutCases()) {
        SCOPED_TRACE(c.Name);
        const TSimPacket& packet = c.Packet;
        EXPECT_EQ(packet.Header,
                  (TKarvexClientPacketHeader{ClientPacketMagic, c.Command, c.Size, c.HeaderSize}));
        ASSERT_EQ(packet.Payload.size(), c.Size);
        for (const TField& field : c.Fields) {
            if (const auto* integer = std::get_if<TIntegerAt>(&field)) {
                EXPECT_EQ(ReadPayloadInteger(packet.Payload, integer->Offset), integer->Value)
                    << "integer at " << integer->Offset;
            } else if (const auto* text = std::get_if<TTextAt>(&field)) {
                EXPECT_EQ(ReadPayloadText(packet.Payload, text->Offset,
                                          static_cast<std::int64_t>(text->Text.size() * 2)),
                          text->Text)
                    << "text at " << text->Offset;
            } else {
                const auto& bytes = std::get<TBytesAt>(field);
                // Checked first so the comparison below never builds an iterator past the
                // payload's end.
                ASSERT_LE(bytes.Offset + bytes.Bytes.size(), packet.Payload.size());
                EXPECT_EQ(TBytes(packet.Payload.begin() + bytes.Offset,
                                 packet.Payload.begin() + bytes.Offset +
                                     static_cast<std::ptrdiff_t>(bytes.Bytes.size())),
                          bytes.Bytes)
                    << "bytes at " << bytes.Offset;
            }
        }
    }
}

TEST(SimProtocolTest, CostCenterNameLongerThanItsRecordIsRefused)
{
    // A 16-unit name needs 32 bytes, two more than the 30-byte name field, so the builder throws
    // rather than cutting it short.
    EXPECT_THROW(BuildCostCenterList({{1, u"ABCDEFGHIJKLMNOP"}}), ESimProtocolError);
}

TEST(SimProtocolTest, FramedPacketIsTheEncryptedHeaderThenWholePaddedBlocks)
{
    const TAESDataBlock key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const TSimPacket packet = BuildJobCode(7, u"report.doc", u"123456", 3, u"0.20");
    TKarvexIPCrypt crypt;
    TBytes wire = FrameSimPacket(crypt, packet, key);
    // The 60-byte JobCode payload rounds up to four 16-byte blocks, so 64 bytes follow the 16-byte
    // encrypted header.
    ASSERT_EQ(wire.size(), 16u + 64u);

    TAESDataBlock header{};
    std::copy_n(wire.begin(), 16, header.begin());
    // The header is encrypted as a single block, so it decrypts on its own without the payload.
    crypt.CryptBlock(cmDecrypt, header, key);
    EXPECT_EQ(BlockToHeader(header), packet.Header);

    TBytes payload(wire.begin() + 16, wire.end());
    // The padding decrypts to zeros, which the expected bytes get by being resized to 64.
    crypt.CryptAndAlignBuffer(cmDecrypt, payload, key);
    TBytes expected = packet.Payload;
    expected.resize(64, 0);
    EXPECT_EQ(payload, expected);

    // An empty payload adds no blocks, leaving only the header block.
    EXPECT_EQ(FrameSimPacket(crypt, BuildRawCommand(1010, 0, {}), key).size(), 16u);
}

// Builds a header with the client magic; the tests vary only the code, size and header size.
TKarvexClientPacketHeader Header(std::uint32_t ACode, std::uint32_t ASize,
                                 std::uint32_t AHeaderSize)
{
    return {ClientPacketMagic, ACode, ASize, AHeaderSize};
}

// Command 9 laid out by hand: job 7, tag data of 3 code units, tag password of 2, cancel false.
TBytes SetUserDetailsBytes()
{
    // The 16-byte fixed part holds the job, the lengths 6 and 4, and the cancel integer. The tag
    // data starts at 16, the password at 22, and the layout ends at 26.
    return {0, 0, 0, 7, 0, 0, 0, 6, 0, 0, 0, 4, 0, 0, 0, 0, '1', 0, '2', 0, '3', 0, 'p', 0, 'w', 0};
}

TEST(SimProtocolTest, SetUserDetailsIsDecodedWithJobTagDataPasswordAndCancel)
{
    TBytes payload = SetUserDetailsBytes();
    payload.resize(32, 0); // as received: padded to whole blocks
    // Size 26 in the header, not the 32-byte buffer, bounds the texts, so the six padding zeros
    // are ignored.
    const TSimClientRequest request = DecodeClientRequest(Header(9, 26, 16), payload);
    EXPECT_EQ(request.Command, 9u);
    EXPECT_EQ(request.PrintJobID, 7);
    EXPECT_EQ(request.TagData, u"123");
    EXPECT_EQ(request.TagPassword.Value(), u"pw");
    EXPECT_FALSE(request.Cancel);

    TBytes cancelled = SetUserDetailsBytes();
    // Byte 15 is the low byte of the cancel integer at offset 12.
    cancelled[15] = 1;
    EXPECT_TRUE(DecodeClientRequest(Header(9, 26, 16), cancelled).Cancel);

    // With both lengths zero the fixed part alone is the whole request, and it decodes to empty
    // texts with cancel set.
    const TBytes empty = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const TSimClientRequest cancel = DecodeClientRequest(Header(9, 16, 16), empty);
    EXPECT_EQ(cancel.PrintJobID, 8);
    EXPECT_EQ(cancel.TagData, u"");
    EXPECT_EQ(cancel.TagPassword.Value(), u"");
    EXPECT_TRUE(cancel.Cancel);
}

TEST(SimProtocolTest, SetUserDetailsThatBreaksItsLayoutIsRefusedWithoutReadingPastIt)
{
    struct TCase
    {
        const char* Name;
        TKarvexClientPacketHeader Header;
        TBytes Payload;
        const char* Error;
    };
    // Copies AValue over the hand-made layout at AOffset: offset 4 replaces the tag data length,
    // offset 8 the password length.
    auto with = [](std::size_t AOffset, std::vector<std::uint8_t> AValue) {
        TBytes bytes = SetUserDetailsBytes();
        std::copy(AValue.begin(), AValue.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(AOffset));
        return bytes;
    };
    // Each message must name what broke. Size 40 exceeds the 26 bytes given. A password length of
    // 6 ends the texts at 16 + 6 + 6 = 28, past Size 26. The negative length -4 is refused by the
    // same check as an odd one. A tag data length near the largest 32-bit value must still be
    // reported by where it ends instead of being read.
    const TCase cases[] = {
        {"header size", Header(9, 26, 12), SetUserDetailsBytes(), "HeaderSize 12, expected 16"},
        {"size below the fixed part", Header(9, 12, 16), SetUserDetailsBytes(), "Size 12"},
        {"size beyond the data", Header(9, 40, 16), SetUserDetailsBytes(), "exceeds the 26 bytes"},
        {"odd tag data length", Header(9, 25, 16), with(4, {0, 0, 0, 5}), "even"},
        {"negative password length", Header(9, 26, 16), with(8, {0xFF, 0xFF, 0xFF, 0xFC}), "even"},
        {"texts past the size", Header(9, 26, 16), with(8, {0, 0, 0, 6}), "end at 28"},
        {"huge tag data length", Header(9, 26, 16), with(4, {0x7F, 0xFF, 0xFF, 0xFE}), "end at"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A decode that does not throw reaches ADD_FAILURE. Any other exception type escapes the
        // try and fails the test through gtest.
        try {
            DecodeClientRequest(c.Header, c.Payload);
            ADD_FAILURE() << "decoded";
        } catch (const ESimProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
            // Each message also names the command, "9 SetUserDetails".
            EXPECT_NE(std::string(e.what()).find("9 SetUserDetails"), std::string::npos);
        }
    }
}

TEST(SimProtocolTest, EveryClientCommandIsDecodedByItsLayout)
{
    struct TCase
    {
        std::uint32_t Code;
        std::uint32_t HeaderSize;
        TBytes Payload;
        const char* Description;
    };
    // In Login, the 2 at offset 4 and the 4 at offset 8 are the byte lengths of computer "P" and
    // user "b\"", with the texts from 12. The quote in the user name is doubled in the
    // description. Job ids read high byte first: 0, 0, 1, 0 gives 256, and four 0xFF bytes give
    // -1.
    const TCase cases[] = {
        {2,
         8,
         {0, 0, 0, 7, 0, 0, 0, 4},
         "2 PrintJobMessageReaction job=7 reaction=4 (pmrUserDetails)"},
        {3, 4, {0, 0, 1, 0}, "3 GetPrintJobDetails job=256"},
        {4, 0, {}, "4 GetCostCenters"},
        {5, 8, {0, 0, 0, 7, 0, 0, 0, 3}, "5 SetPrintJobDetails job=7 cost-center=3"},
        {6, 0, {}, "6 GetPrintJobList"},
        {7, 0, {}, "7 GetCustomization"},
        {8, 4, {0xFF, 0xFF, 0xFF, 0xFF}, "8 GetPrintJobPreview job=-1"},
        {10, 4, {0, 0, 0, 9}, "10 DeletePrintJob job=9"},
        {11, 0, {}, "11 KeepAlive"},
        {12, 0, {}, "12 GetCustomerInfo"},
        {1,
         12,
         {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 'P', 0, 'b', 0, '"', 0},
         "1 Login computer=\"P\" user=\"b\"\"\""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Code);
        const auto header =
            Header(c.Code, static_cast<std::uint32_t>(c.Payload.size()), c.HeaderSize);
        EXPECT_EQ(DescribeClientRequest(DecodeClientRequest(header, c.Payload)), c.Description);
        // The fixed part must have its exact size. The same payload four bytes longer, with the
        // header size raised by 4, is refused. A command without a fixed part refuses even four
        // zero bytes.
        if (c.HeaderSize > 0) {
            TBytes longer = c.Payload;
            longer.resize(longer.size() + 4, 0);
            EXPECT_THROW(
                DecodeClientRequest(
                    Header(c.Code, static_cast<std::uint32_t>(longer.size()), c.HeaderSize + 4),
                    longer),
                ESimProtocolError);
        } else {
            EXPECT_THROW(DecodeClientRequest(Header(c.Code, 4, 4), TBytes(4, 0)),
                         ESimProtocolError);
        }
    }
    // Code 13, the server command code 1011 and 0 are refused too.
    EXPECT_THROW(DecodeClientRequest(Header(13, 0, 0), {}), ESimProtocolError);
    EXPECT_THROW(DecodeClientRequest(Header(1011, 0, 0), {}), ESimProtocolError);
    EXPECT_THROW(DecodeClientRequest(Header(0, 0, 0), {}), ESimProtocolError);
}

TEST(SimProtocolTest, DescriptionsHideTheTagPasswordUnlessAskedAndCannotBreakTheLine)
{
    TSimClientRequest request;
    request.Command = 9;
    request.PrintJobID = 8;
    // A raw newline in the tag data would start a new log line that could pass for another
    // request; it is written as \x0A instead.
    request.TagData = u"tag\n1 Login";
    request.TagPassword.Assign(u"secret");
    request.Cancel = true;
    const std::string line = DescribeClientRequest(request);
    EXPECT_EQ(line,
              "9 SetUserDetails job=8 tag-data=\"tag\\x0A1 Login\" tag-password=*** cancel=true");
    EXPECT_EQ(line.find("secret"), std::string::npos);
    // Passing true shows the password quoted, for callers that ask for it.
    EXPECT_EQ(DescribeClientRequest(request, true),
              "9 SetUserDetails job=8 tag-data=\"tag\\x0A1 Login\" tag-password=\"secret\" "
              "cancel=true");

    // Backslashes stay as they are, while quotes are doubled inside the surrounding quotes.
    EXPECT_EQ(QuoteSimText(u"C:\\docs\\a \"b\".pdf"), "\"C:\\docs\\a \"\"b\"\".pdf\"");
    // Carriage return, tab, DEL and the C1 control U+009B become \x escapes with two hex digits,
    // while é is written as its UTF-8 bytes.
    EXPECT_EQ(QuoteSimText(u"\r\t\x7F\x9B\u00E9"), "\"\\x0D\\x09\\x7F\\x9B\xC3\xA9\"");
}

} // namespace

// The simulator and the client share one codec: what the one writes, the other reads back.
TEST(SimProtocolTest, TheClientsCodecReadsEveryBuiltCommandAndWritesEveryDecodedRequest)
{
    // The record the client's codec is expected to produce: id 5, with only the five name units of
    // "Sales" set.
    TKarvexClientCostcenter sales;
    sales.CostCenterID = 5;
    std::copy_n(u"Sales", 5, sales.ShortName.begin());
    // The builders and the client's structs order some fields differently: the action's type comes
    // after its text, and the job code's price before its page count. The expected values follow
    // the structs.
    const std::pair<TSimPacket, TKarvexServerCommand> commands[] = {
        {BuildSimplePopup(u"Hi"), TKarvexSimplePopup{u"Hi"}},
        {BuildPrintJobMessageAction(7, 2, u"Pay"), TKarvexPrintJobMessageAction{7, u"Pay", 2}},
        {BuildPrintJobDetails(1, 2, u"d", u"p", u"s", u"t", u"$", u"x"),
         TKarvexPrintJobDetails{1, 2, u"d", u"p", u"s", u"t", u"$", u"x"}},
        {BuildCostCenterList({{5, u"Sales"}}), TKarvexCostCenterList{{sales}}},
        {BuildPrintJobDetailsRequired(9), TKarvexPrintJobDetailsRequired{9}},
        {BuildPrintJobList({3, -4}), TKarvexPrintJobList{{3, -4}}},
        {BuildCustomization(u"L", u"U", TBytes{1, 2}, u"C", true, true),
         TKarvexCustomization{u"L", u"U", u"C", {1, 2}, true, true}},
        {BuildPreview(TBytes{7}), TKarvexPreview{{7}}},
        {BuildUserDetailsRequired(8, u"ab"), TKarvexUserDetailsRequired{8, u"ab"}},
        {BuildJobCode(7, u"r", u"12", 3, u"0.2"), TKarvexJobCode{7, u"r", u"12", u"0.2", 3}},
        {BuildCustomerInfo(11, 3, u"1", u"2", u"de"),
         TKarvexCustomerInfo{11, 3, u"1", u"2", u"de"}},
    };
    for (const auto& [packet, expected] : commands) {
        SCOPED_TRACE(packet.Header.Command);
        const TKarvexDecodedCommand decoded = DecodeServerCommand(packet.Header, packet.Payload);
        // Malformed must stay false, so the client accepts these payloads as well as decoding them
        // to equal values.
        EXPECT_FALSE(decoded.Malformed);
        EXPECT_EQ(decoded.Command, expected);
    }

    // Each client encoder's output, decoded by the simulator and described with the password
    // shown, must give this line. This ties the simulator's decoder to the client's encoder
    // layout.
    const std::pair<TKarvexClientCommand, const char*> requests[] = {
        {EncodeLogin(u"PC1", u"bob"), "1 Login computer=\"PC1\" user=\"bob\""},
        {EncodePrintJobMessageReaction(7, 1),
         "2 PrintJobMessageReaction job=7 reaction=1 (pmrAccept)"},
        {EncodeGetPrintJobDetails(3), "3 GetPrintJobDetails job=3"},
        {EncodeGetCostCenters(), "4 GetCostCenters"},
        {EncodeSetPrintJobDetails(7, 5), "5 SetPrintJobDetails job=7 cost-center=5"},
        {EncodeGetPrintJobList(), "6 GetPrintJobList"},
        {EncodeGetCustomization(), "7 GetCustomization"},
        {EncodeGetPrintJobPreview(8), "8 GetPrintJobPreview job=8"},
        {EncodeSetUserDetails(8, u"tag", u"pw", true),
         "9 SetUserDetails job=8 tag-data=\"tag\" tag-password=\"pw\" cancel=true"},
        {EncodeDeletePrintJob(9), "10 DeletePrintJob job=9"},
        {EncodeKeepAlive(), "11 KeepAlive"},
        {EncodeGetCustomerInfo(), "12 GetCustomerInfo"},
    };
    for (const auto& [request, description] : requests) {
        SCOPED_TRACE(description);
        EXPECT_EQ(DescribeClientRequest(
                      DecodeClientRequest(request.CommandHeader(), request.Data()), true),
                  description);
    }
}

/*
 * Tests the encoders of client requests and the decoder of server commands against payloads built
 * with TTestPayload. Every request must produce its known header and bytes. Every server command
 * must decode whole, decode the same when padded, and come out Malformed with an empty command
 * when truncated or when its lengths or counts do not fit the data. Further cases cover unknown
 * codes, texts and job lists cut to their caps and reported in Cuts and ListCut, and the bounds
 * checks of TKarvexPayloadReader.
 */
#include "link/KarvexWireCodec.h"

#include "TestPayload.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

// One encoded request, with the command code and fixed-part size its header must carry and the
// payload bytes it must hold.
struct TRequestCase
{
    const char* Name;
    TKarvexClientCommand Command;
    std::uint32_t Code;
    std::uint32_t HeaderSize;
    TBytes Payload;
};

// The payload builder is turned into bytes when each case is added. In the login case the fixed
// part is three integers (12 bytes): 1, then the byte lengths 6 and 6 of "PC1" and "bob", whose
// three code units take two bytes each.
std::vector<TRequestCase> RequestCases()
{
    std::vector<TRequestCase> cases;
    const auto add = [&](const char* AName, TKarvexClientCommand ACommand, std::uint32_t ACode,
                         std::uint32_t AHeaderSize, const TTestPayload& APayload) {
        cases.push_back({AName, std::move(ACommand), ACode, AHeaderSize, APayload.Bytes()});
    };
    add("login", EncodeLogin(u"PC1", u"bob"), 1, 12,
        TTestPayload().Int(1).Int(6).Int(6).Text(u"PC1").Text(u"bob"));
    // Empty names give lengths of 0 and no text bytes, yet the fixed part stays 12 bytes.
    add("login without names", EncodeLogin(u"", u""), 1, 12, TTestPayload().Int(1).Int(0).Int(0));
    add("reaction", EncodePrintJobMessageReaction(-7, 4), 2, 8, TTestPayload().Int(-7).Int(4));
    add("job details", EncodeGetPrintJobDetails(0x01020304), 3, 4, TTestPayload().Int(0x01020304));
    add("cost centers", EncodeGetCostCenters(), 4, 0, TTestPayload());
    add("set job details", EncodeSetPrintJobDetails(8, 42), 5, 8, TTestPayload().Int(8).Int(42));
    add("job list", EncodeGetPrintJobList(), 6, 0, TTestPayload());
    add("customization", EncodeGetCustomization(), 7, 0, TTestPayload());
    add("preview", EncodeGetPrintJobPreview(9), 8, 4, TTestPayload().Int(9));
    add("user details", EncodeSetUserDetails(8, u"1234", u"p\u00E4ss", false), 9, 16,
        TTestPayload().Int(8).Int(8).Int(8).Int(0).Text(u"1234").Text(u"p\u00E4ss"));
    add("user details cancelled", EncodeSetUserDetails(3, u"", u"", true), 9, 16,
        TTestPayload().Int(3).Int(0).Int(0).Int(1));
    add("delete", EncodeDeletePrintJob(-1), 10, 4, TTestPayload().Int(-1));
    add("keep-alive", EncodeKeepAlive(), 11, 0, TTestPayload());
    add("customer info", EncodeGetCustomerInfo(), 12, 0, TTestPayload());
    return cases;
}

// The expected header is built from the case: the magic, the code, the payload's size in bytes and
// the fixed-part size. Streaming the case name tells which case failed.
TEST(KarvexWireCodecTest, EveryRequestEncodesToItsKnownBytes)
{
    for (const TRequestCase& c : RequestCases()) {
        EXPECT_EQ(
            c.Command.CommandHeader(),
            (TKarvexClientPacketHeader{ClientPacketMagic, c.Code,
                                       static_cast<std::uint32_t>(c.Payload.size()), c.HeaderSize}))
            << c.Name;
        EXPECT_EQ(c.Command.Data(), c.Payload) << c.Name;
    }
}

// 12 bytes hold the three fixed integers. The 24 payload bytes are those 12 plus six code units of
// two bytes each.
TEST(KarvexWireCodecTest, LoginOfPC1AndBobHas24BytesAfterA12ByteFixedPart)
{
    const TKarvexClientCommand login = EncodeLogin(u"PC1", u"bob");
    const TAESDataBlock header = {0x99, 0x06, 0x76, 0x01, 0x01, 0x00, 0x00, 0x00,
                                  0x18, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00};
    EXPECT_EQ(HeaderToBlock(login.CommandHeader()), header);
    // Must match byte for byte what the login case in RequestCases builds with TTestPayload.
    const TBytes payload = {0,   0, 0,   1, 0,   0, 0,   6, 0,   0, 0,   6,
                            'P', 0, 'C', 0, '1', 0, 'b', 0, 'o', 0, 'b', 0};
    EXPECT_EQ(login.Data(), payload);
}

// A server payload with its code and declared fixed-part size, and the command it must decode to.
struct TCommandCase
{
    const char* Name;
    std::uint32_t Code;
    std::uint32_t HeaderSize;
    TBytes Payload;
    TKarvexServerCommand Expected;
};

// Copies the name's code units to the front of ShortName. The name must not be longer than that
// array.
TKarvexClientCostcenter Center(std::int32_t AID, const std::u16string& AName)
{
    TKarvexClientCostcenter center;
    center.CostCenterID = AID;
    std::copy(AName.begin(), AName.end(), center.ShortName.begin());
    return center;
}

// One valid payload of every command of the server, as the server lays it out.
std::vector<TCommandCase> CommandCases()
{
    // In each payload the integers come first, then the texts in order. Each text length is a byte
    // count, two per code unit. For 1003, the lengths 2, 4, 0, 2, 4, 2 give "a", "P1", an empty
    // text, "x", "$1" and "p", after the fields 5 and -3. For 1002 the expectation holds only the
    // low byte 0x02 of 0x0102. For 1006 the count 3 is followed by exactly three ids.
    return {
        {"1001 simple popup", 1001, 4, TTestPayload().Int(4).Text(u"Hi").Bytes(),
         TKarvexSimplePopup{u"Hi"}},
        {"1002 message action", 1002, 12,
         TTestPayload().Int(7).Int(0x0102).Int(6).Text(u"Pay").Bytes(),
         TKarvexPrintJobMessageAction{7, u"Pay", 0x02}},
        {"1003 details", 1003, 32,
         TTestPayload()
             .Int(5)
             .Int(-3)
             .Int(2)
             .Int(4)
             .Int(0)
             .Int(2)
             .Int(4)
             .Int(2)
             .Text(u"a")
             .Text(u"P1")
             .Text(u"x")
             .Text(u"$1")
             .Text(u"p")
             .Bytes(),
         TKarvexPrintJobDetails{5, -3, u"a", u"P1", u"", u"x", u"$1", u"p"}},
        {"1004 cost centers", 1004, 4,
         TTestPayload().Int(2).Record(0x01020304, u"Sales").Record(-1, u"").Bytes(),
         TKarvexCostCenterList{{Center(0x01020304, u"Sales"), Center(-1, u"")}}},
        {"1005 details required", 1005, 4, TTestPayload().Int(99).Bytes(),
         TKarvexPrintJobDetailsRequired{99}},
        {"1006 job list", 1006, 4, TTestPayload().Int(3).Int(1).Int(-2).Int(0x7FFFFFFF).Bytes(),
         TKarvexPrintJobList{{1, -2, 0x7FFFFFFF}}},
        {"1007 customization", 1007, 24,
         TTestPayload()
             .Int(2)
             .Int(4)
             .Int(3)
             .Int(2)
             .Int(1)
             .Int(0)
             .Text(u"L")
             .Text(u"ht")
             .Raw({0x89, 'P', 'N'})
             .Text(u"c")
             .Bytes(),
         TKarvexCustomization{u"L", u"ht", u"c", {0x89, 'P', 'N'}, true, false}},
        {"1008 preview", 1008, 4, TTestPayload().Int(2).Raw({0xFF, 0xD8}).Bytes(),
         TKarvexPreview{{0xFF, 0xD8}}},
        {"1009 user details required", 1009, 8, TTestPayload().Int(4).Int(4).Text(u"ab").Bytes(),
         TKarvexUserDetailsRequired{4, u"ab"}},
        {"1011 job code", 1011, 20,
         TTestPayload()
             .Int(8)
             .Int(2)
             .Int(4)
             .Int(3)
             .Int(2)
             .Text(u"d")
             .Text(u"42")
             .Text(u"1")
             .Bytes(),
         TKarvexJobCode{8, u"d", u"42", u"1", 3}},
        {"1012 customer info", 1012, 20,
         TTestPayload()
             .Int(11)
             .Int(2)
             .Int(4)
             .Int(4)
             .Int(6)
             .Text(u"1")
             .Text(u"22")
             .Text(u"de")
             .Bytes(),
         TKarvexCustomerInfo{11, 6, u"1", u"22", u"de"}},
    };
}

// The header declares the payload's own size with ClientPacketMagic, so only the code and the
// fixed-part size vary.
TKarvexDecodedCommand Decode(std::uint32_t ACode, std::uint32_t AHeaderSize, const TBytes& APayload)
{
    return DecodeServerCommand(
        {ClientPacketMagic, ACode, static_cast<std::uint32_t>(APayload.size()), AHeaderSize},
        APayload);
}

TEST(KarvexWireCodecTest, EveryServerCommandDecodesItsFields)
{
    for (const TCommandCase& c : CommandCases()) {
        const TKarvexDecodedCommand decoded = Decode(c.Code, c.HeaderSize, c.Payload);
        EXPECT_FALSE(decoded.Malformed) << c.Name;
        EXPECT_TRUE(decoded.Cuts.empty()) << c.Name;
        EXPECT_EQ(decoded.Command, c.Expected) << c.Name;

        // Padding up to the next block, as the receive thread hands it over, changes nothing.
        TBytes padded = c.Payload;
        // The payload is grown by zero bytes to PayloadBlockCount blocks of 16 bytes plus one more
        // block. The header still declares the unpadded size, so the result shows the decoder
        // stops at the declared size.
        padded.resize(PayloadBlockCount(padded.size()) * 16 + 16, 0);
        EXPECT_EQ(DecodeServerCommand({ClientPacketMagic, c.Code,
                                       static_cast<std::uint32_t>(c.Payload.size()), c.HeaderSize},
                                      padded)
                      .Command,
                  c.Expected)
            << c.Name << " padded";
    }
}

// Every proper prefix, including the empty one, must be rejected as a whole, with no partly filled
// command.
TEST(KarvexWireCodecTest, EveryTruncatedServerCommandIsMalformedAndDecodesNothing)
{
    for (const TCommandCase& c : CommandCases())
        for (std::size_t length = 0; length < c.Payload.size(); ++length) {
            const TBytes cut(c.Payload.begin(), c.Payload.begin() + length);
            const TKarvexDecodedCommand decoded = Decode(c.Code, c.HeaderSize, cut);
            EXPECT_TRUE(decoded.Malformed) << c.Name << " cut to " << length;
            EXPECT_TRUE(std::holds_alternative<std::monostate>(decoded.Command))
                << c.Name << " cut to " << length;
        }
}

// Each case declares a length, count or fixed-part size that reaches past the data or is negative.
// For example, "odd last byte outside" has 20 fixed bytes and 2 text bytes, but the length 3 needs
// byte 23.
TEST(KarvexWireCodecTest, LyingLengthsAndCountsAreMalformed)
{
    const struct
    {
        const char* Name;
        std::uint32_t Code;
        std::uint32_t HeaderSize;
        TBytes Payload;
    } cases[] = {
        {"text beyond the payload", 1001, 4, TTestPayload().Int(1000).Text(u"x").Bytes()},
        {"negative text length", 1002, 12, TTestPayload().Int(1).Int(0).Int(-2).Bytes()},
        {"largest text length", 1003, 32,
         TTestPayload().Int(1).Int(1).Int(0).Int(0).Int(0).Int(0).Int(0).Int(0x7FFFFFFF).Bytes()},
        {"largest cost center count", 1004, 4, TTestPayload().Int(0x7FFFFFFF).Bytes()},
        {"negative cost center count", 1004, 4, TTestPayload().Int(-1).Bytes()},
        {"one record short", 1004, 4, TTestPayload().Int(2).Record(1, u"a").Bytes()},
        {"negative job count", 1006, 4, TTestPayload().Int(-1).Bytes()},
        {"job count past the ids", 1006, 4, TTestPayload().Int(3).Int(1).Int(2).Bytes()},
        {"logo beyond the payload", 1007, 24,
         TTestPayload().Int(0).Int(0).Int(5).Int(0).Int(0).Int(0).Raw({1, 2}).Bytes()},
        {"negative preview count", 1008, 4, TTestPayload().Int(-5).Bytes()},
        {"document name beyond", 1009, 8, TTestPayload().Int(1).Int(10).Text(u"ab").Bytes()},
        {"header size beyond the payload", 1011, 0x7FFFFFF0,
         TTestPayload().Int(1).Int(0).Int(0).Int(1).Int(0).Bytes()},
        {"odd last byte outside", 1012, 20,
         TTestPayload().Int(1).Int(3).Int(0).Int(0).Int(0).Text(u"1").Bytes()},
    };
    for (const auto& c : cases) {
        const TKarvexDecodedCommand decoded = Decode(c.Code, c.HeaderSize, c.Payload);
        EXPECT_TRUE(decoded.Malformed) << c.Name;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(decoded.Command)) << c.Name;
    }
}

TEST(KarvexWireCodecTest, UnknownCodesDecodeToNothingWithoutBeingMalformed)
{
    // Covers zero, the request codes 1 and 12, codes just outside and between the server codes,
    // and the largest value. These decode to nothing without being flagged.
    for (const std::uint32_t code : {0u, 1u, 12u, 1000u, 1010u, 1013u, 0xFFFFFFFFu}) {
        const TKarvexDecodedCommand decoded = Decode(code, 4, TTestPayload().Int(1).Bytes());
        EXPECT_FALSE(decoded.Malformed) << code;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(decoded.Command)) << code;
    }
}

// The name of 1009 is found at a fixed position behind the two integers. The declared fixed-part
// size, even 0 or 0xFFFFFFFF, does not move it.
TEST(KarvexWireCodecTest, UserDetailsRequiredReadsItsNameBehindTheFixedFieldsWhateverHeaderSize)
{
    const TBytes payload = TTestPayload().Int(4).Int(4).Text(u"ab").Bytes();
    for (const std::uint32_t headerSize : {0u, 8u, 12u, 0xFFFFFFFFu})
        EXPECT_EQ(Decode(1009, headerSize, payload).Command,
                  TKarvexServerCommand(TKarvexUserDetailsRequired{4, u"ab"}))
            << headerSize;
}

TEST(KarvexWireCodecTest, LongTextsAreCutToTheirCapsAndReported)
{
    // A document name keeps its end; a surrogate pair at the cut goes whole.
    // 257 code units: the cut falls between the two halves of the leading pair.
    const std::u16string path =
        u"\U0001F600" + std::u16string(MaxShortTextLength - 6, u'p') + u"x.pdf";
    // The byte length declared for the name is twice its code units.
    const auto bytes = static_cast<std::int32_t>(path.size() * 2);
    TKarvexDecodedCommand decoded =
        Decode(1009, 8, TTestPayload().Int(1).Int(bytes).Text(path).Bytes());
    ASSERT_FALSE(decoded.Malformed);
    const auto& details = std::get<TKarvexUserDetailsRequired>(decoded.Command);
    // Keeping the last MaxShortTextLength units would start on the low half of the leading pair,
    // so the whole pair is dropped and MaxShortTextLength - 1 units remain. The cut reports the
    // original and kept lengths in code units.
    EXPECT_EQ(details.DocumentName, path.substr(2));
    EXPECT_EQ(decoded.Cuts, (std::vector<TKarvexTextCut>{
                                {CapDocumentName.Name, static_cast<std::int64_t>(path.size()),
                                 static_cast<std::int64_t>(MaxShortTextLength - 1)}}));

    // A price keeps its head; cuts before a malformed field are still reported.
    const std::u16string price(MaxShortTextLength + 10, u'9');
    decoded = Decode(1011, 20,
                     TTestPayload()
                         .Int(1)
                         .Int(0)
                         .Int(0)
                         .Int(1)
                         .Int(static_cast<std::int32_t>(price.size() * 2))
                         .Text(price)
                         .Bytes());
    EXPECT_EQ(std::get<TKarvexJobCode>(decoded.Command).Price, price.substr(0, MaxShortTextLength));
    // Here the over-long price bytes sit where the document name is read, so that name is cut
    // first. The next declared length, 100 bytes, runs past the data, so the command is malformed
    // but the earlier cut stays in Cuts.
    decoded = Decode(1011, 20,
                     TTestPayload()
                         .Int(1)
                         .Int(static_cast<std::int32_t>(price.size() * 2))
                         .Int(100)
                         .Int(1)
                         .Int(0)
                         .Text(price)
                         .Bytes());
    EXPECT_TRUE(decoded.Malformed);
    ASSERT_EQ(decoded.Cuts.size(), 1u);
    EXPECT_EQ(std::u16string(decoded.Cuts[0].Name), u"Document name");
}

// A print job list of AIDs ids numbered from 1, declaring ACount.
TBytes JobList(std::size_t ACount, std::size_t AIDs)
{
    TTestPayload payload;
    payload.Int(static_cast<std::int32_t>(ACount));
    for (std::size_t i = 1; i <= AIDs; ++i)
        payload.Int(static_cast<std::int32_t>(i));
    return payload.Bytes();
}

// Up to MaxPrintJobListLength ids are kept from the head. ListCut records the declared and kept
// counts only when the declared count exceeds the cap.
TEST(KarvexWireCodecTest, LongPrintJobListsKeepTheirHeadAndReportTheCut)
{
    struct TCase
    {
        const char* Name;
        std::size_t Count;
        std::size_t IDs;
        bool Malformed;
        std::size_t Kept;
        std::optional<TKarvexListCut> Cut;
    };
    const std::size_t max = MaxPrintJobListLength;
    const auto count = [](std::size_t AValue) { return static_cast<std::int64_t>(AValue); };
    const TCase cases[] = {
        {"at the cap", max, max, false, max, std::nullopt},
        {"one above the cap", max + 1, max + 1, false, max,
         TKarvexListCut{count(max + 1), count(max)}},
        {"far above the cap", 3 * max, 3 * max, false, max,
         TKarvexListCut{count(3 * max), count(max)}},
        // The whole list must still lie in the data, however much of it is kept.
        {"above the cap, ids missing", max + 10, max + 9, true, 0, std::nullopt},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TKarvexDecodedCommand decoded = Decode(1006, 4, JobList(c.Count, c.IDs));
        EXPECT_EQ(decoded.Malformed, c.Malformed);
        EXPECT_EQ(decoded.ListCut, c.Cut);
        if (c.Malformed)
            continue;
        const auto& ids = std::get<TKarvexPrintJobList>(decoded.Command).PrintJobIDs;
        ASSERT_EQ(ids.size(), c.Kept);
        // The ids ascend from 1, so a front of 1 and a back equal to the kept count prove the head
        // of the list was kept.
        EXPECT_EQ(ids.front(), 1);
        EXPECT_EQ(ids.back(), static_cast<std::int32_t>(c.Kept));
    }
}

// The data is 4 + 4 + 4 + 1 = 13 bytes. Text(5) consumes five bytes but reads only two code units,
// so the cursor reaches 13. Reads that reach past 13, start past it, or have a negative or huge
// length throw EPayloadRangeError.
TEST(KarvexWireCodecTest, PayloadReaderChecksEveryFieldAgainstTheEnd)
{
    const TBytes data = TTestPayload().Int(-2).Int(1).Text(u"ab").Raw({0x7F}).Bytes();
    TKarvexPayloadReader reader(data);
    EXPECT_EQ(reader.Integer(), -2);
    EXPECT_TRUE(reader.Boolean());
    EXPECT_EQ(reader.Text(5), u"ab") << "the odd last byte is consumed, not read";
    EXPECT_EQ(reader.Position(), 13);
    EXPECT_TRUE(reader.Bytes(0).empty()) << "an empty field at the very end";
    EXPECT_THROW(reader.Bytes(1), EPayloadRangeError);
    EXPECT_EQ(reader.Position(), 13) << "a failed read does not move the cursor";
    reader.Seek(14);
    EXPECT_THROW(reader.Bytes(0), EPayloadRangeError) << "a start beyond the end";
    reader.Seek(0);
    EXPECT_THROW(reader.Text(-2), EPayloadRangeError);
    EXPECT_THROW(reader.Bytes(std::int64_t{1} << 40), EPayloadRangeError);
}

} // namespace

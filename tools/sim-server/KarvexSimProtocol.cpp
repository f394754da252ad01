/*
 * Builds the server's commands as a header plus payload, frames them under a session key, and
 * decodes and describes what a client sends. Each builder turns its texts into UTF-16 byte blocks
 * with TextBytes and its lengths into fields with FieldLength, then hands both to Compose, which
 * lays out the fixed integers, appends the blocks in order and fills in the header. FrameSimPacket
 * then encrypts that header and payload for the wire. In the other direction, DecodeClientRequest
 * checks the code and the bytes received, then checks each layout with ExpectSizes and TextLengths
 * before reading any field. DescribeClientRequest and QuoteSimText turn the result into one report
 * line.
 */
#include "KarvexSimProtocol.h"

#include "link/KarvexIPCrypt.h"
#include "platform/ByteOrder.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

// This is the largest value a signed 32-bit length field holds, and every size limit below is
// measured against it. A size that passes therefore also fits the unsigned 32-bit header fields
// exactly.
constexpr std::int64_t MaxField = std::numeric_limits<std::int32_t>::max();

std::vector<std::uint8_t> TextBytes(const std::u16string& AText)
{
    // Each UTF-16 code unit takes two bytes, so an empty text gives an empty block with length 0.
    std::vector<std::uint8_t> bytes(AText.size() * 2);
    WritePayloadText(bytes, 0, AText);
    return bytes;
}

// A byte count for a length field of the payload, which the client reads as a signed integer.
std::int32_t FieldLength(std::size_t ACount, const char* AWhat)
{
    // The comparison is done in size_t, so a count above 2147483647 raises an error instead of
    // wrapping to a negative int32.
    if (ACount > static_cast<std::size_t>(MaxField))
        throw ESimProtocolError(std::string(AWhat) + " is too long for its length field");
    return static_cast<std::int32_t>(ACount);
}

// The fixed integer fields, then the texts and byte blocks back to back from HeaderSize on.
TSimPacket Compose(std::uint32_t ACode, std::initializer_list<std::int32_t> AFixed,
                   std::initializer_list<std::span<const std::uint8_t>> ABlocks)
{
    // Every fixed field is 4 bytes, so the eight fields of BuildPrintJobDetails give a HeaderSize
    // of 32.
    const std::size_t headerSize = 4 * AFixed.size();
    std::size_t size = headerSize;
    for (const auto block : ABlocks) {
        // The check subtracts instead of adding, so the check itself cannot overflow. The running
        // total thus never exceeds MaxField, and the casts to uint32 below are exact.
        if (block.size() > static_cast<std::size_t>(MaxField) - size)
            throw ESimProtocolError("command " + std::to_string(ACode) +
                                    " would be larger than a packet can be");
        size += block.size();
    }
    TSimPacket packet;
    // Size counts the whole payload and HeaderSize counts only the fixed part. For example, a
    // JobCode with a 10-character document, a 6-character code and a 4-character price has 5
    // fields (HeaderSize 20) and blocks of 20 + 12 + 8 bytes, so Size is 60.
    packet.Header = {ClientPacketMagic, ACode, static_cast<std::uint32_t>(size),
                     static_cast<std::uint32_t>(headerSize)};
    packet.Payload.resize(size);
    std::int64_t offset = 0;
    for (const std::int32_t value : AFixed) {
        WritePayloadInteger(packet.Payload, offset, value);
        offset += 4;
    }
    // The blocks go back to back in the order given, which must match the order of their length
    // fields among the fixed integers.
    for (const auto block : ABlocks) {
        std::copy(block.begin(), block.end(), packet.Payload.begin() + offset);
        offset += static_cast<std::int64_t>(block.size());
    }
    return packet;
}

// This gives the code followed by its name, as in "9 SetUserDetails". For a code outside the
// table, SimCommandName is empty, so only the number and a space remain.
std::string Name(std::uint32_t ACode)
{
    return std::to_string(ACode) + " " + SimCommandName(ACode);
}

void ExpectSizes(const TKarvexClientPacketHeader& AHeader, std::uint32_t AHeaderSize,
                 bool AFixedOnly)
{
    // HeaderSize must match exactly. With AFixedOnly, Size must equal it as well, since no text
    // follows. Otherwise Size may be larger, and TextLengths then pins it down.
    if (AHeader.HeaderSize != AHeaderSize)
        throw ESimProtocolError(Name(AHeader.Command) + ": HeaderSize " +
                                std::to_string(AHeader.HeaderSize) + ", expected " +
                                std::to_string(AHeaderSize));
    if (AFixedOnly ? AHeader.Size != AHeaderSize : AHeader.Size < AHeaderSize)
        throw ESimProtocolError(Name(AHeader.Command) + ": Size " + std::to_string(AHeader.Size) +
                                (AFixedOnly ? ", expected " : ", expected at least ") +
                                std::to_string(AHeaderSize));
}

// Two text lengths at AFirstField and AFirstField + 4; the texts follow the fixed part back to
// back and end exactly at Size.
std::pair<std::int32_t, std::int32_t> TextLengths(const TKarvexClientPacketHeader& AHeader,
                                                  std::span<const std::uint8_t> AData,
                                                  std::int64_t AFirstField, const char* AFirst,
                                                  const char* ASecond)
{
    // The caller has already used ExpectSizes to make HeaderSize cover both fields (12 for a
    // login, 16 for SetUserDetails), and data holds at least that many bytes.
    const std::int32_t first = ReadPayloadInteger(AData, AFirstField);
    const std::int32_t second = ReadPayloadInteger(AData, AFirstField + 4);
    for (const auto& [length, what] : {std::pair{first, AFirst}, std::pair{second, ASecond}}) {
        // The lengths are byte counts of UTF-16 text, so an odd count would split a code unit. A
        // negative count is rejected before the sum.
        if (length < 0 || length % 2 != 0)
            throw ESimProtocolError(Name(AHeader.Command) + ": length of the " + what + " is " +
                                    std::to_string(length) +
                                    ", expected an even number of bytes, 0 or more");
    }
    // The sum is done in int64, so two lengths near 2^31 cannot overflow. For example, a login
    // with HeaderSize 12, a 10-byte computer name and an 8-byte user name ends at 30, and Size
    // must be exactly 30. This also keeps every text inside data.
    const std::int64_t end = std::int64_t{AHeader.HeaderSize} + first + second;
    if (end != AHeader.Size)
        throw ESimProtocolError(Name(AHeader.Command) + ": the texts end at " +
                                std::to_string(end) + ", but Size is " +
                                std::to_string(AHeader.Size));
    return {first, second};
}

std::string ReactionName(std::int32_t AReaction)
{
    static constexpr const char* Names[] = {"pmrOk", "pmrAccept", "pmrDecline", "pmrCostCenter",
                                            "pmrUserDetails"};
    // The bound 5 matches the length of Names. Any other ordinal is printed as a bare number.
    if (AReaction >= 0 && AReaction < 5)
        return std::to_string(AReaction) + " (" + Names[AReaction] + ")";
    return std::to_string(AReaction);
}

} // namespace

std::string SimCommandName(std::uint32_t ACode)
{
    switch (ACode) {
    case cmdLogin:
        return "Login";
    case cmdPrintJobMessageReaction:
        return "PrintJobMessageReaction";
    case cmdGetPrintJobDetails:
        return "GetPrintJobDetails";
    case cmdGetCostCenters:
        return "GetCostCenters";
    case cmdSetPrintJobDetails:
        return "SetPrintJobDetails";
    case cmdGetPrintJobList:
        return "GetPrintJobList";
    case cmdGetCustomization:
        return "GetCustomization";
    case cmdGetPrintJobPreview:
        return "GetPrintJobPreview";
    case cmdSetUserDetails:
        return "SetUserDetails";
    case cmdDeletePrintJob:
        return "DeletePrintJob";
    case cmdKeepAlive:
        return "KeepAlive";
    case cmdGetCustomerInfo:
        return "GetCustomerInfo";
    case cmdSimplePopup:
        return "SimplePopup";
    case cmdPrintJobMessageAction:
        return "PrintJobMessageAction";
    case cmdPrintJobDetails:
        return "PrintJobDetails";
    case cmdCostCenterList:
        return "CostCenterList";
    case cmdPrintJobDetailsRequired:
        return "PrintJobDetailsRequired";
    case cmdPrintJobList:
        return "PrintJobList";
    case cmdCustomization:
        return "Customization";
    case cmdPreview:
        return "Preview";
    case cmdUserDetailsRequired:
        return "UserDetailsRequired";
    case cmdJobCode:
        return "JobCode";
    case cmdCustomerInfo:
        return "CustomerInfo";
    // An empty name is what Name and the header's contract rely on for unknown codes.
    default:
        return {};
    }
}

TSimPacket BuildSimplePopup(const std::u16string& AMessage)
{
    const auto message = TextBytes(AMessage);
    // The single length field puts the message at offset 4.
    return Compose(cmdSimplePopup, {FieldLength(message.size(), "the message")}, {message});
}

TSimPacket BuildPrintJobMessageAction(std::int32_t APrintJobID, std::int32_t AMessageType,
                                      const std::u16string& AMessage)
{
    const auto message = TextBytes(AMessage);
    return Compose(cmdPrintJobMessageAction,
                   {APrintJobID, AMessageType, FieldLength(message.size(), "the message")},
                   {message});
}

TSimPacket BuildPrintJobDetails(std::int32_t APrintJobID, std::int32_t ACostCenterID,
                                const std::u16string& ADocumentName,
                                const std::u16string& APrinterName, const std::u16string& AStatus,
                                const std::u16string& ASubmitted, const std::u16string& APrice,
                                const std::u16string& APaperItems)
{
    const auto document = TextBytes(ADocumentName);
    const auto printer = TextBytes(APrinterName);
    const auto status = TextBytes(AStatus);
    const auto submitted = TextBytes(ASubmitted);
    const auto price = TextBytes(APrice);
    const auto paper = TextBytes(APaperItems);
    // Six length fields follow the job and cost-center ids, in the same order as the six blocks.
    return Compose(
        cmdPrintJobDetails,
        {APrintJobID, ACostCenterID, FieldLength(document.size(), "the document name"),
         FieldLength(printer.size(), "the printer name"), FieldLength(status.size(), "the status"),
         FieldLength(submitted.size(), "the submitted text"),
         FieldLength(price.size(), "the price"), FieldLength(paper.size(), "the paper items")},
        {document, printer, status, submitted, price, paper});
}

TSimPacket BuildCostCenterList(const std::vector<TSimCostCenter>& ACostCenters)
{
    constexpr auto RecordSize = static_cast<std::size_t>(CostCenterRecordSize);
    // The check divides instead of multiplying, so count times RecordSize cannot overflow. Compose
    // then checks the total again, with the 4-byte count field added.
    if (ACostCenters.size() > static_cast<std::size_t>(MaxField) / RecordSize)
        throw ESimProtocolError("too many cost centers for one packet");
    std::vector<std::uint8_t> records(ACostCenters.size() * RecordSize);
    for (std::size_t i = 0; i < ACostCenters.size(); ++i) {
        const TSimCostCenter& center = ACostCenters[i];
        // 15 code units take 30 bytes, exactly the span written below. A shorter name leaves the
        // rest of its 30 bytes at the zero that vector construction gave them.
        if (center.ShortName.size() > 15)
            throw ESimProtocolError("the short name of cost center " +
                                    std::to_string(center.CostCenterID) +
                                    " has more than 15 characters");
        std::uint8_t* record = records.data() + i * RecordSize;
        // A negative id keeps its two's-complement bits through the cast.
        StoreLittleEndian32(record, static_cast<std::uint32_t>(center.CostCenterID));
        WritePayloadText(std::span<std::uint8_t>(record + 4, 30), 0, center.ShortName);
    }
    // The count field holds the number of records, not bytes. The cast is exact because of the
    // check above.
    return Compose(cmdCostCenterList, {static_cast<std::int32_t>(ACostCenters.size())}, {records});
}

TSimPacket BuildPrintJobDetailsRequired(std::int32_t APrintJobID)
{
    // There are no blocks, so Size equals HeaderSize, which is 4.
    return Compose(cmdPrintJobDetailsRequired, {APrintJobID}, {});
}

TSimPacket BuildPrintJobList(const std::vector<std::int32_t>& APrintJobIDs)
{
    // This is the same overflow-safe check. Each id is written as a 4-byte payload integer, back
    // to back after the count field.
    if (APrintJobIDs.size() > static_cast<std::size_t>(MaxField) / 4)
        throw ESimProtocolError("too many print job ids for one packet");
    std::vector<std::uint8_t> ids(APrintJobIDs.size() * 4);
    for (std::size_t i = 0; i < APrintJobIDs.size(); ++i)
        WritePayloadInteger(ids, static_cast<std::int64_t>(4 * i), APrintJobIDs[i]);
    return Compose(cmdPrintJobList, {static_cast<std::int32_t>(APrintJobIDs.size())}, {ids});
}

TSimPacket BuildCustomization(const std::u16string& ALinkText, const std::u16string& ALinkURL,
                              std::span<const std::uint8_t> ALogo,
                              const std::u16string& ACustomText, bool AAlwaysShowDetails,
                              bool AShowBalance)
{
    const auto linkText = TextBytes(ALinkText);
    const auto linkURL = TextBytes(ALinkURL);
    const auto customText = TextBytes(ACustomText);
    // Four length fields are followed by the two flags as 1 or 0, giving a HeaderSize of 24. The
    // logo goes as raw bytes between the link URL and the custom text.
    return Compose(
        cmdCustomization,
        {FieldLength(linkText.size(), "the link text"), FieldLength(linkURL.size(), "the link URL"),
         FieldLength(ALogo.size(), "the logo"), FieldLength(customText.size(), "the custom text"),
         AAlwaysShowDetails ? 1 : 0, AShowBalance ? 1 : 0},
        {linkText, linkURL, ALogo, customText});
}

TSimPacket BuildPreview(std::span<const std::uint8_t> APreview)
{
    // The length field is followed by the preview's bytes unchanged.
    return Compose(cmdPreview, {FieldLength(APreview.size(), "the preview")}, {APreview});
}

TSimPacket BuildUserDetailsRequired(std::int32_t APrintJobID, const std::u16string& ADocumentName)
{
    const auto document = TextBytes(ADocumentName);
    return Compose(cmdUserDetailsRequired,
                   {APrintJobID, FieldLength(document.size(), "the document name")}, {document});
}

TSimPacket BuildJobCode(std::int32_t APrintJobID, const std::u16string& ADocumentName,
                        const std::u16string& AJobCode, std::int32_t ANumberOfPages,
                        const std::u16string& APrice)
{
    const auto document = TextBytes(ADocumentName);
    const auto code = TextBytes(AJobCode);
    const auto price = TextBytes(APrice);
    // The page count sits between the job code's length and the price's length, so the order of
    // the fixed fields differs from the order of the parameters.
    return Compose(cmdJobCode,
                   {APrintJobID, FieldLength(document.size(), "the document name"),
                    FieldLength(code.size(), "the job code"), ANumberOfPages,
                    FieldLength(price.size(), "the price")},
                   {document, code, price});
}

TSimPacket BuildCustomerInfo(std::int32_t ACustomerID, std::int32_t ADefaultCostCenterID,
                             const std::u16string& APersonalBalance,
                             const std::u16string& ABudgetBalance,
                             const std::u16string& ALanguageCode)
{
    const auto personal = TextBytes(APersonalBalance);
    const auto budget = TextBytes(ABudgetBalance);
    const auto language = TextBytes(ALanguageCode);
    // The default cost center is the last fixed field, after the three lengths, although it is the
    // second parameter.
    return Compose(cmdCustomerInfo,
                   {ACustomerID, FieldLength(personal.size(), "the personal balance"),
                    FieldLength(budget.size(), "the budget balance"),
                    FieldLength(language.size(), "the language code"), ADefaultCostCenterID},
                   {personal, budget, language});
}

TSimPacket BuildRawCommand(std::uint32_t ACode, std::uint32_t AHeaderSize,
                           std::vector<std::uint8_t> APayload)
{
    // Nothing else is checked here. HeaderSize goes out as given, even larger than Size, so a raw
    // command can break the layout the client expects.
    if (APayload.size() > static_cast<std::size_t>(MaxField))
        throw ESimProtocolError("the payload is larger than a packet can be");
    TSimPacket packet;
    packet.Header = {ClientPacketMagic, ACode, static_cast<std::uint32_t>(APayload.size()),
                     AHeaderSize};
    packet.Payload = std::move(APayload);
    return packet;
}

std::vector<std::uint8_t> FrameSimPacket(TKarvexIPCrypt& ACrypt, const TSimPacket& APacket,
                                         const TAESDataBlock& ASessionKey)
{
    // The header is encrypted alone as one block. The payload is copied because
    // CryptAndAlignBuffer pads and encrypts the buffer it is given in place.
    TAESDataBlock header = HeaderToBlock(APacket.Header);
    ACrypt.CryptBlock(cmEncrypt, header, ASessionKey);
    std::vector<std::uint8_t> payload = APacket.Payload;
    ACrypt.CryptAndAlignBuffer(cmEncrypt, payload, ASessionKey);
    // On the wire the encrypted header comes first, immediately followed by the encrypted payload.
    std::vector<std::uint8_t> wire(header.size() + payload.size());
    std::copy(header.begin(), header.end(), wire.begin());
    std::copy(payload.begin(), payload.end(), wire.begin() + header.size());
    return wire;
}

TSimClientRequest DecodeClientRequest(const TKarvexClientPacketHeader& AHeader,
                                      std::span<const std::uint8_t> APayload)
{
    const std::uint32_t code = AHeader.Command;
    // Only codes from cmdLogin to cmdGetCustomerInfo are accepted. Every later message uses Name,
    // so it always has a table name.
    if (code < cmdLogin || code > cmdGetCustomerInfo)
        throw ESimProtocolError("unknown command " + std::to_string(code));
    // APayload holds whole decrypted blocks, padding included, so it may be longer than Size. data
    // keeps only the first Size bytes, so no read below can reach into the padding.
    if (AHeader.Size > APayload.size())
        throw ESimProtocolError(Name(code) + ": Size " + std::to_string(AHeader.Size) +
                                " exceeds the " + std::to_string(APayload.size()) +
                                " bytes received");
    const auto data = APayload.first(AHeader.Size);
    TSimClientRequest request;
    request.Command = code;
    switch (code) {
    case cmdLogin: {
        // A login has a 12-byte fixed part. Bytes 0 to 3 are not read here, the two text lengths
        // sit at 4 and 8, and the texts start at 12.
        ExpectSizes(AHeader, 12, false);
        const auto [computer, user] = TextLengths(AHeader, data, 4, "computer name", "user name");
        request.ComputerName = ReadPayloadText(data, 12, computer);
        // The user name starts right after the computer name's bytes.
        request.UserName = ReadPayloadText(data, 12 + std::int64_t{computer}, user);
        break;
    }
    case cmdPrintJobMessageReaction:
        // With the fixed part only, Size must be exactly 8.
        ExpectSizes(AHeader, 8, true);
        request.PrintJobID = ReadPayloadInteger(data, 0);
        request.ReactionType = ReadPayloadInteger(data, 4);
        break;
    case cmdSetPrintJobDetails:
        ExpectSizes(AHeader, 8, true);
        request.PrintJobID = ReadPayloadInteger(data, 0);
        request.CostCenterID = ReadPayloadInteger(data, 4);
        break;
    case cmdGetPrintJobDetails:
    case cmdGetPrintJobPreview:
    case cmdDeletePrintJob:
        ExpectSizes(AHeader, 4, true);
        request.PrintJobID = ReadPayloadInteger(data, 0);
        break;
    case cmdSetUserDetails: {
        // SetUserDetails puts the job at 0, the two lengths at 4 and 8, the cancel flag at 12 and
        // the texts from 16 on.
        ExpectSizes(AHeader, 16, false);
        request.PrintJobID = ReadPayloadInteger(data, 0);
        const auto [tagData, tagPassword] =
            TextLengths(AHeader, data, 4, "tag data", "tag password");
        request.Cancel = ReadPayloadBoolean(data, 12);
        request.TagData = ReadPayloadText(data, 16, tagData);
        request.TagPassword.Assign(ReadPayloadText(data, 16 + std::int64_t{tagData}, tagPassword));
        break;
    }
    default:
        // 4, 6, 7, 11, 12 carry nothing.
        ExpectSizes(AHeader, 0, true);
        break;
    }
    return request;
}

std::string DescribeClientRequest(const TSimClientRequest& ARequest, bool AShowTagPassword)
{
    std::string line = Name(ARequest.Command);
    // This is built once for every code and appended only by the cases that carry a job.
    const std::string job = " job=" + std::to_string(ARequest.PrintJobID);
    switch (ARequest.Command) {
    case cmdLogin:
        line += " computer=" + QuoteSimText(ARequest.ComputerName) +
                " user=" + QuoteSimText(ARequest.UserName);
        break;
    case cmdPrintJobMessageReaction:
        line += job + " reaction=" + ReactionName(ARequest.ReactionType);
        break;
    case cmdSetPrintJobDetails:
        line += job + " cost-center=" + std::to_string(ARequest.CostCenterID);
        break;
    case cmdGetPrintJobDetails:
    case cmdGetPrintJobPreview:
    case cmdDeletePrintJob:
        line += job;
        break;
    case cmdSetUserDetails:
        line +=
            job + " tag-data=" + QuoteSimText(ARequest.TagData) + " tag-password=" +
            (AShowTagPassword ? QuoteSimText(ARequest.TagPassword.Value()) : std::string("***")) +
            " cancel=" + (ARequest.Cancel ? "true" : "false");
        break;
    default:
        break;
    }
    return line;
}

std::string QuoteSimText(const std::u16string& AText)
{
    std::u16string quoted = u"\"";
    for (const char16_t unit : AText) {
        // C0 controls, DEL and C1 controls are escaped. For example, a tab becomes \x09 and U+0085
        // becomes \x85. Since every escaped unit is at most 0x9F, two hex digits always suffice
        // and the 8-byte buffer is never full.
        if (unit < 0x20 || unit == 0x7F || (unit >= 0x80 && unit <= 0x9F)) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02X", static_cast<unsigned>(unit));
            // The escape's characters are ASCII, so widening each one to char16_t is exact.
            for (const char* c = escape; *c != '\0'; ++c)
                quoted += static_cast<char16_t>(*c);
        } else if (unit == u'"') {
            quoted += u"\"\"";
        } else {
            quoted += unit;
        }
    }
    quoted += u'"';
    // The text is built in UTF-16 and converted only once, after the closing quote.
    return Utf16ToUtf8(quoted);
}

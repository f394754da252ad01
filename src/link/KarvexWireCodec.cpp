/*
 * Builds the client's request packets and decodes the server's command payloads. Each Encode
 * function sizes a TRequestBuilder to its fixed fields plus its texts, writes the integers and
 * UTF-16 texts through the payload writer, and frames the result with the magic, code, payload
 * size and HeaderSize. DecodeServerCommand walks the variant's alternatives at compile time to
 * find the one whose Code matches; that type's Read overload takes the fixed integers, seeks to
 * the variable part and reads capped texts and blocks. A range error from the payload reader marks
 * the result malformed, and cuts noted before it stay.
 */
#include "link/KarvexWireCodec.h"

#include "platform/ByteOrder.h"

#include <algorithm>
#include <utility>

namespace {

// A request whose payload holds the fixed integer fields, then the texts back to back.
class TRequestBuilder
{
public:
    // HeaderSize is both the size of the fixed part and the offset where the texts begin;
    // AVariableBytes adds their UTF-16 bytes, so the vector is allocated once at its final size.
    // FWriter is declared after FPayload, so it is built over the payload already sized.
    TRequestBuilder(TKarvexClientCommandCode ACode, std::uint32_t AHeaderSize,
                    std::size_t AVariableBytes = 0)
        : FCode(ACode), FHeaderSize(AHeaderSize), FPayload(AHeaderSize + AVariableBytes),
          FWriter(FPayload)
    {
    }
    TKarvexPayloadWriter& Fields() { return FWriter; }
    // Size in the header is the whole payload length, fixed part and texts together; the payload
    // is then moved out, so Finish is meant to be the builder's last call.
    TKarvexClientCommand Finish()
    {
        TKarvexClientCommand command;
        command.SetCommandHeader(
            {ClientPacketMagic, FCode, static_cast<std::uint32_t>(FPayload.size()), FHeaderSize});
        command.SetData(std::move(FPayload));
        return command;
    }

private:
    TKarvexClientCommandCode FCode;
    std::uint32_t FHeaderSize;
    // Sized once: the payload never moves, so no copy of a password is left behind.
    std::vector<std::uint8_t> FPayload;
    TKarvexPayloadWriter FWriter;
};

// The wire gives text lengths in bytes, two per UTF-16 unit: a text of 3 units is sent as 6.
std::int32_t ByteLength(std::u16string_view AText)
{
    return static_cast<std::int32_t>(AText.size() * 2);
}

// Requests whose only field is a print job id: a 4-byte fixed part and no texts.
TKarvexClientCommand EncodePrintJobRequest(TKarvexClientCommandCode ACode, std::int32_t APrintJobID)
{
    TRequestBuilder request(ACode, 4);
    request.Fields().Integer(APrintJobID);
    return request.Finish();
}

// Requests with no fields: HeaderSize 0 and an empty payload.
TKarvexClientCommand EncodeEmptyRequest(TKarvexClientCommandCode ACode)
{
    return TRequestBuilder(ACode, 0).Finish();
}

// Cuts a text down to ACap: the head, or the tail with KeepEnd. A surrogate pair is never split.
std::u16string CapText(std::u16string AText, const TKarvexTextCap& ACap)
{
    // A text at or below the cap comes back unchanged and nothing is noted as cut.
    if (AText.size() <= ACap.MaxLength)
        return AText;
    const auto isHigh = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
    const auto isLow = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
    if (ACap.KeepEnd) {
        // KeepEnd drops the head: with 300 units and a cap of 256 the first 44 go; a low surrogate
        // left first lost its high half, so it goes too, leaving 255.
        AText.erase(0, AText.size() - ACap.MaxLength);
        if (!AText.empty() && isLow(AText.front()))
            AText.erase(0, 1);
    } else {
        // Otherwise the tail is cut; a high surrogate left last lost its low half and is dropped.
        AText.resize(ACap.MaxLength);
        if (!AText.empty() && isHigh(AText.back()))
            AText.pop_back();
    }
    return AText;
}

// Reads one server command: the fixed fields from offset 0, then the variable part from the
// offset Variable() is given. Of a text only its capped part is read into memory.
class TCommandReader
{
public:
    TCommandReader(std::span<const std::uint8_t> AData, std::int64_t AHeaderSize,
                   TKarvexDecodedCommand& ADecoded)
        : FReader(AData), FHeaderSize(AHeaderSize), FCuts(ADecoded.Cuts), FListCut(ADecoded.ListCut)
    {
    }

    std::int32_t Integer() { return FReader.Integer(); }
    bool Boolean() { return FReader.Boolean(); }
    // The fixed fields are read: the texts and blocks start at HeaderSize.
    void Variable() { FReader.Seek(FHeaderSize); }
    void VariableAt(std::int64_t AOffset) { FReader.Seek(AOffset); }

    std::u16string Text(std::int32_t AByteLength, const TKarvexTextCap& ACap)
    {
        // The whole declared length is taken from the data, so the reader moves past all of it
        // even when only part is kept; an odd last byte is dropped by the division below.
        const auto bytes = FReader.Bytes(AByteLength);
        const auto units = static_cast<std::int64_t>(bytes.size() / 2);
        // One unit more than the cap, so that a surrogate pair at the cut is seen whole.
        const auto keep =
            std::min<std::int64_t>(units, static_cast<std::int64_t>(ACap.MaxLength) + 1);
        // With KeepEnd the read starts keep units before the end: 1000 units under a cap of 256
        // give keep 257 and an offset of 2 * 743 = 1486 bytes; CapText then trims the extra unit
        // or a split pair.
        const std::uint8_t* from = bytes.data() + (ACap.KeepEnd ? 2 * (units - keep) : 0);
        std::u16string text = CapText(LoadUtf16LE(from, static_cast<std::size_t>(keep)), ACap);
        // From counts units on the wire and To those kept, which is one below the cap when a
        // surrogate was dropped.
        if (units > static_cast<std::int64_t>(ACap.MaxLength))
            FCuts.push_back({ACap.Name, units, static_cast<std::int64_t>(text.size())});
        return text;
    }
    // A byte block is copied whole, with no cap of its own.
    std::vector<std::uint8_t> Block(std::int32_t ACount)
    {
        const auto bytes = FReader.Bytes(ACount);
        return {bytes.begin(), bytes.end()};
    }
    // ACount records of ARecordSize bytes, checked whole before anything is taken for them.
    std::span<const std::uint8_t> Records(std::int32_t ACount, std::int64_t ARecordSize)
    {
        // The product is formed in 64 bits, so a count near 2^31 times a record size cannot wrap
        // before Bytes checks it against the data.
        return FReader.Bytes(std::int64_t{ACount} * ARecordSize);
    }
    // How many of ACount list entries to keep; a longer list is noted as cut.
    std::size_t ListLength(std::size_t ACount, std::size_t AMax)
    {
        // A longer list is noted in the decoded command's ListCut: 150000 ids under a cap of
        // 100000 give {150000, 100000}.
        if (ACount <= AMax)
            return ACount;
        FListCut =
            TKarvexListCut{static_cast<std::int64_t>(ACount), static_cast<std::int64_t>(AMax)};
        return AMax;
    }

private:
    TKarvexPayloadReader FReader;
    std::int64_t FHeaderSize;
    std::vector<TKarvexTextCut>& FCuts;
    std::optional<TKarvexListCut>& FListCut;
};

// Each Read takes the fixed fields in wire order, then calls Variable(), then reads the texts in
// the order their lengths were given.
void Read(TCommandReader& AReader, TKarvexSimplePopup& ACommand)
{
    const std::int32_t length = AReader.Integer();
    AReader.Variable();
    ACommand.Message = AReader.Text(length, CapMessage);
}

void Read(TCommandReader& AReader, TKarvexPrintJobMessageAction& ACommand)
{
    ACommand.PrintJobID = AReader.Integer();
    // Only the lowest byte of the wire integer is kept: 0x0102 gives 2.
    ACommand.MessageType = static_cast<std::uint8_t>(AReader.Integer() & 0xFF);
    const std::int32_t length = AReader.Integer();
    AReader.Variable();
    ACommand.Message = AReader.Text(length, CapMessage);
}

void Read(TCommandReader& AReader, TKarvexPrintJobDetails& ACommand)
{
    ACommand.PrintJobID = AReader.Integer();
    ACommand.CostCenterID = AReader.Integer();
    // The six lengths come first, in the same order as the six texts read below.
    std::int32_t lengths[6];
    for (std::int32_t& length : lengths)
        length = AReader.Integer();
    AReader.Variable();
    ACommand.DocumentName = AReader.Text(lengths[0], CapDocumentName);
    ACommand.PrinterName = AReader.Text(lengths[1], CapPrinterName);
    ACommand.Status = AReader.Text(lengths[2], CapStatus);
    ACommand.Submitted = AReader.Text(lengths[3], CapSubmitted);
    ACommand.Price = AReader.Text(lengths[4], CapPrice);
    ACommand.PaperItems = AReader.Text(lengths[5], CapPaperItems);
}

void Read(TCommandReader& AReader, TKarvexCostCenterList& ACommand)
{
    const std::int32_t count = AReader.Integer();
    AReader.Variable();
    // Records checks count times CostCenterRecordSize against the data before the resize below
    // allocates anything.
    const auto records = AReader.Records(count, CostCenterRecordSize);
    ACommand.CostCenters.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < ACommand.CostCenters.size(); ++i) {
        const std::uint8_t* record = records.data() + i * CostCenterRecordSize;
        auto& center = ACommand.CostCenters[i];
        // The record is taken as it lies in memory on the server: the id little-endian.
        center.CostCenterID = static_cast<std::int32_t>(LoadLittleEndian32(record));
        // The name fills the rest of the record: exactly as many UTF-16 units as ShortName holds,
        // copied in as they are.
        const std::u16string name = LoadUtf16LE(record + 4, center.ShortName.size());
        std::copy(name.begin(), name.end(), center.ShortName.begin());
    }
}

void Read(TCommandReader& AReader, TKarvexPrintJobDetailsRequired& ACommand)
{
    ACommand.PrintJobID = AReader.Integer();
}

void Read(TCommandReader& AReader, TKarvexPrintJobList& ACommand)
{
    const std::int32_t count = AReader.Integer();
    AReader.Variable();
    // The whole list must lie in the data; only its head is kept.
    const auto ids = AReader.Records(count, 4);
    ACommand.PrintJobIDs.resize(
        AReader.ListLength(static_cast<std::size_t>(count), MaxPrintJobListLength));
    for (std::size_t i = 0; i < ACommand.PrintJobIDs.size(); ++i)
        ACommand.PrintJobIDs[i] = static_cast<std::int32_t>(LoadBigEndian32(ids.data() + 4 * i));
}

void Read(TCommandReader& AReader, TKarvexCustomization& ACommand)
{
    const std::int32_t linkTextLength = AReader.Integer();
    const std::int32_t linkURLLength = AReader.Integer();
    const std::int32_t logoCount = AReader.Integer();
    const std::int32_t customTextLength = AReader.Integer();
    // The two Booleans follow the four lengths inside the fixed part.
    ACommand.AlwaysShowDetails = AReader.Boolean();
    ACommand.ShowBalance = AReader.Boolean();
    AReader.Variable();
    ACommand.LinkText = AReader.Text(linkTextLength, CapLinkText);
    ACommand.LinkURL = AReader.Text(linkURLLength, CapLinkURL);
    // On the wire the logo block lies between the link URL and the custom text, so the read order
    // here must stay.
    ACommand.Logo = AReader.Block(logoCount);
    ACommand.CustomText = AReader.Text(customTextLength, CapCustomText);
}

void Read(TCommandReader& AReader, TKarvexPreview& ACommand)
{
    const std::int32_t count = AReader.Integer();
    AReader.Variable();
    // The preview is an uncapped byte block whose size is the one fixed field.
    ACommand.Preview = AReader.Block(count);
}

void Read(TCommandReader& AReader, TKarvexUserDetailsRequired& ACommand)
{
    ACommand.PrintJobID = AReader.Integer();
    const std::int32_t length = AReader.Integer();
    // The name lies directly behind the two fixed fields, whatever HeaderSize says.
    AReader.VariableAt(8);
    ACommand.DocumentName = AReader.Text(length, CapDocumentName);
}

void Read(TCommandReader& AReader, TKarvexJobCode& ACommand)
{
    ACommand.PrintJobID = AReader.Integer();
    const std::int32_t documentNameLength = AReader.Integer();
    const std::int32_t jobCodeLength = AReader.Integer();
    // NumberOfPages sits among the lengths, between the job code's and the price's, so the fixed
    // fields must be read in this order.
    ACommand.NumberOfPages = AReader.Integer();
    const std::int32_t priceLength = AReader.Integer();
    AReader.Variable();
    ACommand.DocumentName = AReader.Text(documentNameLength, CapDocumentName);
    ACommand.JobCode = AReader.Text(jobCodeLength, CapJobCode);
    ACommand.Price = AReader.Text(priceLength, CapPrice);
}

void Read(TCommandReader& AReader, TKarvexCustomerInfo& ACommand)
{
    ACommand.CustomerID = AReader.Integer();
    const std::int32_t personalBalanceLength = AReader.Integer();
    const std::int32_t budgetBalanceLength = AReader.Integer();
    const std::int32_t languageCodeLength = AReader.Integer();
    // DefaultCostCenterID follows the three lengths in the fixed part.
    ACommand.DefaultCostCenterID = AReader.Integer();
    AReader.Variable();
    ACommand.PersonalBalance = AReader.Text(personalBalanceLength, CapPersonalBalance);
    ACommand.BudgetBalance = AReader.Text(budgetBalanceLength, CapBudgetBalance);
    ACommand.LanguageCode = AReader.Text(languageCodeLength, CapLanguageCode);
}

// The command type of ACode among the alternatives of TKarvexServerCommand from AIndex on; false
// when none has that code.
template <std::size_t AIndex = 1>
bool ReadCommand(std::uint32_t ACode, TCommandReader& AReader, TKarvexServerCommand& ACommand)
{
    // Index 1 skips monostate; past the last alternative the code matched none, so nothing of the
    // payload is read and the command stays monostate.
    if constexpr (AIndex == std::variant_size_v<TKarvexServerCommand>) {
        return false;
    } else {
        using TCommand = std::variant_alternative_t<AIndex, TKarvexServerCommand>;
        // A match reads into a fresh value and moves it into ACommand only after Read returns, so
        // a range error thrown midway leaves ACommand monostate.
        if (ACode != TCommand::Code)
            return ReadCommand<AIndex + 1>(ACode, AReader, ACommand);
        TCommand command;
        Read(AReader, command);
        ACommand = std::move(command);
        return true;
    }
}

} // namespace

TKarvexClientCommand EncodeLogin(std::u16string_view AComputerName, std::u16string_view AUserName)
{
    // A 12-byte fixed part holds a constant 1 and the byte lengths of both names; the texts follow
    // unterminated, computer name first.
    TRequestBuilder request(cmdLogin, 12, (AComputerName.size() + AUserName.size()) * 2);
    request.Fields()
        .Integer(1)
        .Integer(ByteLength(AComputerName))
        .Integer(ByteLength(AUserName))
        .Text(AComputerName)
        .Text(AUserName);
    return request.Finish();
}

TKarvexClientCommand EncodePrintJobMessageReaction(std::int32_t APrintJobID,
                                                   std::uint8_t AReactionType)
{
    TRequestBuilder request(cmdPrintJobMessageReaction, 8);
    // The reaction byte is widened and written as a full integer field.
    request.Fields().Integer(APrintJobID).Integer(AReactionType);
    return request.Finish();
}

TKarvexClientCommand EncodeGetPrintJobDetails(std::int32_t APrintJobID)
{
    return EncodePrintJobRequest(cmdGetPrintJobDetails, APrintJobID);
}

TKarvexClientCommand EncodeGetCostCenters()
{
    return EncodeEmptyRequest(cmdGetCostCenters);
}

TKarvexClientCommand EncodeSetPrintJobDetails(std::int32_t APrintJobID, std::int32_t ACostcenterID)
{
    TRequestBuilder request(cmdSetPrintJobDetails, 8);
    request.Fields().Integer(APrintJobID).Integer(ACostcenterID);
    return request.Finish();
}

TKarvexClientCommand EncodeGetPrintJobList()
{
    return EncodeEmptyRequest(cmdGetPrintJobList);
}

TKarvexClientCommand EncodeGetCustomization()
{
    return EncodeEmptyRequest(cmdGetCustomization);
}

TKarvexClientCommand EncodeGetPrintJobPreview(std::int32_t APrintJobID)
{
    return EncodePrintJobRequest(cmdGetPrintJobPreview, APrintJobID);
}

TKarvexClientCommand EncodeSetUserDetails(std::int32_t APrintJobID, std::u16string_view ATagData,
                                          std::u16string_view ATagPassword, bool ACancel)
{
    // The 16-byte fixed part holds the id, both lengths and the cancel flag; the tag data and
    // password follow in that order, written into the buffer already at its final size.
    TRequestBuilder request(cmdSetUserDetails, 16, (ATagData.size() + ATagPassword.size()) * 2);
    request.Fields()
        .Integer(APrintJobID)
        .Integer(ByteLength(ATagData))
        .Integer(ByteLength(ATagPassword))
        .Boolean(ACancel)
        .Text(ATagData)
        .Text(ATagPassword);
    return request.Finish();
}

TKarvexClientCommand EncodeDeletePrintJob(std::int32_t APrintJobID)
{
    return EncodePrintJobRequest(cmdDeletePrintJob, APrintJobID);
}

TKarvexClientCommand EncodeKeepAlive()
{
    return EncodeEmptyRequest(cmdKeepAlive);
}

TKarvexClientCommand EncodeGetCustomerInfo()
{
    return EncodeEmptyRequest(cmdGetCustomerInfo);
}

TKarvexDecodedCommand DecodeServerCommand(const TKarvexClientPacketHeader& AHeader,
                                          std::span<const std::uint8_t> AData)
{
    TKarvexDecodedCommand decoded;
    // HeaderSize from the packet header becomes the offset where Variable() seeks.
    TCommandReader reader(AData, static_cast<std::int64_t>(AHeader.HeaderSize), decoded);
    try {
        // The result is ignored: an unknown code leaves Command monostate with Malformed false.
        ReadCommand(AHeader.Command, reader, decoded.Command);
    } catch (const EPayloadRangeError&) {
        // Command stays monostate; Cuts and ListCut keep whatever was noted before the throw.
        decoded.Malformed = true;
    }
    return decoded;
}

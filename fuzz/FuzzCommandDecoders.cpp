// The decoders of the server's commands, in process: the input is the same run of plaintext
// 16-byte blocks as the loopback receive-path target takes (packet headers and payload blocks as
// the server would frame them). Each header is checked like the receive thread checks it, its
// payload blocks are cut off the input, and the command goes straight to the wire codec, without
// cipher, sockets or threads. Every field of a decoded command is read, and what the decoder
// promises is checked: a malformed command yields nothing, every text stays within its cap.

#include "FuzzSupport.h"
#include "link/KarvexClientReceiveThread.h"
#include "link/KarvexWireCodec.h"

#include <cstdint>
#include <span>
#include <variant>

namespace {

// Folds what the decoder returned into a value the compiler cannot drop, so every byte of every
// text and block is read under AddressSanitizer.
std::uint64_t GSink = 0;

void Touch(std::uint64_t AValue)
{
    GSink = GSink * 31 + AValue;
}

void Touch(const std::u16string& AText, const TKarvexTextCap& ACap)
{
    FUZZ_CHECK(AText.size() <= ACap.MaxLength, "a text longer than its cap");
    for (const char16_t unit : AText)
        Touch(unit);
}

void Touch(std::span<const std::uint8_t> ABytes)
{
    for (const std::uint8_t byte : ABytes)
        Touch(byte);
}

// Reads every field of one decoded command.
struct TToucher
{
    void operator()(std::monostate) const {}
    void operator()(const TKarvexSimplePopup& ACommand) const
    {
        Touch(ACommand.Message, CapMessage);
    }
    void operator()(const TKarvexPrintJobMessageAction& ACommand) const
    {
        Touch(static_cast<std::uint32_t>(ACommand.PrintJobID) + ACommand.MessageType);
        Touch(ACommand.Message, CapMessage);
    }
    void operator()(const TKarvexPrintJobDetails& ACommand) const
    {
        Touch(static_cast<std::uint32_t>(ACommand.PrintJobID) +
              static_cast<std::uint32_t>(ACommand.CostCenterID));
        Touch(ACommand.DocumentName, CapDocumentName);
        Touch(ACommand.PrinterName, CapPrinterName);
        Touch(ACommand.Status, CapStatus);
        Touch(ACommand.Submitted, CapSubmitted);
        Touch(ACommand.Price, CapPrice);
        Touch(ACommand.PaperItems, CapPaperItems);
    }
    void operator()(const TKarvexCostCenterList& ACommand) const
    {
        for (const auto& center : ACommand.CostCenters) {
            Touch(static_cast<std::uint32_t>(center.CostCenterID));
            for (const char16_t unit : center.ShortName)
                Touch(unit);
        }
    }
    void operator()(const TKarvexPrintJobDetailsRequired& ACommand) const
    {
        Touch(static_cast<std::uint32_t>(ACommand.PrintJobID));
    }
    void operator()(const TKarvexPrintJobList& ACommand) const
    {
        for (const std::int32_t id : ACommand.PrintJobIDs)
            Touch(static_cast<std::uint32_t>(id));
    }
    void operator()(const TKarvexCustomization& ACommand) const
    {
        Touch(ACommand.LinkText, CapLinkText);
        Touch(ACommand.LinkURL, CapLinkURL);
        Touch(ACommand.CustomText, CapCustomText);
        Touch(ACommand.Logo);
        Touch(ACommand.AlwaysShowDetails + 2u * ACommand.ShowBalance);
    }
    void operator()(const TKarvexPreview& ACommand) const { Touch(ACommand.Preview); }
    void operator()(const TKarvexUserDetailsRequired& ACommand) const
    {
        Touch(static_cast<std::uint32_t>(ACommand.PrintJobID));
        Touch(ACommand.DocumentName, CapDocumentName);
    }
    void operator()(const TKarvexJobCode& ACommand) const
    {
        Touch(static_cast<std::uint32_t>(ACommand.PrintJobID) +
              static_cast<std::uint32_t>(ACommand.NumberOfPages));
        Touch(ACommand.DocumentName, CapDocumentName);
        Touch(ACommand.JobCode, CapJobCode);
        Touch(ACommand.Price, CapPrice);
    }
    void operator()(const TKarvexCustomerInfo& ACommand) const
    {
        Touch(static_cast<std::uint32_t>(ACommand.CustomerID) +
              static_cast<std::uint32_t>(ACommand.DefaultCostCenterID));
        Touch(ACommand.PersonalBalance, CapPersonalBalance);
        Touch(ACommand.BudgetBalance, CapBudgetBalance);
        Touch(ACommand.LanguageCode, CapLanguageCode);
    }
};

void DecodeOne(const TKarvexClientPacketHeader& AHeader, std::span<const std::uint8_t> APayload)
{
    const TKarvexDecodedCommand decoded = DecodeServerCommand(AHeader, APayload);
    if (decoded.Malformed)
        FUZZ_CHECK(std::holds_alternative<std::monostate>(decoded.Command),
                   "a malformed command decoded to a value");
    for (const TKarvexTextCut& cut : decoded.Cuts)
        FUZZ_CHECK(cut.To < cut.From, "a cut that did not shorten its text");
    std::visit(TToucher{}, decoded.Command);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    std::span<const std::uint8_t> input(AData, ASize);
    // Header after header, as the receive thread reads them; it stops where the receive thread
    // would drop the connection or wait for more.
    while (input.size() >= 16) {
        TAESDataBlock block;
        std::copy(input.begin(), input.begin() + 16, block.begin());
        input = input.subspan(16);
        const TKarvexClientPacketHeader header = BlockToHeader(block);
        const auto size = static_cast<std::int32_t>(header.Size);
        if (header.Magic != ClientPacketMagic || size > MaxReceivedPayloadSize)
            return 0;
        const std::size_t payloadBytes =
            size > 0 ? PayloadBlockCount(static_cast<std::size_t>(size)) * 16 : 0;
        if (payloadBytes > input.size())
            return 0;
        DecodeOne(header, input.first(payloadBytes));
        input = input.subspan(payloadBytes);
    }
    return 0;
}

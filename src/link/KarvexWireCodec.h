#pragma once

// The payloads of the BusinessServer protocol, without sockets, threads or events: one encoder
// per client request (1 to 12) that builds the framed command, and one decoder for the server's
// commands (1001 to 1012) that turns a received payload into a plain value of the command's
// type. Whatever transports and dispatches them (the server interface, the simulator, the test
// peers, the fuzz targets) shares this one reading of the wire.

#include "link/KarvexClientCommands.h"
#include "link/KarvexClientTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// How much of a text from the server decoding keeps, in UTF-16 code units; the rest is cut.
// Every text of the server's commands can end on screen, so none may take more memory than a
// window could show.
struct TKarvexTextCap
{
    std::size_t MaxLength;
    // Keep the end instead of the beginning.
    bool KeepEnd;
    const char16_t* Name;
};

// Names, codes, prices and balances: a line of a popup holds far fewer characters.
inline constexpr std::size_t MaxShortTextLength = 256;
// Free texts the server's administrator writes (the custom text, popup messages).
inline constexpr std::size_t MaxLongTextLength = 4096;
// Web addresses: more than browsers and servers commonly accept is of no use.
inline constexpr std::size_t MaxLinkURLLength = 2048;

// The window shows the file-name part of a document name, behind its last backslash or colon: a
// file name holds at most 255 characters on common file systems, so the last 256 of a long path
// keep it whole.
inline constexpr TKarvexTextCap CapDocumentName{MaxShortTextLength, true, u"Document name"};
inline constexpr TKarvexTextCap CapJobCode{MaxShortTextLength, false, u"Print code"};
inline constexpr TKarvexTextCap CapPrice{MaxShortTextLength, false, u"Price"};
inline constexpr TKarvexTextCap CapLinkText{MaxShortTextLength, false, u"Link text"};
inline constexpr TKarvexTextCap CapLinkURL{MaxLinkURLLength, false, u"Link URL"};
inline constexpr TKarvexTextCap CapCustomText{MaxLongTextLength, false, u"Custom text"};
inline constexpr TKarvexTextCap CapMessage{MaxLongTextLength, false, u"Message"};
inline constexpr TKarvexTextCap CapPrinterName{MaxShortTextLength, false, u"Printer name"};
inline constexpr TKarvexTextCap CapStatus{MaxShortTextLength, false, u"Status"};
inline constexpr TKarvexTextCap CapSubmitted{MaxShortTextLength, false, u"Submitted"};
inline constexpr TKarvexTextCap CapPaperItems{MaxShortTextLength, false, u"Paper items"};
inline constexpr TKarvexTextCap CapPersonalBalance{MaxShortTextLength, false, u"Personal balance"};
inline constexpr TKarvexTextCap CapBudgetBalance{MaxShortTextLength, false, u"Budget balance"};
inline constexpr TKarvexTextCap CapLanguageCode{MaxShortTextLength, false, u"Language code"};

// How many ids of a print job list (1006) decoding keeps; the rest is cut. The print jobs window
// holds a row and a details cache entry per id: far more jobs than anyone holds for release
// would cost hundreds of megabytes and seconds of the window's thread.
inline constexpr std::size_t MaxPrintJobListLength = 100000;

// Client requests, each as a framed command: header (magic, code, Size = payload length,
// HeaderSize) and payload.
TKarvexClientCommand EncodeLogin(std::u16string_view AComputerName, std::u16string_view AUserName);
TKarvexClientCommand EncodePrintJobMessageReaction(std::int32_t APrintJobID,
                                                   std::uint8_t AReactionType);
TKarvexClientCommand EncodeGetPrintJobDetails(std::int32_t APrintJobID);
TKarvexClientCommand EncodeGetCostCenters();
TKarvexClientCommand EncodeSetPrintJobDetails(std::int32_t APrintJobID, std::int32_t ACostcenterID);
TKarvexClientCommand EncodeGetPrintJobList();
TKarvexClientCommand EncodeGetCustomization();
TKarvexClientCommand EncodeGetPrintJobPreview(std::int32_t APrintJobID);
// The tag password lies in the payload in the clear; the command wipes it when it goes.
TKarvexClientCommand EncodeSetUserDetails(std::int32_t APrintJobID, std::u16string_view ATagData,
                                          std::u16string_view ATagPassword, bool ACancel);
TKarvexClientCommand EncodeDeletePrintJob(std::int32_t APrintJobID);
TKarvexClientCommand EncodeKeepAlive();
TKarvexClientCommand EncodeGetCustomerInfo();

// The server's commands, as decoded. Texts are UTF-16, cut to their caps.
struct TKarvexSimplePopup
{
    static constexpr TKarvexClientCommandCode Code = cmdSimplePopup;
    std::u16string Message;
    bool operator==(const TKarvexSimplePopup&) const = default;
};

struct TKarvexPrintJobMessageAction
{
    static constexpr TKarvexClientCommandCode Code = cmdPrintJobMessageAction;
    std::int32_t PrintJobID = 0;
    std::u16string Message;
    // The lowest byte of the wire value: the ordinal of the actions' popup message type.
    std::uint8_t MessageType = 0;
    bool operator==(const TKarvexPrintJobMessageAction&) const = default;
};

struct TKarvexPrintJobDetails
{
    static constexpr TKarvexClientCommandCode Code = cmdPrintJobDetails;
    std::int32_t PrintJobID = 0;
    std::int32_t CostCenterID = 0;
    std::u16string DocumentName;
    std::u16string PrinterName;
    std::u16string Status;
    std::u16string Submitted;
    std::u16string Price;
    std::u16string PaperItems;
    bool operator==(const TKarvexPrintJobDetails&) const = default;
};

struct TKarvexCostCenterList
{
    static constexpr TKarvexClientCommandCode Code = cmdCostCenterList;
    TKarvexClientCostCenters CostCenters;
    bool operator==(const TKarvexCostCenterList&) const = default;
};

struct TKarvexPrintJobDetailsRequired
{
    static constexpr TKarvexClientCommandCode Code = cmdPrintJobDetailsRequired;
    std::int32_t PrintJobID = 0;
    bool operator==(const TKarvexPrintJobDetailsRequired&) const = default;
};

struct TKarvexPrintJobList
{
    static constexpr TKarvexClientCommandCode Code = cmdPrintJobList;
    TKarvexClientJobIDList PrintJobIDs;
    bool operator==(const TKarvexPrintJobList&) const = default;
};

struct TKarvexCustomization
{
    static constexpr TKarvexClientCommandCode Code = cmdCustomization;
    std::u16string LinkText;
    std::u16string LinkURL;
    std::u16string CustomText;
    std::vector<std::uint8_t> Logo;
    bool AlwaysShowDetails = false;
    bool ShowBalance = false;
    bool operator==(const TKarvexCustomization&) const = default;
};

struct TKarvexPreview
{
    static constexpr TKarvexClientCommandCode Code = cmdPreview;
    std::vector<std::uint8_t> Preview;
    bool operator==(const TKarvexPreview&) const = default;
};

struct TKarvexUserDetailsRequired
{
    static constexpr TKarvexClientCommandCode Code = cmdUserDetailsRequired;
    std::int32_t PrintJobID = 0;
    std::u16string DocumentName;
    bool operator==(const TKarvexUserDetailsRequired&) const = default;
};

struct TKarvexJobCode
{
    static constexpr TKarvexClientCommandCode Code = cmdJobCode;
    std::int32_t PrintJobID = 0;
    std::u16string DocumentName;
    std::u16string JobCode;
    std::u16string Price;
    std::int32_t NumberOfPages = 0;
    bool operator==(const TKarvexJobCode&) const = default;
};

struct TKarvexCustomerInfo
{
    static constexpr TKarvexClientCommandCode Code = cmdCustomerInfo;
    std::int32_t CustomerID = 0;
    std::int32_t DefaultCostCenterID = 0;
    std::u16string PersonalBalance;
    std::u16string BudgetBalance;
    std::u16string LanguageCode;
    bool operator==(const TKarvexCustomerInfo&) const = default;
};

// One decoded server command; monostate when there is none (a code outside the command set, or
// a malformed payload).
using TKarvexServerCommand =
    std::variant<std::monostate, TKarvexSimplePopup, TKarvexPrintJobMessageAction,
                 TKarvexPrintJobDetails, TKarvexCostCenterList, TKarvexPrintJobDetailsRequired,
                 TKarvexPrintJobList, TKarvexCustomization, TKarvexPreview,
                 TKarvexUserDetailsRequired, TKarvexJobCode, TKarvexCustomerInfo>;

// A text that decoding cut to its cap: its name, and its length before and after, in code units.
struct TKarvexTextCut
{
    // Compared by its characters: the same name may lie at two addresses.
    std::u16string_view Name;
    std::int64_t From;
    std::int64_t To;
    bool operator==(const TKarvexTextCut&) const = default;
};

// A list that decoding cut to its cap: its length before and after, in entries.
struct TKarvexListCut
{
    std::int64_t From;
    std::int64_t To;
    bool operator==(const TKarvexListCut&) const = default;
};

struct TKarvexDecodedCommand
{
    TKarvexServerCommand Command;
    // The payload's fields reach beyond the received data: nothing of it is kept.
    bool Malformed = false;
    // Texts cut while decoding, in payload order (also those read before a payload turned out
    // malformed).
    std::vector<TKarvexTextCut> Cuts;
    // A print job list longer than MaxPrintJobListLength: only its first ids are kept.
    std::optional<TKarvexListCut> ListCut;
};

// Decodes a server command from its received payload (every decrypted block, padding
// included). The fixed fields lie from offset 0; the texts and byte blocks lie back to back from
// AHeader.HeaderSize on (command 1009: from offset 8, whatever HeaderSize says). Every declared
// length must lie wholly inside AData; a list is checked whole before any memory is taken for it,
// and of a print job list only the first MaxPrintJobListLength ids are read.
// Codes outside the command set, 1010 among them, give an empty command that is not malformed.
TKarvexDecodedCommand DecodeServerCommand(const TKarvexClientPacketHeader& AHeader,
                                          std::span<const std::uint8_t> AData);

#pragma once

// The server's side of the wire protocol, for the back-office simulator and for end-to-end tests:
// builders of the server's commands (1001 to 1012, and raw ones), decoders of what a client sends
// (the login, command 1, and its requests 2 to 12), framing under a session key, and one-line
// descriptions in which the tag password never appears.

#include "link/KarvexClientCommands.h"
#include "link/KarvexClientTypes.h"
#include "platform/Secret.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class TKarvexIPCrypt;

// The command's name without its "cmd" prefix ("JobCode"); empty for a code outside the table.
std::string SimCommandName(std::uint32_t ACode);

// A command cannot be built (a text or block too long for its length field, a cost-center name
// longer than 15 code units), or a client's command breaks its layout.
class ESimProtocolError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One command with its header (Magic, Command, Size, HeaderSize filled) and its payload of
// exactly Size bytes.
struct TSimPacket
{
    TKarvexClientPacketHeader Header;
    std::vector<std::uint8_t> Payload;
};

struct TSimCostCenter
{
    std::int32_t CostCenterID = 0;
    // At most 15 UTF-16 code units; padded with zeros to 30 bytes on the wire.
    std::u16string ShortName;
};

// Server commands, each with the layout the client decodes.
TSimPacket BuildSimplePopup(const std::u16string& AMessage);
TSimPacket BuildPrintJobMessageAction(std::int32_t APrintJobID, std::int32_t AMessageType,
                                      const std::u16string& AMessage);
TSimPacket BuildPrintJobDetails(std::int32_t APrintJobID, std::int32_t ACostCenterID,
                                const std::u16string& ADocumentName,
                                const std::u16string& APrinterName, const std::u16string& AStatus,
                                const std::u16string& ASubmitted, const std::u16string& APrice,
                                const std::u16string& APaperItems);
// Each record's id travels little-endian: the client copies the records byte for byte.
TSimPacket BuildCostCenterList(const std::vector<TSimCostCenter>& ACostCenters);
TSimPacket BuildPrintJobDetailsRequired(std::int32_t APrintJobID);
TSimPacket BuildPrintJobList(const std::vector<std::int32_t>& APrintJobIDs);
TSimPacket BuildCustomization(const std::u16string& ALinkText, const std::u16string& ALinkURL,
                              std::span<const std::uint8_t> ALogo,
                              const std::u16string& ACustomText, bool AAlwaysShowDetails,
                              bool AShowBalance);
TSimPacket BuildPreview(std::span<const std::uint8_t> APreview);
TSimPacket BuildUserDetailsRequired(std::int32_t APrintJobID, const std::u16string& ADocumentName);
TSimPacket BuildJobCode(std::int32_t APrintJobID, const std::u16string& ADocumentName,
                        const std::u16string& AJobCode, std::int32_t ANumberOfPages,
                        const std::u16string& APrice);
TSimPacket BuildCustomerInfo(std::int32_t ACustomerID, std::int32_t ADefaultCostCenterID,
                             const std::u16string& APersonalBalance,
                             const std::u16string& ABudgetBalance,
                             const std::u16string& ALanguageCode);
// Any code with any payload, Size being the payload's length, HeaderSize as given.
TSimPacket BuildRawCommand(std::uint32_t ACode, std::uint32_t AHeaderSize,
                           std::vector<std::uint8_t> APayload);

// The packet as it goes on the wire: the encrypted header block, then the payload padded to whole
// blocks, each encrypted under the session key.
std::vector<std::uint8_t> FrameSimPacket(TKarvexIPCrypt& ACrypt, const TSimPacket& APacket,
                                         const TAESDataBlock& ASessionKey);

// A command received from a client. Only the fields of its code are set.
struct TSimClientRequest
{
    std::uint32_t Command = 0;
    std::int32_t PrintJobID = 0;   // 2, 3, 5, 8, 9, 10
    std::int32_t ReactionType = 0; // 2: ordinal of the answer kind
    std::int32_t CostCenterID = 0; // 5
    std::u16string ComputerName;   // 1
    std::u16string UserName;       // 1
    std::u16string TagData;        // 9
    TSecretText TagPassword;       // 9, wiped when the request goes
    bool Cancel = false;           // 9
};

// Decodes a client's command (1 to 12). AHeader's Size and HeaderSize must be exactly what the
// client writes for that code, every length must be even and not negative, and everything must lie
// inside the first Size bytes of APayload (the decrypted blocks, padding included). Raises
// ESimProtocolError, naming what is wrong, for a code outside 1 to 12 or a broken layout.
TSimClientRequest DecodeClientRequest(const TKarvexClientPacketHeader& AHeader,
                                      std::span<const std::uint8_t> APayload);

// "9 SetUserDetails job=8 tag-data="1234" tag-password=*** cancel=false": the code, its name and
// its fields. The tag password is shown as *** unless AShowTagPassword asks for it (test rigs
// that must see what a user typed).
std::string DescribeClientRequest(const TSimClientRequest& ARequest, bool AShowTagPassword = false);

// A text for a one-line report: in double quotes, a double quote doubled, control characters as
// \xNN, so a text from the network can never break or forge a line.
std::string QuoteSimText(const std::u16string& AText);

#pragma once

// Headless provisioning of the machine file by an administrator:
//   KarvexMiniClient --provision [--server HOST] [--pre-shared-key-file FILE] [--greeting HEX]
//                    [--language CODE] [--allow-details-storage 0|1]
// Every value is checked before anything is written; the machine file (the site file of its
// drop-in folder where that exists: TKarvexClientSettings::GetMachineWriteFileName) then gets all
// of them in one atomic replacement, every other line of it kept. The key is read from a file so
// that it never stands on a command line, and it is never printed.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Host name (RFC 1123 labels), dotted IPv4 address or IPv6 address without brackets.
bool IsValidServerAddress(std::u16string_view AText);
bool IsValidIPv4Address(std::u16string_view AText);
bool IsValidIPv6Address(std::u16string_view AText);
// Exactly ADigits hexadecimal digits.
bool IsHexDigits(std::u16string_view AText, std::size_t ADigits);
// Empty (the system's language), or a language code as the client selects catalogs by it:
// two or three letters, optionally "_" and a two-letter country (de, pt_BR, DE).
bool IsValidLanguageCode(std::u16string_view AText);

// AText as an error message shows what someone typed or a file held: in double quotes, a quote
// and a backslash with a backslash before them, control characters and invisible format
// characters written as \xNN or \uNNNN, so nothing can break or forge a line; after AMaxLength
// UTF-16 code units it is cut, and "..." and the full length follow.
std::string QuotedForMessage(std::u16string_view AText, std::size_t AMaxLength = 80);

// The largest pre-shared key file read: the key is 32 hexadecimal digits, with room for blanks
// and a comment line.
inline constexpr std::size_t MaxKeyFileSize = 4096;

// Runs the provisioning for AParams (the program's parameters without its name, --provision
// among them). Returns the exit code: 0 after writing, 2 with a message on AErr otherwise. A
// machine file that does not exist yet is made, with its folders (0755) and mode 0644. The key
// file must be a regular file of at most MaxKeyFileSize bytes; one that other users may read is
// used, with a warning on AErr.
int RunProvisioning(const std::vector<std::u16string>& AParams, std::ostream& AOut,
                    std::ostream& AErr);

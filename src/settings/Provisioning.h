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

// Runs the provisioning for AParams (the program's parameters without its name, --provision
// among them). Returns the exit code: 0 after writing, 2 with a message on AErr otherwise.
int RunProvisioning(const std::vector<std::u16string>& AParams, std::ostream& AOut,
                    std::ostream& AErr);

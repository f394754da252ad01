#pragma once

#include "platform/FileUtils.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A write to an INI file was refused (folder missing, no rights, disk full, a name or value that
// would break the file's lines), or something other than a regular file stands at its name. The
// message names the file.
class EIniFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An INI settings file with the semantics of Windows private-profile files:
// - section and key names are compared case-insensitively; blanks around names and values are
//   ignored, and one pair of matching quotes around a value is removed when it is read;
// - the first section of a name and its first key of a name count, later duplicates are ignored;
// - a value is read up to 2047 characters;
// - a write replaces the value in place, or appends the key to its section, or appends the
//   section at the end of the file; every other byte of the file stays as it was.
// The file is UTF-8. Every call reads the file anew, so edits by others are seen at once. A write
// goes to a temporary file in the same folder that is renamed over the old one, so a crash or a
// full disk never leaves a half-written file behind. A missing file reads as empty; a write
// creates it with the mode of ANewFileAccess, but never its folder. Something other than a regular
// file at the name (a FIFO, a device, a folder) is never read from, written through or replaced:
// reads and writes throw EIniFileError naming the file.
class TIniFile
{
public:
    explicit TIniFile(std::u16string AFileName, TFileAccess ANewFileAccess = faEveryoneReads);

    const std::u16string& FileName() const { return FFileName; }

    std::u16string ReadString(const std::u16string& ASection, const std::u16string& AKey,
                              const std::u16string& ADefault) const;
    // A value that is missing, empty or not a decimal 32-bit integer reads as ADefault.
    std::int32_t ReadInteger(const std::u16string& ASection, const std::u16string& AKey,
                             std::int32_t ADefault) const;
    // Read as an integer: any value other than 0 is true.
    bool ReadBool(const std::u16string& ASection, const std::u16string& AKey, bool ADefault) const;

    // Each write throws EIniFileError when the file cannot be written, or when the section, key
    // or value holds a line break (or the key an '=', the section a ']').
    void WriteString(const std::u16string& ASection, const std::u16string& AKey,
                     const std::u16string& AValue);
    void WriteInteger(const std::u16string& ASection, const std::u16string& AKey,
                      std::int32_t AValue);
    // Written as "1" or "0".
    void WriteBool(const std::u16string& ASection, const std::u16string& AKey, bool AValue);

    bool SectionExists(const std::u16string& ASection) const;
    // True also when the key is present with an empty value.
    bool ValueExists(const std::u16string& ASection, const std::u16string& AKey) const;
    // Key names of the section in file order; empty when the section is missing.
    std::vector<std::u16string> ReadSection(const std::u16string& ASection) const;
    std::vector<std::u16string> ReadSections() const;

    // Remove the key's line, or the section with all its lines; nothing happens when missing.
    void EraseKey(const std::u16string& ASection, const std::u16string& AKey);
    void EraseSection(const std::u16string& ASection);

private:
    std::u16string FFileName;
    TFileAccess FNewFileAccess;
};

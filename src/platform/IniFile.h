#pragma once

#include "platform/FileUtils.h"

#include <cstdint>
#include <memory>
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

// One value to write: WriteStrings takes several.
struct TIniValue
{
    std::u16string Section;
    std::u16string Key;
    std::u16string Value;
};

// An INI settings file with the semantics of Windows private-profile files:
// - section and key names are compared case-insensitively; blanks around names and values are
//   ignored, and one pair of matching quotes around a value is removed when it is read;
// - the first section of a name and its first key of a name count, later duplicates are ignored;
// - a value is read up to 2047 characters;
// - a write replaces the value in place, or appends the key to its section, or appends the
//   section at the end of the file; every other byte of the file stays as it was.
// The file is UTF-8. It is read and parsed once, at the object's first read, and kept: every later
// read of the same object takes the kept file, so one object is one load (make a new object to see
// edits made since). A write starts from the kept file only while the file on disk is still the
// one kept (same file, size and times), else from the file read anew, so it never writes over an
// edit made by someone else; what it wrote is kept. A write goes to a temporary file in the same
// folder that is renamed over the old one, so a crash or a full disk never leaves a half-written
// file behind. A missing file reads as empty; a write
// creates it with the mode of ANewFileAccess, but never its folder. Something other than a regular
// file at the name (a FIFO, a device, a folder) is never read from, written through or replaced:
// reads and writes throw EIniFileError naming the file. An object is used by one thread at a time.
class TIniFileText;
class TIniFile
{
public:
    explicit TIniFile(std::u16string AFileName, TFileAccess ANewFileAccess = faEveryoneReads);
    ~TIniFile();
    TIniFile(TIniFile&&) noexcept;
    TIniFile& operator=(TIniFile&&) noexcept;
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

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
    // The values as WriteString writes them one after the other, with one save: the file ends
    // up byte for byte as after those writes and is replaced once, so a large file is written
    // once and not once per value. Every value is checked first; when one is refused, nothing
    // is written. No value: nothing is written.
    void WriteStrings(const std::vector<TIniValue>& AValues);
    void WriteInteger(const std::u16string& ASection, const std::u16string& AKey,
                      std::int32_t AValue);
    // Written as "1" or "0".
    void WriteBool(const std::u16string& ASection, const std::u16string& AKey, bool AValue);

    // Read a key, writing ADefault first when the key is absent (a key with an empty value is
    // present), so that a first start leaves a complete file. A write that fails throws, unless
    // AUnwrittenKeys is given: the key's name is then added to it and ADefault is read.
    std::u16string ReadOrAddString(const std::u16string& ASection, const std::u16string& AKey,
                                   const std::u16string& ADefault,
                                   std::vector<std::u16string>* AUnwrittenKeys = nullptr);
    std::int32_t ReadOrAddInteger(const std::u16string& ASection, const std::u16string& AKey,
                                  std::int32_t ADefault,
                                  std::vector<std::u16string>* AUnwrittenKeys = nullptr);
    bool ReadOrAddBool(const std::u16string& ASection, const std::u16string& AKey, bool ADefault,
                       std::vector<std::u16string>* AUnwrittenKeys = nullptr);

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
    // The kept file, read at the first call that needs it.
    const TIniFileText& Text() const;
    // The kept file when it is still the one on disk, else the file read anew; for a write.
    TIniFileText& TextToChange();
    void Save(std::unique_ptr<TIniFileText> AText);

    std::u16string FFileName;
    TFileAccess FNewFileAccess;
    mutable std::unique_ptr<TIniFileText> FText;
    mutable TFileStamp FStamp;
};

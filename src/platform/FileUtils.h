#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// A file operation failed; the message names the file and the reason.
class EFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The whole file as bytes; empty when it is missing or cannot be read.
std::string ReadFileToString(const std::u16string& AFileName);

// Replaces the file's contents with ABytes: writes a temporary file in the same folder, flushes
// it to disk and renames it over the old file, which keeps its access mode. The folder is not
// created. Throws EFileError; the old file is then untouched.
void WriteFileAtomically(const std::u16string& AFileName, std::string_view ABytes);

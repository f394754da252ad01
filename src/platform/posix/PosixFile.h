#pragma once

// Helpers shared by the POSIX implementations of the file layers; not part of the platform's
// interface.

#include <string>
#include <string_view>
#include <sys/types.h>

// Owns an open file descriptor and closes it on every way out (a lock taken on it goes with it).
class TFileDescriptor
{
public:
    explicit TFileDescriptor(int AFile) : FFile(AFile) {}
    ~TFileDescriptor();
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;

    int Get() const { return FFile; }
    // Closes now; 0 or the error of the close.
    int Close();

private:
    int FFile;
};

// Writes every byte, going on after an interrupted write. False with errno set on a failure.
bool WriteAll(int AFile, std::string_view ABytes);

// Throws EFileError (platform/FileUtils.h): "<what> <file name>: <system message>".
[[noreturn]] void ThrowFileError(const std::string& AWhat, const std::string& AFileName,
                                 int AError);

// Creates APath and every missing folder above it, each with exactly AMode (the umask plays no
// part). Existing folders, also ones reached through a symbolic link, are left as they are.
// True when APath is a folder afterwards.
bool MakeFolders(const std::string& APath, mode_t AMode);

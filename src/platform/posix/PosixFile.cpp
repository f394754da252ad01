/*
 * Small POSIX helpers shared by the file layers. TFileDescriptor closes its descriptor when it
 * goes out of scope, WriteAll repeats writes until every byte is out, ThrowFileError builds the
 * error message, and MakeFolders creates a path one level at a time with an exact mode.
 */
#include "platform/posix/PosixFile.h"

#include "platform/FileUtils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TFileDescriptor::~TFileDescriptor()
{
    if (FFile >= 0)
        ::close(FFile);
}

int TFileDescriptor::Close()
{
    const int result = ::close(FFile);
    // Setting -1 stops the destructor from closing the number a second time, after it may already
    // have been reused.
    FFile = -1;
    return result == 0 ? 0 : errno;
}

bool WriteAll(int AFile, std::string_view ABytes)
{
    while (!ABytes.empty()) {
        const ssize_t written = ::write(AFile, ABytes.data(), ABytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of zero bytes makes no progress, so EIO is set to give the caller an errno
            // that matches the false result.
            if (written == 0)
                errno = EIO;
            return false;
        }
        ABytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void ThrowFileError(const std::string& AWhat, const std::string& AFileName, int AError)
{
    throw EFileError(AWhat + " " + AFileName + ": " + std::strerror(AError));
}

bool MakeFolders(const std::string& APath, mode_t AMode)
{
    if (APath.empty())
        return false;
    std::size_t end = 0;
    while (end != std::string::npos) {
        // Each pass takes one more level. For "a/b/c" the prefixes are "a", "a/b" and then "a/b/c"
        // once find returns npos. A leading "/" or a trailing "/" gives an empty prefix or one
        // ending in '/', and that prefix is skipped.
        end = APath.find('/', end + 1);
        const std::string prefix = APath.substr(0, end);
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (::mkdir(prefix.c_str(), AMode) == 0) {
            // mkdir applies the umask; the mode is set again on the folder just made, never
            // through a link that might have taken its place.
            TFileDescriptor folder(
                ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (folder.Get() < 0 || ::fchmod(folder.Get(), AMode) != 0)
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat info
    {
    };
    // stat follows symbolic links, so an existing link to a folder also counts as success.
    return ::stat(APath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

#include "platform/posix/PosixFile.h"

#include "platform/FileUtils.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

TFileDescriptor::~TFileDescriptor()
{
    if (FFile >= 0)
        ::close(FFile);
}

int TFileDescriptor::Close()
{
    const int result = ::close(FFile);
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

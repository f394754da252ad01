#include "platform/LogFiles.h"

#include "platform/FileUtils.h"
#include "platform/TextConv.h"
#include "platform/posix/PosixFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A client whose file is moved away again and again between its open and its lock gives up after
// this many tries; the line then goes to the error file.
constexpr int MaxOpenAttempts = 100;

// Whether AFileName still names the file that AFile has open (described in AHeld): another client
// may have moved it to the history between the open and the lock.
bool StillNamed(int AFile, const std::string& AFileName, struct stat& AHeld)
{
    struct stat named
    {
    };
    return ::fstat(AFile, &AHeld) == 0 && ::stat(AFileName.c_str(), &named) == 0 &&
           AHeld.st_dev == named.st_dev && AHeld.st_ino == named.st_ino;
}

} // namespace

THistoryMove MoveLogFileToHistory(const std::u16string& ALogFileName,
                                  const std::u16string& AHistoryFileName,
                                  std::int64_t AMaxLogFileSize)
{
    const std::string name = Utf16ToUtf8(ALogFileName);
    // Non-blocking, so that something other than a plain file in its place cannot hang the open.
    TFileDescriptor file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0)
        return errno == ENOENT ? hmNotAbove : hmFailed;
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? hmBusy : hmFailed;

    // Under the lock, look again: another client may have moved it between our size check and
    // our lock, and the name may now stand for its new, small file.
    struct stat held
    {
    };
    if (!StillNamed(file.Get(), name, held) || !S_ISREG(held.st_mode) ||
        static_cast<std::int64_t>(held.st_size) <= AMaxLogFileSize)
        return hmNotAbove;

    std::error_code error;
    std::filesystem::copy_file(name, Utf16ToUtf8(AHistoryFileName),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        return hmFailed;
    return ::unlink(name.c_str()) == 0 ? hmMoved : hmFailed;
}

void AppendToLogFile(const std::u16string& AFileName, std::string_view AHeader,
                     std::string_view ABytes)
{
    const std::string name = Utf16ToUtf8(AFileName);
    for (int attempt = 0; attempt < MaxOpenAttempts; ++attempt) {
        // O_EXCL: of several clients starting a new file, one alone writes the header line.
        bool created = true;
        int descriptor =
            ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno == EEXIST) {
            created = false;
            descriptor = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            // Moved away between the two opens: start over and create it.
            if (descriptor < 0 && errno == ENOENT)
                continue;
        }
        if (descriptor < 0)
            ThrowFileError("cannot open", name, errno);
        TFileDescriptor file(descriptor);

        if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
            ThrowFileError("cannot write", name, errno);
        // A line written into a file that another client has moved to the history and deleted
        // would be in neither file: open the name again.
        struct stat held
        {
        };
        if (!StillNamed(file.Get(), name, held))
            continue;

        std::string bytes;
        if (created)
            bytes.append(AHeader);
        bytes.append(ABytes);
        int error = WriteAll(file.Get(), bytes) ? 0 : errno;
        const int closeError = file.Close();
        if (error == 0)
            error = closeError;
        if (error != 0)
            ThrowFileError("cannot write", name, error);
        return;
    }
    ThrowFileError("cannot write", name, EAGAIN);
}

#include "platform/LogFiles.h"

#include "platform/FileUtils.h"
#include "platform/TextConv.h"
#include "platform/posix/PosixFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A client whose file is moved away again and again between its open and its lock gives up after
// this many tries; the line then goes to the error file.
constexpr int MaxOpenAttempts = 100;
// History names tried by one move before it gives up (the file then stays and the move is tried
// again before the next line).
constexpr std::uint32_t MaxHistoryNames = 100000;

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

// Takes the writer lock of AFile, waiting up to AWait with short naps: the other clients hold it
// only while they write a line or copy the file. 0, or the errno of the last try.
int LockWithin(int AFile, std::chrono::milliseconds AWait)
{
    const auto deadline = std::chrono::steady_clock::now() + AWait;
    auto nap = std::chrono::milliseconds(1);
    while (::flock(AFile, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
        nap = std::min(nap * 2, std::chrono::milliseconds(20));
    }
    return 0;
}

// Copies the whole of AFrom into AToFile. False with errno set.
bool CopyContents(int AFrom, int AToFile)
{
    std::vector<char> buffer(64 * 1024);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(AFrom, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!WriteAll(AToFile, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
            return false;
        offset += got;
    }
}

// Creates a new file AFileName with AMode exactly; -1 with errno set when it cannot (EEXIST when
// the name is taken).
int CreateNewFile(const std::string& AFileName, int AFlags, std::uint32_t AMode)
{
    const int file = ::open(AFileName.c_str(), AFlags | O_CREAT | O_EXCL | O_CLOEXEC, AMode);
    if (file >= 0 && ::fchmod(file, AMode) != 0) {
        const int error = errno;
        ::close(file);
        ::unlink(AFileName.c_str());
        errno = error;
        return -1;
    }
    return file;
}

} // namespace

bool CreateLogFolder(const std::u16string& AFolder, std::uint32_t AMode)
{
    std::string path = Utf16ToUtf8(AFolder);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return false;
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 &&
        !CreateLogFolder(Utf8ToUtf16(path.substr(0, slash)), AMode))
        return false;
    if (::mkdir(path.c_str(), AMode) != 0)
        return errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    // mkdir leaves out what the umask forbids: set the mode exactly. Opened without following a
    // link, so nothing put in its place meanwhile is changed.
    TFileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0 || ::fstat(folder.Get(), &info) != 0)
        return false;
    return ::fchmod(folder.Get(), AMode | (info.st_mode & S_ISGID)) == 0;
}

std::u16string HistoryFileName(const std::u16string& AStem, std::uint32_t ACounter)
{
    if (ACounter == 0)
        return AStem + u".log";
    return AStem + u"_" + Utf8ToUtf16(std::to_string(ACounter)) + u".log";
}

THistoryMove MoveLogFileToHistory(const std::u16string& ALogFileName, THistoryName& AHistoryName,
                                  std::int64_t AMaxLogFileSize, std::uint32_t AFileMode)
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

    // O_EXCL: a copy made earlier in the same second, by this client or another, stays.
    std::string target;
    int copy = -1;
    for (std::uint32_t tries = 0; copy < 0 && tries < MaxHistoryNames; ++tries) {
        target = Utf16ToUtf8(HistoryFileName(AHistoryName.Stem, AHistoryName.Next));
        copy = CreateNewFile(target, O_WRONLY, AFileMode);
        if (copy < 0 && errno != EEXIST)
            return hmFailed;
        ++AHistoryName.Next;
    }
    if (copy < 0)
        return hmFailed;
    TFileDescriptor history(copy);
    const bool copied = CopyContents(file.Get(), history.Get());
    if (history.Close() != 0 || !copied) {
        ::unlink(target.c_str());
        return hmFailed;
    }
    return ::unlink(name.c_str()) == 0 ? hmMoved : hmFailed;
}

void AppendToLogFile(const std::u16string& AFileName, std::string_view AHeader,
                     std::string_view ABytes, std::uint32_t AFileMode,
                     std::chrono::milliseconds ALockWait)
{
    const std::string name = Utf16ToUtf8(AFileName);
    for (int attempt = 0; attempt < MaxOpenAttempts; ++attempt) {
        // O_EXCL: of several clients starting a new file, one alone writes the header line.
        bool created = true;
        int descriptor = CreateNewFile(name, O_WRONLY | O_APPEND, AFileMode);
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

        if (const int error = LockWithin(file.Get(), ALockWait); error == EWOULDBLOCK)
            throw ELogFileBusy("cannot write " + name + ": held by another program");
        else if (error != 0)
            ThrowFileError("cannot write", name, error);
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
        if (error != 0) {
            // A full disk or a size limit may have taken part of it: take that back, so that the
            // next line does not get glued to a torn one. A file this call made and nobody wrote
            // yet goes altogether, so the next line makes it again with its header.
            if (created && held.st_size == 0) {
                ::unlink(name.c_str());
            } else {
                [[maybe_unused]] const int ignored = ::ftruncate(file.Get(), held.st_size);
            }
        }
        const int closeError = file.Close();
        if (error == 0)
            error = closeError;
        if (error != 0)
            ThrowFileError("cannot write", name, error);
        return;
    }
    ThrowFileError("cannot write", name, EAGAIN);
}

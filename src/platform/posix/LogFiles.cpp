#include "platform/LogFiles.h"

#include "platform/FileUtils.h"
#include "platform/TextConv.h"
#include "platform/posix/PosixFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
    std::vector<char> buffer(std::size_t{64} * 1024);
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

namespace {

// Copies the file that AReadable has open (held under its writer lock, and still named AName) to
// a new history file named after AHistoryName, then deletes AName.
THistoryMove CopyToHistory(int AReadable, const std::string& AName, THistoryName& AHistoryName,
                           std::uint32_t AFileMode)
{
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
    const bool copied = CopyContents(AReadable, history.Get());
    if (history.Close() != 0 || !copied) {
        ::unlink(target.c_str());
        return hmFailed;
    }
    return ::unlink(AName.c_str()) == 0 ? hmMoved : hmFailed;
}

// The file held open for appending (AHeld) is above the limit: move it, while its lock is held.
THistoryMove MoveHeldFile(int AFile, const std::string& AName, const TLogAppend& AHow)
{
    // The name must still stand for the held file, or another client's new file would go.
    struct stat held
    {
    };
    if (!StillNamed(AFile, AName, held))
        return hmNotAbove;
    THistoryName* historyName = AHow.History ? AHow.History() : nullptr;
    if (historyName == nullptr)
        return hmFailed;
    // The descriptor that holds the lock is open for appending only; the copy reads through a
    // second one, checked to be the same file.
    TFileDescriptor readable(::open(AName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat read
    {
    };
    if (readable.Get() < 0 || ::fstat(readable.Get(), &read) != 0 || read.st_dev != held.st_dev ||
        read.st_ino != held.st_ino)
        return hmFailed;
    return CopyToHistory(readable.Get(), AName, *historyName, AHow.FileMode);
}

// Writes all of APieces with as few writes as the system allows. False with errno set.
bool WritePieces(int AFile, std::string_view AFirst, std::string_view ASecond,
                 std::string_view AThird)
{
    iovec pieces[3];
    int count = 0;
    for (std::string_view piece : {AFirst, ASecond, AThird})
        if (!piece.empty())
            pieces[count++] = {const_cast<char*>(piece.data()), piece.size()};
    iovec* next = pieces;
    while (count > 0) {
        const ssize_t written = ::writev(AFile, next, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}

std::string ParentFolder(const std::string& AFileName)
{
    const auto slash = AFileName.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : AFileName.substr(0, slash);
}

// Opens a log file to append to, or creates it with O_EXCL when it is missing: of several clients
// starting a new file, one alone writes the header line. A folder that has gone (removed by hand,
// or never made) is made once per AFolderMade. Returns the descriptor (ACreated says whether this
// call made the file), or -1 with errno EAGAIN when the caller is to try again (another client made
// the file between the two opens, or the folder was just made), else -1 with the open's errno.
int OpenToAppend(const std::string& AName, const TLogAppend& AHow, bool& AFolderMade,
                 bool& ACreated)
{
    ACreated = false;
    int descriptor = ::open(AName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (descriptor >= 0 || errno != ENOENT)
        return descriptor;
    descriptor = CreateNewFile(AName, O_WRONLY | O_APPEND, AHow.FileMode);
    ACreated = descriptor >= 0;
    if (descriptor < 0 && errno == EEXIST) {
        errno = EAGAIN;
        return -1;
    }
    if (descriptor < 0 && errno == ENOENT && AHow.FolderMode != 0 && !AFolderMade) {
        AFolderMade = true;
        const std::string folder = ParentFolder(AName);
        if (!folder.empty() && CreateLogFolder(Utf8ToUtf16(folder), AHow.FolderMode)) {
            errno = EAGAIN;
            return -1;
        }
        errno = ENOENT;
    }
    return descriptor;
}

} // namespace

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
    return CopyToHistory(file.Get(), name, AHistoryName, AFileMode);
}

void AppendLogLine(const std::string& AFileName, const TLogAppend& AHow, std::string_view AHeader,
                   std::string_view ALine, std::string_view ALineEnd)
{
    const std::string& name = AFileName;
    bool folderMade = false;
    for (int attempt = 0; attempt < MaxOpenAttempts; ++attempt) {
        // Most lines find the file there.
        bool created = false;
        const int descriptor = OpenToAppend(name, AHow, folderMade, created);
        if (descriptor < 0 && errno == EAGAIN)
            continue;
        if (descriptor < 0)
            ThrowFileError("cannot open", name, errno);
        TFileDescriptor file(descriptor);

        if (const int error = LockWithin(file.Get(), AHow.LockWait); error == EWOULDBLOCK)
            throw ELogFileBusy("cannot write " + name + ": held by another program");
        else if (error != 0)
            ThrowFileError("cannot write", name, error);
        // A line written into a file that another client has moved to the history and deleted
        // would be in neither file: open the name again.
        struct stat held
        {
        };
        if (::fstat(file.Get(), &held) != 0)
            ThrowFileError("cannot write", name, errno);
        if (held.st_nlink == 0)
            continue;
        if (!created && AHow.MaxSize && static_cast<std::int64_t>(held.st_size) > *AHow.MaxSize &&
            S_ISREG(held.st_mode)) {
            // Moved: the line goes into a new file. Not moved: it goes into this one, and the
            // move is tried again before the next line.
            if (MoveHeldFile(file.Get(), name, AHow) == hmMoved)
                continue;
        }

        int error = WritePieces(file.Get(), created ? AHeader : std::string_view(), ALine, ALineEnd)
                        ? 0
                        : errno;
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

struct TKeptLogFile::TState
{
    std::string Name;
    TLogAppend How;
    int File = -1;
    bool Locked = false;
    bool Created = false;
    std::int64_t Size = 0;

    void CloseFile()
    {
        if (File >= 0)
            ::close(File); // the lock goes with it
        File = -1;
        Locked = false;
        Created = false;
    }
};

TKeptLogFile::TKeptLogFile() : FState(std::make_unique<TState>()) {}

TKeptLogFile::~TKeptLogFile()
{
    FState->CloseFile();
}

void TKeptLogFile::Begin(const std::string& AFileName, const TLogAppend& AHow)
{
    TState& state = *FState;
    if (state.File >= 0 && (state.Name != AFileName || state.Locked))
        state.CloseFile();
    state.Name = AFileName;
    state.How = AHow;
    state.Created = false;
    const std::string& name = state.Name;
    bool folderMade = false;
    for (int attempt = 0; attempt < MaxOpenAttempts; ++attempt) {
        bool created = false;
        if (state.File < 0) {
            const int descriptor = OpenToAppend(name, AHow, folderMade, created);
            if (descriptor < 0 && errno == EAGAIN)
                continue;
            if (descriptor < 0)
                ThrowFileError("cannot open", name, errno);
            state.File = descriptor;
        }

        if (const int error = LockWithin(state.File, AHow.LockWait); error == EWOULDBLOCK)
            throw ELogFileBusy("cannot write " + name + ": held by another program");
        else if (error != 0) {
            state.CloseFile();
            ThrowFileError("cannot write", name, error);
        }
        state.Locked = true;
        // Under the lock, one look at the held file and one at the name: a file another client
        // has moved to the history (no link left), or one renamed away by hand, is left for the
        // file that bears the name now, so no line lands where nobody looks for it.
        struct stat held
        {
        };
        if (::fstat(state.File, &held) != 0) {
            const int error = errno;
            state.CloseFile();
            ThrowFileError("cannot write", name, error);
        }
        struct stat named
        {
        };
        const bool stillNamed = held.st_nlink > 0 && ::stat(name.c_str(), &named) == 0 &&
                                named.st_dev == held.st_dev && named.st_ino == held.st_ino;
        if (!stillNamed) {
            state.CloseFile();
            continue;
        }
        if (!S_ISREG(held.st_mode)) {
            state.CloseFile();
            ThrowFileError("cannot write", name, EINVAL);
        }
        state.Created = created;
        state.Size = static_cast<std::int64_t>(held.st_size);
        return;
    }
    ThrowFileError("cannot write", name, EAGAIN);
}

std::int64_t TKeptLogFile::Size() const
{
    return FState->Size;
}

bool TKeptLogFile::NeedsHeader() const
{
    return FState->Created && FState->Size == 0;
}

void TKeptLogFile::Write(std::string_view AHeader, std::string_view ABytes)
{
    TState& state = *FState;
    if (!state.Locked)
        ThrowFileError("cannot write", state.Name, EBADF);
    const std::string_view header = NeedsHeader() ? AHeader : std::string_view();
    if (WritePieces(state.File, header, ABytes, {})) {
        state.Size += static_cast<std::int64_t>(header.size() + ABytes.size());
        return;
    }
    const int error = errno;
    // A full disk or a size limit may have taken part of it: take that back, so that the next
    // write does not get glued to a torn line. A file this batch made and nobody wrote yet goes
    // altogether, so the next batch makes it again with its header.
    if (NeedsHeader()) {
        ::unlink(state.Name.c_str());
        state.CloseFile();
    } else {
        [[maybe_unused]] const int ignored = ::ftruncate(state.File, state.Size);
    }
    ThrowFileError("cannot write", state.Name, error);
}

THistoryMove TKeptLogFile::MoveToHistory()
{
    TState& state = *FState;
    if (!state.Locked)
        return hmFailed;
    const THistoryMove moved = MoveHeldFile(state.File, state.Name, state.How);
    if (moved == hmMoved) {
        // The moved file has no name any more: the next line goes into a new one.
        state.CloseFile();
        const std::string name = state.Name;
        const TLogAppend how = state.How;
        Begin(name, how);
    }
    return moved;
}

void TKeptLogFile::End()
{
    TState& state = *FState;
    if (state.Locked && state.File >= 0)
        ::flock(state.File, LOCK_UN);
    state.Locked = false;
    state.Created = false;
}

void TKeptLogFile::Close()
{
    FState->CloseFile();
}

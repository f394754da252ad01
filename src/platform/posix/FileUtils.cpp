/*
 * Reads and writes files through POSIX calls on UTF-8 paths converted from UTF-16 names. Reads
 * refuse anything but a regular file, looking with stat before the open and with fstat after it,
 * so a FIFO or device that takes the name in between is caught. A write goes to a temporary file
 * in the same folder, which is synced and then renamed over the target, so readers see the old
 * bytes or the new ones. Each write first sweeps temporary files that a killed save left behind.
 * Stamps carry device, inode, size and nanosecond times so that callers can tell whether a file
 * changed.
 */
#include "platform/FileUtils.h"

#include "platform/TextConv.h"
#include "platform/posix/PosixFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The caller's mode for a file that does not exist yet; WriteFileAtomically sets it exactly with
// fchmod, past the umask.
mode_t FileMode(TFileAccess AAccess)
{
    return AAccess == faOwnerOnly ? 0600 : 0644;
}

// The same choice for folders, with the search bit that a folder needs to be entered.
mode_t FolderMode(TFileAccess AAccess)
{
    return AAccess == faOwnerOnly ? 0700 : 0755;
}

[[noreturn]] void ThrowNotRegular(const std::string& AWhat, const std::string& AFileName)
{
    throw EFileError(AWhat + " " + AFileName + ": not a regular file");
}

// ".name.<digits>.<digits>.tmp"
bool IsTemporaryFileNameOf(std::string_view ACandidate, std::string_view ABase)
{
    if (!ACandidate.starts_with('.') || !ACandidate.ends_with(".tmp"))
        return false;
    ACandidate.remove_prefix(1);
    // The size test keeps the index in range, and the dot after the base stops a base such as
    // "data.json" from matching ".data.json2.1.2.tmp".
    if (!ACandidate.starts_with(ABase) || ACandidate.size() <= ABase.size() ||
        ACandidate[ABase.size()] != '.')
        return false;
    ACandidate.remove_prefix(ABase.size() + 1);
    ACandidate.remove_suffix(4);
    // Example: ".data.json.1234.7.tmp" with base "data.json" leaves "1234.7" here; the loop finds
    // the numbers "1234" and "7", so it matches.
    int numbers = 0;
    while (!ACandidate.empty()) {
        const auto dot = ACandidate.find('.');
        const std::string_view number = ACandidate.substr(0, dot);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        ++numbers;
        ACandidate.remove_prefix(dot == std::string_view::npos ? ACandidate.size() : dot + 1);
        // A trailing dot, as in "12.", would leave an empty last number, so it is rejected here.
        if (dot != std::string_view::npos && ACandidate.empty())
            return false;
    }
    // Exactly two numbers, the pid and the counter that WriteFileAtomically puts into its names.
    return numbers == 2;
}

// A save killed between writing its temporary file and the rename leaves the file behind. Only
// our own regular files of this file's pattern go, and only once no save can still be writing
// them; a symbolic link of that name is never followed nor removed.
void RemoveStaleTemporaryFiles(const std::string& AFolder, const std::string& ABase)
{
    // An empty folder means the file name had no slash, so the current directory is searched.
    const int folderFile =
        ::open(AFolder.empty() ? "." : AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFile < 0)
        return;
    // Once fdopendir succeeds, the stream owns the descriptor and closedir closes both; only on
    // failure is it closed by hand.
    DIR* folder = ::fdopendir(folderFile);
    if (folder == nullptr) {
        ::close(folderFile);
        return;
    }
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(folder)) {
        if (!IsTemporaryFileNameOf(entry->d_name, ABase))
            continue;
        struct stat info
        {
        };
        // Not following links, so a link with a matching name is skipped rather than its target
        // checked.
        if (::fstatat(folderFile, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) +
                std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (now - written >= StaleTemporaryFileAge)
            ::unlinkat(folderFile, entry->d_name, 0);
    }
    ::closedir(folder);
}

TFileStamp StampOf(const struct stat& AInfo)
{
    TFileStamp stamp;
    stamp.Exists = true;
    stamp.Device = static_cast<std::uint64_t>(AInfo.st_dev);
    stamp.Inode = static_cast<std::uint64_t>(AInfo.st_ino);
    stamp.Size = static_cast<std::int64_t>(AInfo.st_size);
    // Nanoseconds since the epoch: 3 s and 5 ns give 3000000005.
    stamp.ModifiedNs =
        static_cast<std::int64_t>(AInfo.st_mtim.tv_sec) * 1000000000 + AInfo.st_mtim.tv_nsec;
    stamp.ChangedNs =
        static_cast<std::int64_t>(AInfo.st_ctim.tv_sec) * 1000000000 + AInfo.st_ctim.tv_nsec;
    return stamp;
}

} // namespace

TFileStamp GetFileStamp(const std::u16string& AFileName)
{
    struct stat info
    {
    };
    // Any stat failure, a missing file included, gives a default stamp.
    if (::stat(Utf16ToUtf8(AFileName).c_str(), &info) != 0)
        return {};
    return StampOf(info);
}

std::string ReadFileToString(const std::u16string& AFileName, TFileStamp* AStamp)
{
    // Cleared first, so every early return leaves the caller a default stamp.
    if (AStamp)
        *AStamp = {};
    const std::string name = Utf16ToUtf8(AFileName);
    struct stat info
    {
    };
    // Looked at before it is opened, so a device is never opened at all.
    if (::stat(name.c_str(), &info) != 0)
        return {};
    // A missing file reads as empty, but a name that is not a regular file is an error.
    if (!S_ISREG(info.st_mode))
        ThrowNotRegular("cannot read", name);
    // Opening a FIFO for reading waits for a writer: non-blocking, in case one took the file's
    // place since the look above; fstat then tells what was opened.
    TFileDescriptor file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0)
        return {};
    if (::fstat(file.Get(), &info) != 0)
        return {};
    if (!S_ISREG(info.st_mode))
        ThrowNotRegular("cannot read", name);
    // Read in one piece of the size the file has, plus one byte to notice that it grew meanwhile;
    // a file that grows is read on to its end.
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t got = ::read(file.Get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    // The stamp comes from the fstat of the open descriptor, so it describes the file that was
    // read.
    if (AStamp)
        *AStamp = StampOf(info);
    return bytes;
}

TSmallFile ReadSmallFile(const std::u16string& AFileName, std::size_t AMaxSize)
{
    const std::string name = Utf16ToUtf8(AFileName);
    struct stat info
    {
    };
    // Unlike ReadFileToString, a missing file throws here.
    if (::stat(name.c_str(), &info) != 0)
        ThrowFileError("cannot read", name, errno);
    if (!S_ISREG(info.st_mode))
        ThrowNotRegular("cannot read", name);
    TFileDescriptor file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0)
        ThrowFileError("cannot read", name, errno);
    if (::fstat(file.Get(), &info) != 0)
        ThrowFileError("cannot read", name, errno);
    if (!S_ISREG(info.st_mode))
        ThrowNotRegular("cannot read", name);
    const auto tooLarge = [&] {
        throw EFileError("cannot read " + name + ": larger than " + std::to_string(AMaxSize) +
                         " bytes");
    };
    // The size fstat reports is checked first, so an oversized file is refused before any of it is
    // read.
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > AMaxSize)
        tooLarge();
    // One byte more than allowed tells a file that grew since the look above.
    TSmallFile result;
    // Example: with AMaxSize 4096 the buffer holds 4097 bytes; filling all of them means the file
    // grew past the limit.
    result.Bytes.resize(AMaxSize + 1);
    std::size_t filled = 0;
    while (filled < result.Bytes.size()) {
        const ssize_t got =
            ::read(file.Get(), result.Bytes.data() + filled, result.Bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ThrowFileError("cannot read", name, errno);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > AMaxSize)
        tooLarge();
    result.Bytes.resize(filled);
    // These two tell the caller who else may read the file and whether the current user owns it.
    result.OthersMayRead = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
    result.OwnedByCurrentUser = info.st_uid == ::geteuid();
    return result;
}

void WriteFileAtomically(const std::u16string& AFileName, std::string_view ABytes,
                         TFileAccess ANewFileAccess)
{
    const std::string name = Utf16ToUtf8(AFileName);
    // Splits the name into folder, slash kept, and base: "/a/b.cfg" gives "/a/" and "b.cfg", and
    // "b.cfg" gives "" and "b.cfg".
    const auto slash = name.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // Shared by all threads of the process; together with the pid it keeps names from colliding.
    static std::atomic<unsigned> counter{0};

    struct stat old
    {
    };
    const bool replacing = ::stat(name.c_str(), &old) == 0;
    // A FIFO or a device is not ours to replace by a file, and a write through it could block or
    // reach a device.
    if (replacing && !S_ISREG(old.st_mode))
        ThrowNotRegular("cannot write", name);
    mode_t mode = FileMode(ANewFileAccess);
    // A replaced file keeps its old permissions; owner-only keeps just the owner's rwx bits, while
    // 07777 also keeps the setuid, setgid and sticky bits.
    if (replacing)
        mode = old.st_mode & (ANewFileAccess == faOwnerOnly ? S_IRWXU : 07777);

    RemoveStaleTemporaryFiles(folder, base);

    // The same folder as the target, so the rename does not cross file systems.
    const std::string prefix = folder + "." + base + "." + std::to_string(::getpid()) + ".";
    std::string temp;
    int created = -1;
    for (int attempt = 0; created < 0 && attempt < 100; ++attempt) {
        temp = prefix;
        temp += std::to_string(counter.fetch_add(1));
        temp += ".tmp";
        // O_EXCL with O_NOFOLLOW never opens an existing file or a link placed at the name; EEXIST
        // moves on to the next counter, for up to 100 tries, while any other error stops the loop.
        created = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (created < 0 && errno != EEXIST)
            break;
    }
    if (created < 0)
        ThrowFileError("cannot write", name, errno);
    TFileDescriptor file(created);

    int error = 0;
    // The umask narrowed the mode at creation; set it exactly.
    if (::fchmod(file.Get(), mode) != 0)
        error = errno;
    if (error == 0 && !WriteAll(file.Get(), ABytes))
        error = errno;
    if (error == 0 && ::fsync(file.Get()) != 0)
        error = errno;
    // A close error counts too, so a write that fails only at close is still reported.
    if (const int closed = file.Close(); error == 0)
        error = closed;
    // rename swaps the target in one step; until then the old file stays as it was.
    if (error == 0 && ::rename(temp.c_str(), name.c_str()) != 0)
        error = errno;
    // On any failure the temporary file goes and the target keeps its old content.
    if (error != 0) {
        ::unlink(temp.c_str());
        ThrowFileError("cannot write", name, error);
    }
}

bool ForceDirectories(const std::u16string& AFolder, TFileAccess AAccess)
{
    return MakeFolders(Utf16ToUtf8(AFolder), FolderMode(AAccess));
}

std::int64_t GetFileSizeOf(const std::u16string& AFileName)
{
    struct stat info
    {
    };
    // Both a missing file and something other than a regular file read as size 0.
    if (::stat(Utf16ToUtf8(AFileName).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return static_cast<std::int64_t>(info.st_size);
}

std::u16string GetApplicationFileName()
{
    std::string path(4096, '\0');
    // readlink neither ends the path with a NUL nor reports cutting it short, so a length that
    // fills the whole buffer is rejected as possibly cut.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
        return {};
    path.resize(static_cast<std::size_t>(length));
    return ExecutablePathFromLink(path);
}

#include "platform/FileUtils.h"

#include "platform/TextConv.h"
#include "platform/posix/PosixFile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string ReadFileToString(const std::u16string& AFileName)
{
    const int file = ::open(Utf16ToUtf8(AFileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return {};
    std::string bytes;
    struct stat info
    {
    };
    if (::fstat(file, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(file, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                bytes.clear();
                break;
            }
            if (got == 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(file);
    return bytes;
}

void WriteFileAtomically(const std::u16string& AFileName, std::string_view ABytes)
{
    const std::string name = Utf16ToUtf8(AFileName);
    const auto slash = name.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    static std::atomic<unsigned> counter{0};

    // Created with the usual mode of new files (the umask applies); mkstemp would give 0600.
    std::string temp;
    int file = -1;
    for (int attempt = 0; file < 0 && attempt < 100; ++attempt) {
        temp = folder + "." + base + "." + std::to_string(::getpid()) + "." +
               std::to_string(counter.fetch_add(1)) + ".tmp";
        file = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file < 0 && errno != EEXIST)
            break;
    }
    if (file < 0)
        ThrowFileError("cannot write", name, errno);

    int error = 0;
    struct stat old
    {
    };
    // A file that is replaced keeps its access mode.
    if (::stat(name.c_str(), &old) == 0 && ::fchmod(file, old.st_mode & 07777) != 0)
        error = errno;
    if (error == 0 && !WriteAll(file, ABytes))
        error = errno;
    if (error == 0 && ::fsync(file) != 0)
        error = errno;
    if (::close(file) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), name.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        ThrowFileError("cannot write", name, error);
    }
}

std::int64_t GetFileSizeOf(const std::u16string& AFileName)
{
    struct stat info
    {
    };
    if (::stat(Utf16ToUtf8(AFileName).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return static_cast<std::int64_t>(info.st_size);
}

std::u16string GetApplicationFileName()
{
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
        return {};
    path.resize(static_cast<std::size_t>(length));
    return ExecutablePathFromLink(path);
}

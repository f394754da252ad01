#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lock's file name without its ".lock".
std::string FileNameBase(const std::string& AName)
{
    std::string name = AName;
    if (const std::string prefix = "Local\\"; name.rfind(prefix, 0) == 0)
        name.erase(0, prefix.size());
    for (char& c : name) {
        if (c == '/' || c == '\\')
            c = '_';
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime)
        return std::string(runtime) + "/" + name;
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = (tmp != nullptr && *tmp) ? tmp : "/tmp";
    return folder + "/" + name + "-" + std::to_string(geteuid());
}

std::string LockFileName(const std::string& AName)
{
    return FileNameBase(AName) + ".lock";
}

// How long a busy lock is asked again: far longer than a Query() holds it, far shorter than a
// user would notice.
constexpr int BusyAttempts = 10;
constexpr useconds_t BusyPause = 5000;

} // namespace

TSingleInstanceLock::TSingleInstanceLock(const std::string& AName) : FFileName(LockFileName(AName))
{
}

TSingleInstanceLock::~TSingleInstanceLock()
{
    Release();
}

void TSingleInstanceLock::Release()
{
    if (FHandle >= 0)
        close(FHandle);
    FHandle = -1;
}

TSingleInstanceLock::TResult TSingleInstanceLock::Acquire()
{
    if (FHandle >= 0)
        return TResult::Acquired;
    // O_NOFOLLOW and the owner check keep another user of a shared temp folder from planting a
    // link or a file of theirs under our name.
    const int handle = open(FFileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (handle < 0)
        return TResult::Unavailable;
    struct stat info
    {
    };
    if (fstat(handle, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(handle);
        return TResult::Unavailable;
    }
    int attempt = 0;
    while (flock(handle, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EWOULDBLOCK && ++attempt < BusyAttempts) {
            usleep(BusyPause);
            continue;
        }
        close(handle);
        return error == EWOULDBLOCK ? TResult::AlreadyRunning : TResult::Unavailable;
    }
    // A record lock beside it, which Query() can ask for without taking anything (and which
    // names this process); the flock lock stays the guard, as for earlier clients.
    struct flock record
    {
    };
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    fcntl(handle, F_SETLK, &record);
    FHandle = handle;
    return TResult::Acquired;
}

TSingleInstanceLock::TQuery TSingleInstanceLock::Query(const std::string& AName,
                                                       std::uint32_t* AHolder)
{
    if (AHolder)
        *AHolder = 0;
    const std::string name = LockFileName(AName);
    // Never made here: no lock file, no instance. Non-blocking, so that a FIFO planted in a shared
    // temp folder is not waited on.
    const int handle = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0)
        return errno == ENOENT ? TQuery::NotRunning : TQuery::Unknown;
    struct stat info
    {
    };
    TQuery result = TQuery::Unknown;
    if (fstat(handle, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
        // The instance's record lock is asked for without taking anything. (A process's own
        // record locks never show here.)
        struct flock record
        {
        };
        record.l_type = F_WRLCK;
        record.l_whence = SEEK_SET;
        if (fcntl(handle, F_GETLK, &record) == 0 && record.l_type != F_UNLCK) {
            if (AHolder)
                *AHolder = static_cast<std::uint32_t>(record.l_pid);
            result = TQuery::Running;
        } else {
            // An instance of an earlier version holds only the flock lock: a shared lock is
            // refused while it is held, and one that is granted is given back at once.
            int rc;
            do {
                rc = flock(handle, LOCK_SH | LOCK_NB);
            } while (rc != 0 && errno == EINTR);
            if (rc == 0)
                result = TQuery::NotRunning;
            else if (errno == EWOULDBLOCK)
                result = TQuery::Running;
        }
    }
    close(handle);
    return result;
}

std::string TSingleInstanceLock::StateFileName(const std::string& AName)
{
    return FileNameBase(AName) + ".state";
}

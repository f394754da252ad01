#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string LockFileName(const std::string& AName)
{
    std::string name = AName;
    if (const std::string prefix = "Local\\"; name.rfind(prefix, 0) == 0)
        name.erase(0, prefix.size());
    for (char& c : name) {
        if (c == '/' || c == '\\')
            c = '_';
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime)
        return std::string(runtime) + "/" + name + ".lock";
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = (tmp != nullptr && *tmp) ? tmp : "/tmp";
    return folder + "/" + name + "-" + std::to_string(geteuid()) + ".lock";
}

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
    if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(handle);
        return error == EWOULDBLOCK ? TResult::AlreadyRunning : TResult::Unavailable;
    }
    FHandle = handle;
    return TResult::Acquired;
}

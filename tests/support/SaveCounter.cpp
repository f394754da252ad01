/*
 * Counts renames onto one file name on Linux. A non-blocking inotify descriptor watches the file's
 * folder for entries moved in, and queued events are read only when Count is called. On other
 * systems the counter does nothing and reports zero.
 */
#include "SaveCounter.h"

#if defined(__linux__)
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#if defined(__linux__)

TSaveCounter::TSaveCounter(const std::filesystem::path& AFile)
    : FFile(AFile), FNotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    // The folder is watched because each save moves a new file onto the name. If the watch cannot
    // be added, the descriptor is closed so that Available() turns false.
    if (FNotify >= 0 && inotify_add_watch(FNotify, AFile.parent_path().c_str(), IN_MOVED_TO) < 0) {
        close(FNotify);
        FNotify = -1;
    }
}

TSaveCounter::~TSaveCounter()
{
    if (FNotify >= 0)
        close(FNotify);
}

int TSaveCounter::Count()
{
    if (FNotify < 0)
        return 0;
    // Events vary in length: a fixed header followed by len bytes of padded name.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        // The descriptor is non-blocking, so once the queue is drained read returns -1 and the
        // loop ends.
        const ssize_t got = read(FNotify, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            inotify_event event{};
            // The header is copied out because an event that follows a name need not start
            // aligned.
            std::memcpy(&event, buffer + at, sizeof(event));
            const char* name = buffer + at + sizeof(inotify_event);
            // A rename to the name is one save.
            if (event.len > 0 && FFile.filename() == name)
                ++FCount;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    return FCount;
}

#else

TSaveCounter::TSaveCounter(const std::filesystem::path& AFile) : FFile(AFile) {}
TSaveCounter::~TSaveCounter() = default;
int TSaveCounter::Count()
{
    // There are no notifications here, so the count stays zero and tests check Available() before
    // trusting it.
    return 0;
}

#endif

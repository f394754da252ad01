#pragma once

#include <string>

// One instance per desktop session: an exclusive lock on a file named after the lock's name in
// the user's runtime folder ($XDG_RUNTIME_DIR, else the temp folder with the user id in the name).
// The lock is held until the object is destroyed or the process ends, so a crashed client never
// leaves a stale lock behind.
class TSingleInstanceLock
{
public:
    // AName is the session-local name, e.g. "Local\\KarvexPravonaClient Is Running"; a "Local\\"
    // prefix is dropped, since the runtime folder already is per session.
    explicit TSingleInstanceLock(const std::string& AName);
    ~TSingleInstanceLock();
    TSingleInstanceLock(const TSingleInstanceLock&) = delete;
    TSingleInstanceLock& operator=(const TSingleInstanceLock&) = delete;

    enum class TResult
    {
        Acquired,
        AlreadyRunning,
        Unavailable
    };

    // Acquired: this process holds the lock. AlreadyRunning: another process of this session holds
    // it. Unavailable: no lock file could be made, and the caller runs without the guard.
    TResult Acquire();

    // Lets the next instance start; a lock not held is left alone.
    void Release();

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    int FHandle = -1;
};

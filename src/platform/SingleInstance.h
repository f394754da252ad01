#pragma once

#include <cstdint>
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
    // it. Unavailable: no lock file could be made, and the caller runs without the guard. A lock
    // that is busy is asked again for a short while, so that a Query() of another process, which
    // may hold it for an instant, does not turn a start away.
    TResult Acquire();

    // Lets the next instance start; a lock not held is left alone.
    void Release();

    const std::string& FileName() const { return FFileName; }

    enum class TQuery
    {
        Running,
        NotRunning,
        Unknown
    };
    // Whether a process of this user holds the lock of AName now, asked without creating the lock
    // or holding it longer than an instant. AHolder, when given, gets the holder's process id
    // where the system tells it (else 0). Unknown: the lock's file is not this user's regular
    // file, or the system would not tell.
    static TQuery Query(const std::string& AName, std::uint32_t* AHolder = nullptr);
    // Where the instance that holds the lock of AName keeps its state for the same user's tools:
    // beside the lock's file ("<name>.state"); on Windows in the user's temp folder.
    static std::string StateFileName(const std::string& AName);

private:
    std::string FFileName;
    int FHandle = -1;
};

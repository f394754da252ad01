#include "platform/Thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void ApplyNice(int ATid, int ANice)
{
    // On Linux the nice value of PRIO_PROCESS with a thread id applies to that thread alone.
    // Raising priority needs privileges; a refusal leaves the thread at its current level.
    setpriority(PRIO_PROCESS, static_cast<id_t>(ATid), ANice);
}

} // namespace

std::uint32_t GetCurrentThreadID()
{
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

TThread::~TThread()
{
    // Last resort: a thread still running here would outlive its object.
    Terminate();
    WaitFor();
}

void TThread::Start()
{
    if (FStarted)
        return;
    FStarted = true;
    FThread = std::thread(&TThread::Run, this);
}

void TThread::Terminate()
{
    {
        std::lock_guard lock(FSleepLock);
        FTerminated = true;
    }
    FSleepWake.notify_all();
    Terminating();
}

void TThread::Wake()
{
    {
        std::lock_guard lock(FSleepLock);
        FWakeRequested = true;
    }
    FSleepWake.notify_all();
}

void TThread::WaitFor()
{
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}

void TThread::SetPriority(int ANice)
{
    FNice = ANice;
    if (int tid = FNativeId.load(); tid != 0)
        ApplyNice(tid, ANice);
}

bool TThread::Sleep(std::chrono::milliseconds ADuration)
{
    std::unique_lock lock(FSleepLock);
    FSleepWake.wait_for(lock, ADuration, [this] { return FTerminated.load() || FWakeRequested; });
    FWakeRequested = false;
    return !FTerminated.load();
}

void TThread::Run()
{
    const int tid = static_cast<int>(GetCurrentThreadID());
    FNativeId = tid;
    if (int nice = FNice.load(); nice != 0)
        ApplyNice(tid, nice);
    try {
        Execute();
    } catch (...) {
        // A body lets nothing escape by design; this only keeps a stray exception from
        // ending the whole process.
    }
    FFinished = true;
}

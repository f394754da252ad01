#include "platform/Thread.h"

#include "platform/SystemParts.h"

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
    if (const int id = FNativeId.load(); id != 0)
        ApplyThreadNice(static_cast<std::uint32_t>(id), ANice);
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
    const std::uint32_t id = GetCurrentThreadID();
    FNativeId = static_cast<int>(id);
    if (const int nice = FNice.load(); nice != 0)
        ApplyThreadNice(id, nice);
    try {
        Execute();
    } catch (...) {
        // A body lets nothing escape by design; this only keeps a stray exception from
        // ending the whole process.
    }
    FFinished = true;
}

#include "platform/SingleInstance.h"

#include "platform/TextConv.h"
#include "platform/win/WinText.h"

#include <cstdint>

// One instance per desktop session: a named mutex in the session's own namespace ("Local\"). The
// system removes it with the last handle, so a crashed client never leaves it behind.
//
// The handle is kept in the interface's int: kernel handles of 64-bit Windows are 32-bit values
// (the system keeps them so for 32-bit processes), and no handle is -1, the mark for none.

namespace {

std::string MutexName(const std::string& AName)
{
    std::string name = AName;
    const std::string prefix = "Local\\";
    if (name.rfind(prefix, 0) == 0)
        name.erase(0, prefix.size());
    // The namespace prefix is the only backslash a kernel object's name may hold.
    for (char& c : name) {
        if (c == '\\')
            c = '_';
    }
    return prefix + name;
}

HANDLE AsHandle(int AHandle)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(AHandle));
}

} // namespace

TSingleInstanceLock::TSingleInstanceLock(const std::string& AName) : FFileName(MutexName(AName)) {}

TSingleInstanceLock::~TSingleInstanceLock()
{
    Release();
}

void TSingleInstanceLock::Release()
{
    if (FHandle != -1)
        ::CloseHandle(AsHandle(FHandle));
    FHandle = -1;
}

TSingleInstanceLock::TResult TSingleInstanceLock::Acquire()
{
    if (FHandle != -1)
        return TResult::Acquired;
    const std::wstring name = ToWide(Utf8ToUtf16(FFileName));
    // The default security of the process token: only this user (and the system) may open it.
    THandle mutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
    const DWORD error = ::GetLastError();
    // A name taken by an object of another kind, or by another user's mutex that this user may
    // not open: not ours, and the caller runs without the guard.
    if (!mutex.Valid())
        return TResult::Unavailable;
    if (error == ERROR_ALREADY_EXISTS)
        return TResult::AlreadyRunning;
    const auto value = reinterpret_cast<std::intptr_t>(mutex.Get());
    if (value < INT32_MIN || value > INT32_MAX || value == -1)
        return TResult::Unavailable;
    FHandle = static_cast<int>(value);
    mutex.Detach();
    return TResult::Acquired;
}

TSingleInstanceLock::TQuery TSingleInstanceLock::Query(const std::string& AName,
                                                       std::uint32_t* AHolder)
{
    if (AHolder)
        *AHolder = 0;
    // Opening the mutex asks whether it exists without owning it.
    const std::wstring name = ToWide(Utf8ToUtf16(MutexName(AName)));
    THandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    if (mutex.Valid())
        return TQuery::Running;
    return ::GetLastError() == ERROR_FILE_NOT_FOUND ? TQuery::NotRunning : TQuery::Unknown;
}

std::string TSingleInstanceLock::StateFileName(const std::string& AName)
{
    std::string name = MutexName(AName).substr(std::string("Local\\").size());
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    const std::string temp = length > 0 && length <= MAX_PATH
                                 ? Utf16ToUtf8(FromWide(std::wstring_view(folder, length)))
                                 : std::string();
    return temp + name + ".state";
}

#include "platform/LogFiles.h"

#include "platform/FileUtils.h"
#include "platform/TextConv.h"
#include "platform/win/WinText.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

// The writer lock of a log file is its sharing mode: every client that writes a line or moves
// the file holds it open "deny write", so no other client can open it for writing (or for the
// move) meanwhile. Readers, which open it sharing everything, may read it at any time. The file
// is deleted through the handle that holds it, so nothing can take its place between the copy
// and the deletion.

namespace {

// A client whose file is deleted again and again between its opens gives up after this many
// tries; the line then goes to the error file.
constexpr int MaxOpenAttempts = 100;
// History names tried by one move before it gives up (the file then stays and the move is tried
// again before the next line).
constexpr std::uint32_t MaxHistoryNames = 100000;

// A mode with rights for the group or for others keeps the rights the folder hands down (the
// machine's shared folder decides who may write there); an owner-only mode gets a protected DACL
// for the user and the system alone.
bool OwnerOnly(std::uint32_t AMode)
{
    return (AMode & 077) == 0;
}

bool IsFolder(const std::wstring& APath)
{
    const DWORD attributes = ::GetFileAttributesW(APath.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Exists(const std::wstring& APath)
{
    return ::GetFileAttributesW(APath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

[[noreturn]] void ThrowError(const std::string& AWhat, const std::wstring& AName, DWORD AError)
{
    throw EFileError(AWhat + " " + Utf16ToUtf8(FromWide(AName)) + ": " + SystemErrorText(AError));
}

// Opened by another program that does not share what this open asks for.
bool IsSharingViolation(DWORD AError)
{
    return AError == ERROR_SHARING_VIOLATION || AError == ERROR_LOCK_VIOLATION;
}

// A file deleted by another client stays in its folder, refusing every open with this error,
// until the last program that has it open closes it.
bool IsDeletePending(DWORD AError)
{
    return AError == ERROR_ACCESS_DENIED || AError == ERROR_DELETE_PENDING;
}

bool NotFound(DWORD AError)
{
    return AError == ERROR_FILE_NOT_FOUND || AError == ERROR_PATH_NOT_FOUND;
}

// Naps between the tries of a lock, growing to 20 ms, never beyond the deadline. False once the
// deadline has passed.
class TLockWait
{
public:
    explicit TLockWait(std::chrono::milliseconds AWait)
        : FDeadline(std::chrono::steady_clock::now() + AWait)
    {
    }
    bool Nap()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= FDeadline)
            return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(FNap, FDeadline - now));
        FNap = std::min(FNap * 2, std::chrono::milliseconds(20));
        return true;
    }

private:
    std::chrono::steady_clock::time_point FDeadline;
    std::chrono::milliseconds FNap{1};
};

std::int64_t SizeOf(HANDLE AFile)
{
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(AFile, &size) ? size.QuadPart : -1;
}

bool SameFile(HANDLE AOne, HANDLE AOther)
{
    BY_HANDLE_FILE_INFORMATION one{};
    BY_HANDLE_FILE_INFORMATION other{};
    return ::GetFileInformationByHandle(AOne, &one) &&
           ::GetFileInformationByHandle(AOther, &other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

bool WriteAllTo(HANDLE AFile, std::string_view ABytes)
{
    while (!ABytes.empty()) {
        const auto want = static_cast<DWORD>(std::min<std::size_t>(ABytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(AFile, ABytes.data(), want, &written, nullptr))
            return false;
        if (written == 0) {
            ::SetLastError(ERROR_DISK_FULL);
            return false;
        }
        ABytes.remove_prefix(written);
    }
    return true;
}

// Copies the whole of AFrom, from its start, into ATo.
bool CopyContents(HANDLE AFrom, HANDLE ATo)
{
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(AFrom, start, nullptr, FILE_BEGIN))
        return false;
    std::vector<char> buffer(std::size_t{64} * 1024);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(AFrom, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return false;
        if (got == 0)
            return true;
        if (!WriteAllTo(ATo, std::string_view(buffer.data(), got)))
            return false;
    }
}

// Deletes the file that AFile has open (with DELETE access) under the name AName. A file deleted
// while another program, a log viewer say, still has it open keeps its name until that program
// closes it, and a line written into it then would go with it. So the file first moves out of
// the way to a name of its own in the same folder, which frees the log file's name at once, and
// is deleted there. False when neither happened.
bool DeleteThroughHandle(HANDLE AFile, const std::wstring& AName)
{
    static std::atomic<unsigned> counter{0};
    const std::wstring aside = AName + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                               std::to_wstring(counter.fetch_add(1)) + L".deleted";
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + aside.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(aside.size() * sizeof(wchar_t));
    std::copy(aside.begin(), aside.end(), rename->FileName);
    const bool movedAside = ::SetFileInformationByHandle(AFile, FileRenameInfo, rename,
                                                         static_cast<DWORD>(buffer.size())) != 0;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool deleted = ::SetFileInformationByHandle(AFile, FileDispositionInfo, &disposition,
                                                      sizeof(disposition)) != 0;
    return movedAside || deleted;
}

// Copies the file that AReadable has open (held "deny write", opened with DELETE access) to a new
// history file named after AHistoryName, then deletes it.
THistoryMove CopyToHistory(HANDLE AReadable, const std::wstring& AName, THistoryName& AHistoryName,
                           std::uint32_t AFileMode)
{
    TOwnerOnlySecurity ownerOnly;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (OwnerOnly(AFileMode)) {
        security = ownerOnly.Get();
        if (security == nullptr)
            return hmFailed;
    }
    // CREATE_NEW: a copy made earlier in the same second, by this client or another, stays; so
    // does anything else in the way, a folder too.
    std::wstring target;
    THandle copy;
    for (std::uint32_t tries = 0; !copy.Valid() && tries < MaxHistoryNames; ++tries) {
        target = ToWide(HistoryFileName(AHistoryName.Stem, AHistoryName.Next));
        if (!Exists(target)) {
            copy = THandle(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
            const DWORD error = copy.Valid() ? 0 : ::GetLastError();
            // A failure other than a taken name leaves the name for the next try.
            if (error != 0 && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
                return hmFailed;
        }
        ++AHistoryName.Next;
    }
    if (!copy.Valid())
        return hmFailed;
    const bool copied = CopyContents(AReadable, copy.Get());
    copy.Close();
    if (!copied) {
        ::DeleteFileW(target.c_str());
        return hmFailed;
    }
    return DeleteThroughHandle(AReadable, AName) ? hmMoved : hmFailed;
}

// The file held open for appending (AHeld) is above the limit: move it while it is held. The copy
// reads through a second handle, which shares the writing the first one already has.
THistoryMove MoveHeldFile(HANDLE AHeld, const std::wstring& AName, const TLogAppend& AHow)
{
    THandle readable(::CreateFileW(AName.c_str(), GENERIC_READ | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // The name must still stand for the held file (someone may have renamed it meanwhile), or
    // another file would go.
    if (!readable.Valid() || !SameFile(AHeld, readable.Get()))
        return hmNotAbove;
    THistoryName* historyName = AHow.History ? AHow.History() : nullptr;
    if (historyName == nullptr)
        return hmFailed;
    return CopyToHistory(readable.Get(), AName, *historyName, AHow.FileMode);
}

std::wstring ParentFolder(const std::wstring& AFileName)
{
    const auto slash = AFileName.find_last_of(L"/\\");
    return slash == std::wstring::npos || slash == 0 ? std::wstring() : AFileName.substr(0, slash);
}

} // namespace

bool CreateLogFolder(const std::u16string& AFolder, std::uint32_t AMode)
{
    return ForceDirectories(AFolder, OwnerOnly(AMode) ? faOwnerOnly : faEveryoneReads);
}

THistoryMove MoveLogFileToHistory(const std::u16string& ALogFileName, THistoryName& AHistoryName,
                                  std::int64_t AMaxLogFileSize, std::uint32_t AFileMode)
{
    const std::wstring name = ToWide(ALogFileName);
    if (IsFolder(name))
        return hmNotAbove;
    // Deny write: a client in the middle of a line makes this open fail, and none can start one
    // until the move is over.
    THandle file(::CreateFileW(name.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        const DWORD error = ::GetLastError();
        if (NotFound(error))
            return hmNotAbove;
        return IsSharingViolation(error) ? hmBusy : hmFailed;
    }
    if (::GetFileType(file.Get()) != FILE_TYPE_DISK || SizeOf(file.Get()) <= AMaxLogFileSize)
        return hmNotAbove;
    return CopyToHistory(file.Get(), name, AHistoryName, AFileMode);
}

void AppendLogLine(const std::string& AFileName, const TLogAppend& AHow, std::string_view AHeader,
                   std::string_view ALine, std::string_view ALineEnd)
{
    const std::wstring name = ToWide(Utf8ToUtf16(AFileName));
    // The rights of a new file are built when one is made, not for every line.
    std::optional<TOwnerOnlySecurity> ownerOnly;
    const auto newFileSecurity = [&]() -> SECURITY_ATTRIBUTES* {
        if (!OwnerOnly(AHow.FileMode))
            return nullptr;
        if (!ownerOnly)
            ownerOnly.emplace();
        if (ownerOnly->Get() == nullptr)
            ThrowError("cannot write", name, ERROR_INVALID_SECURITY_DESCR);
        return ownerOnly->Get();
    };
    TLockWait wait(AHow.LockWait);
    bool folderMade = false;
    for (int attempt = 0; attempt < MaxOpenAttempts; ++attempt) {
        // Most lines find the file there. A missing one is created with CREATE_NEW: of several
        // clients starting a new file, one alone writes the header line. Both opens deny
        // writing to everyone else: that is the writer lock.
        bool created = false;
        THandle file(::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD error = file.Valid() ? 0 : ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            // DELETE: a new file that takes no whole line is removed again.
            file = THandle(::CreateFileW(name.c_str(), GENERIC_WRITE | DELETE,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, newFileSecurity(),
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            created = file.Valid();
            error = created ? 0 : ::GetLastError();
            // Made by another client between the two opens: open it again.
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
        }
        // The folder has gone (removed by hand, or never made): make it once and try again.
        if (error == ERROR_PATH_NOT_FOUND && AHow.FolderMode != 0 && !folderMade) {
            folderMade = true;
            const std::wstring folder = ParentFolder(name);
            if (!folder.empty() && CreateLogFolder(FromWide(folder), AHow.FolderMode))
                continue;
        }
        // Neither a folder nor a device is written to.
        if (error == ERROR_ACCESS_DENIED && IsFolder(name))
            ThrowError("cannot write", name, ERROR_DIRECTORY);
        // Another client writes a line or moves the file; or it has just deleted it and still
        // holds it. Either way it lets go within moments: wait for it as long as allowed.
        if ((IsSharingViolation(error) || IsDeletePending(error)) && wait.Nap())
            continue;
        if (IsSharingViolation(error))
            throw ELogFileBusy("cannot write " + AFileName + ": held by another program");
        if (error != 0)
            ThrowError("cannot open", name, error);
        if (::GetFileType(file.Get()) != FILE_TYPE_DISK)
            ThrowError("cannot write", name, ERROR_BAD_FILE_TYPE);

        const std::int64_t size = SizeOf(file.Get());
        if (size < 0)
            ThrowError("cannot write", name, ::GetLastError());
        if (!created && AHow.MaxSize && size > *AHow.MaxSize) {
            // Moved: the line goes into a new file. Not moved: it goes into this one, and the
            // move is tried again before the next line.
            if (MoveHeldFile(file.Get(), name, AHow) == hmMoved)
                continue;
        }

        LARGE_INTEGER end{};
        end.QuadPart = size;
        std::string bytes;
        bytes.reserve((created ? AHeader.size() : 0) + ALine.size() + ALineEnd.size());
        if (created)
            bytes.append(AHeader);
        bytes.append(ALine).append(ALineEnd);
        error = ::SetFilePointerEx(file.Get(), end, nullptr, FILE_BEGIN) &&
                        WriteAllTo(file.Get(), bytes)
                    ? 0
                    : ::GetLastError();
        if (error != 0) {
            // A full disk or a quota may have taken part of it: take that back, so that the next
            // line does not get glued to a torn one. A file this call made and nobody wrote yet
            // goes altogether, so the next line makes it again with its header.
            if (created && size == 0) {
                DeleteThroughHandle(file.Get(), name);
            } else if (::SetFilePointerEx(file.Get(), end, nullptr, FILE_BEGIN)) {
                ::SetEndOfFile(file.Get());
            }
        }
        if (!::CloseHandle(file.Detach()) && error == 0)
            error = ::GetLastError();
        if (error != 0)
            ThrowError("cannot write", name, error);
        return;
    }
    ThrowError("cannot write", name, ERROR_RETRY);
}

// No handle is kept between writes yet: a handle that denies writing to others would keep every
// other client of a shared file out for as long as this one runs. Each Write opens, appends and
// closes through AppendLogLine, so a batch costs one open per buffer of lines.
struct TKeptLogFile::TState
{
    std::string Name;
    TLogAppend How;
    bool Begun = false;
    bool Missing = false;
    std::int64_t Size = 0;

    void Measure()
    {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        const std::wstring name = ToWide(Utf8ToUtf16(Name));
        Missing = !::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data);
        Size =
            Missing
                ? 0
                : static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                            data.nFileSizeLow);
    }
};

TKeptLogFile::TKeptLogFile() : FState(std::make_unique<TState>()) {}

TKeptLogFile::~TKeptLogFile() = default;

void TKeptLogFile::Begin(const std::string& AFileName, const TLogAppend& AHow)
{
    FState->Name = AFileName;
    FState->How = AHow;
    FState->Begun = true;
    FState->Measure();
}

std::int64_t TKeptLogFile::Size() const
{
    return FState->Size;
}

bool TKeptLogFile::NeedsHeader() const
{
    return FState->Missing;
}

void TKeptLogFile::Write(std::string_view AHeader, std::string_view ABytes)
{
    TState& state = *FState;
    if (!state.Begun)
        throw EFileError("cannot write " + state.Name + ": no batch begun");
    TLogAppend how = state.How;
    how.MaxSize.reset();
    how.History = nullptr;
    // AppendLogLine puts the header only in front of a file it creates itself.
    AppendLogLine(state.Name, how, AHeader, ABytes);
    state.Measure();
}

THistoryMove TKeptLogFile::MoveToHistory()
{
    TState& state = *FState;
    THistoryName* history = state.How.History ? state.How.History() : nullptr;
    if (!state.Begun || !state.How.MaxSize || history == nullptr)
        return hmFailed;
    const THistoryMove moved = MoveLogFileToHistory(Utf8ToUtf16(state.Name), *history,
                                                    *state.How.MaxSize, state.How.FileMode);
    state.Measure();
    return moved;
}

void TKeptLogFile::End()
{
    FState->Begun = false;
}

void TKeptLogFile::Close()
{
    FState->Begun = false;
}

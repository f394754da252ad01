#include "platform/FileUtils.h"

#include "platform/TextConv.h"
#include "platform/win/WinText.h"

#include <algorithm>
#include <atomic>

namespace {

// 1601-01-01, the start of FILETIME, to 1970-01-01, in 100 ns ticks.
constexpr std::int64_t FileTimeToUnixEpoch = 116444736000000000;

std::int64_t NanoSecondsSinceEpoch(std::int64_t AFileTimeTicks)
{
    return (AFileTimeTicks - FileTimeToUnixEpoch) * 100;
}

std::int64_t TicksOf(const FILETIME& ATime)
{
    ULARGE_INTEGER value{};
    value.LowPart = ATime.dwLowDateTime;
    value.HighPart = ATime.dwHighDateTime;
    return static_cast<std::int64_t>(value.QuadPart);
}

[[noreturn]] void ThrowNotRegular(const std::string& AWhat, const std::u16string& AFileName)
{
    throw EFileError(AWhat + " " + Utf16ToUtf8(AFileName) + ": not a regular file");
}

[[noreturn]] void ThrowFileError(const std::string& AWhat, const std::u16string& AFileName,
                                 DWORD AError)
{
    throw EFileError(AWhat + " " + Utf16ToUtf8(AFileName) + ": " + SystemErrorText(AError));
}

// Everything else may go on reading, writing, renaming and deleting while we hold the file, as
// POSIX allows.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A plain file on a disk: not a folder, a pipe, a console or another device.
bool IsRegular(HANDLE AFile, const BY_HANDLE_FILE_INFORMATION& AInfo)
{
    return ::GetFileType(AFile) == FILE_TYPE_DISK &&
           (AInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

TFileStamp StampOf(HANDLE AFile, const BY_HANDLE_FILE_INFORMATION& AInfo)
{
    TFileStamp stamp;
    stamp.Exists = true;
    stamp.Device = AInfo.dwVolumeSerialNumber;
    stamp.Inode = (static_cast<std::uint64_t>(AInfo.nFileIndexHigh) << 32) | AInfo.nFileIndexLow;
    stamp.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(AInfo.nFileSizeHigh) << 32) |
                                           AInfo.nFileSizeLow);
    stamp.ModifiedNs = NanoSecondsSinceEpoch(TicksOf(AInfo.ftLastWriteTime));
    // The change time (of the contents or of the attributes) where the file system keeps one.
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(AFile, FileBasicInfo, &basic, sizeof(basic)))
        stamp.ChangedNs = NanoSecondsSinceEpoch(basic.ChangeTime.QuadPart);
    else
        stamp.ChangedNs = stamp.ModifiedNs;
    return stamp;
}

std::u16string FolderOf(const std::u16string& AFileName)
{
    const auto slash = AFileName.find_last_of(u"/\\");
    return slash == std::u16string::npos ? std::u16string() : AFileName.substr(0, slash + 1);
}

bool IsFolder(const std::wstring& APath)
{
    const DWORD attributes = ::GetFileAttributesW(APath.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

TFileStamp GetFileStamp(const std::u16string& AFileName)
{
    THandle file(::CreateFileW(ToWide(AFileName).c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info))
        return {};
    return StampOf(file.Get(), info);
}

std::string ReadFileToString(const std::u16string& AFileName, TFileStamp* AStamp)
{
    if (AStamp)
        *AStamp = {};
    const std::wstring name = ToWide(AFileName);
    // A folder is looked at before anything is opened.
    if (IsFolder(name))
        ThrowNotRegular("cannot read", AFileName);
    THandle file(::CreateFileW(name.c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        return {};
    BY_HANDLE_FILE_INFORMATION info{};
    // A pipe or a device (which a name like "CON" opens) is never read from.
    if (::GetFileType(file.Get()) != FILE_TYPE_DISK)
        ThrowNotRegular("cannot read", AFileName);
    if (!::GetFileInformationByHandle(file.Get(), &info))
        return {};
    if (!IsRegular(file.Get(), info))
        ThrowNotRegular("cannot read", AFileName);
    // Read in one piece of the size the file has, plus one byte to notice that it grew meanwhile;
    // a file that grows is read on to its end.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() * 2);
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(file.Get(), bytes.data() + filled, want, &got, nullptr))
            return {};
        if (got == 0)
            break;
        filled += got;
    }
    bytes.resize(filled);
    if (AStamp)
        *AStamp = StampOf(file.Get(), info);
    return bytes;
}

TSmallFile ReadSmallFile(const std::u16string& AFileName, std::size_t AMaxSize)
{
    const std::wstring name = ToWide(AFileName);
    if (IsFolder(name))
        ThrowNotRegular("cannot read", AFileName);
    THandle file(::CreateFileW(name.c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        ThrowFileError("cannot read", AFileName, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    // A pipe or a device (which a name like "CON" opens) is never read from.
    if (::GetFileType(file.Get()) != FILE_TYPE_DISK)
        ThrowNotRegular("cannot read", AFileName);
    if (!::GetFileInformationByHandle(file.Get(), &info))
        ThrowFileError("cannot read", AFileName, ::GetLastError());
    if (!IsRegular(file.Get(), info))
        ThrowNotRegular("cannot read", AFileName);
    const auto tooLarge = [&] {
        throw EFileError("cannot read " + Utf16ToUtf8(AFileName) + ": larger than " +
                         std::to_string(AMaxSize) + " bytes");
    };
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow > AMaxSize)
        tooLarge();
    // One byte more than allowed tells a file that grew since the look above.
    TSmallFile result;
    result.Bytes.resize(AMaxSize + 1);
    std::size_t filled = 0;
    while (filled < result.Bytes.size()) {
        DWORD got = 0;
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(result.Bytes.size() - filled, 1u << 30));
        if (!::ReadFile(file.Get(), result.Bytes.data() + filled, want, &got, nullptr))
            ThrowFileError("cannot read", AFileName, ::GetLastError());
        if (got == 0)
            break;
        filled += got;
    }
    if (filled > AMaxSize)
        tooLarge();
    result.Bytes.resize(filled);
    return result;
}

void WriteFileAtomically(const std::u16string& AFileName, std::string_view ABytes,
                         TFileAccess ANewFileAccess)
{
    const std::wstring name = ToWide(AFileName);
    const std::u16string folder = FolderOf(AFileName);
    const std::u16string base = AFileName.substr(folder.size());
    static std::atomic<unsigned> counter{0};

    bool replacing = false;
    {
        THandle old(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (old.Valid() && ::GetFileInformationByHandle(old.Get(), &info)) {
            // A folder or a device is not ours to replace by a file.
            if (!IsRegular(old.Get(), info))
                ThrowNotRegular("cannot write", AFileName);
            replacing = true;
        }
    }

    // An owner-only file gets its own protected rights, also when it replaces one; any other new
    // file takes those its folder hands down, and a file replaced keeps its own (ReplaceFile).
    TOwnerOnlySecurity ownerOnly;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (ANewFileAccess == faOwnerOnly) {
        security = ownerOnly.Get();
        if (security == nullptr)
            throw EFileError("cannot write " + Utf16ToUtf8(AFileName) +
                             ": the owner-only rights cannot be built");
    }

    const std::u16string prefix =
        folder + u"." + base + u"." + Utf8ToUtf16(std::to_string(::GetCurrentProcessId())) + u".";
    std::wstring temp;
    THandle file;
    DWORD error = 0;
    for (int attempt = 0; !file.Valid() && attempt < 100; ++attempt) {
        temp = ToWide(prefix + Utf8ToUtf16(std::to_string(counter.fetch_add(1))) + u".tmp");
        file = THandle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        error = file.Valid() ? 0 : ::GetLastError();
        if (error != 0 && error != ERROR_FILE_EXISTS)
            break;
    }
    if (!file.Valid())
        ThrowFileError("cannot write", AFileName, error);

    for (std::string_view rest = ABytes; error == 0 && !rest.empty();) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.Get(), rest.data(), want, &written, nullptr))
            error = ::GetLastError();
        rest.remove_prefix(written);
    }
    if (error == 0 && !::FlushFileBuffers(file.Get()))
        error = ::GetLastError();
    file.Close();
    if (error == 0) {
        const bool moved =
            replacing && ANewFileAccess != faOwnerOnly
                ? ::ReplaceFileW(name.c_str(), temp.c_str(), nullptr,
                                 REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                : ::MoveFileExW(temp.c_str(), name.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (!moved)
            error = ::GetLastError();
    }
    if (error != 0) {
        ::DeleteFileW(temp.c_str());
        ThrowFileError("cannot write", AFileName, error);
    }
}

bool ForceDirectories(const std::u16string& AFolder, TFileAccess AAccess)
{
    if (AFolder.empty())
        return false;
    TOwnerOnlySecurity ownerOnly;
    SECURITY_ATTRIBUTES* security = AAccess == faOwnerOnly ? ownerOnly.Get() : nullptr;
    if (AAccess == faOwnerOnly && security == nullptr)
        return false;
    // Each missing folder from the top down; the ones that exist are left as they are.
    std::wstring path = ToWide(AFolder);
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    for (std::size_t end = 0; end != std::wstring::npos;) {
        end = path.find_first_of(L"\\/", end + 1);
        const std::wstring part = path.substr(0, end);
        // A drive ("C:") or the start of a UNC name is not made.
        if (part.empty() || part.back() == L':' || part.find_first_not_of(L"\\/") == part.npos)
            continue;
        if (!IsFolder(part) && !::CreateDirectoryW(part.c_str(), security) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return IsFolder(path);
}

std::int64_t GetFileSizeOf(const std::u16string& AFileName)
{
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!::GetFileAttributesExW(ToWide(AFileName).c_str(), GetFileExInfoStandard, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return 0;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                     info.nFileSizeLow);
}

std::u16string GetApplicationFileName()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return FromWide(path);
        }
        path.resize(path.size() * 2);
    }
}

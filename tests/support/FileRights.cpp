/*
 * Test helpers that tell whether a file's access rights are limited to its owner, and give a
 * number identifying the file itself. On Windows the check reads the file's DACL as SDDL text and
 * inspects its entries; elsewhere it compares the stat mode bits with the mode the caller expects.
 * FileIdentity combines the file index or inode with the volume serial or device number. It
 * returns 0 when the file cannot be opened or stat'd.
 */
#include "FileRights.h"

#ifdef _WIN32
#include <aclapi.h>
#include <cwchar>
#include <sddl.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#ifdef _WIN32
std::string DaclText(const std::filesystem::path& APath)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // On failure the text is empty, and IsOwnerOnlyDacl finds no entries in it, so it returns
    // false.
    if (::GetNamedSecurityInfoW(APath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    wchar_t* text = nullptr;
    std::string result;
    // Both buffers, the descriptor and its SDDL text, are released with LocalFree, as these
    // Windows calls require.
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        // The string form is ASCII.
        for (const wchar_t* at = text; *at != L'\0'; ++at)
            result += static_cast<char>(*at);
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return result;
}

// The DACL must hold exactly two allow entries, none inherited and no deny entry. One must give
// full access to SYSTEM (SY) and one full access to an S-1-5- account SID.
bool IsOwnerOnlyDacl(const std::string& ADacl)
{
    std::size_t entries = 0;
    for (auto at = ADacl.find("(A;"); at != std::string::npos; at = ADacl.find("(A;", at + 1))
        ++entries;
    return entries == 2 && ADacl.find("ID;") == std::string::npos &&
           ADacl.find("(D;") == std::string::npos && ADacl.find(";FA;;;SY)") != std::string::npos &&
           ADacl.find(";FA;;;S-1-5-") != std::string::npos;
}

// The mode argument is unused here; only the DACL decides.
bool IsOwnerOnly(const std::filesystem::path& APath, unsigned)
{
    return IsOwnerOnlyDacl(DaclText(APath));
}

std::uint64_t FileIdentity(const std::filesystem::path& APath)
{
    const HANDLE file =
        ::CreateFileW(APath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(file, &info) != FALSE;
    ::CloseHandle(file);
    if (!known)
        return 0;
    // The 64-bit file index is XORed with the volume serial's low 16 bits, shifted into the top 16
    // bits of the result.
    return (std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) ^
           (std::uint64_t{info.dwVolumeSerialNumber} << 48);
}
#else
unsigned FileMode(const std::filesystem::path& APath)
{
    struct stat info
    {
    };
    if (stat(APath.c_str(), &info) != 0)
        return ~0u;
    // Keeps the permission bits plus setuid, setgid and sticky. The failure value ~0u matches no
    // such mode, so IsOwnerOnly then returns false.
    return info.st_mode & 07777;
}

bool IsOwnerOnly(const std::filesystem::path& APath, unsigned AMode)
{
    return FileMode(APath) == AMode;
}

std::uint64_t FileIdentity(const std::filesystem::path& APath)
{
    struct stat info
    {
    };
    if (stat(APath.c_str(), &info) != 0)
        return 0;
    // stat follows symbolic links, so a link and its target give the same number. The device
    // number is shifted 48 bits before the XOR.
    return static_cast<std::uint64_t>(info.st_ino) ^
           (static_cast<std::uint64_t>(info.st_dev) << 48);
}
#endif

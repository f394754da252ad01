#include "platform/DataFolders.h"

#include "platform/TextConv.h"
#include "platform/UserAccount.h"
#include "platform/win/WinText.h"

#include <cstdlib>
#include <filesystem>
#include <shlobj.h>

namespace {

std::u16string Environment(const wchar_t* AName)
{
    const wchar_t* value = ::_wgetenv(AName);
    return value == nullptr ? std::u16string() : FromWide(value);
}

// A known folder of the system (for the user whose token the process has); empty when the system
// has none.
std::u16string KnownFolder(REFKNOWNFOLDERID AFolder)
{
    PWSTR path = nullptr;
    std::u16string result;
    if (::SHGetKnownFolderPath(AFolder, KF_FLAG_DEFAULT, nullptr, &path) == S_OK)
        result = FromWide(path);
    ::CoTaskMemFree(path);
    return result;
}

} // namespace

std::u16string IncludeTrailingPathDelimiter(const std::u16string& AFolder)
{
    if (AFolder.empty() || AFolder.back() == u'\\' || AFolder.back() == u'/')
        return AFolder;
    return AFolder + u'\\';
}

std::u16string GetHomePath()
{
    if (std::u16string home = Environment(L"USERPROFILE"); !home.empty())
        return home;
    if (std::u16string home = KnownFolder(FOLDERID_Profile); !home.empty())
        return home;
    return Utf8ToUtf16(GetProcessUserAccount().Home);
}

std::u16string GetDataPath()
{
    if (const std::u16string configured = Environment(L"KarvexDataPath"); !configured.empty())
        return IncludeTrailingPathDelimiter(configured);
    // The machine's common application data (C:\ProgramData).
    return IncludeTrailingPathDelimiter(KnownFolder(FOLDERID_ProgramData)) + u"Karvex\\";
}

std::u16string GetLogPath()
{
    return GetDataPath() + u"log\\";
}

std::u16string GetIniPath()
{
    return GetDataPath() + u"ini\\";
}

std::u16string GetRoamingAppDataPath()
{
    // %APPDATA% names the same folder for the user's programs, and may move it as
    // $XDG_CONFIG_HOME does on Linux.
    if (const std::u16string configured = Environment(L"APPDATA");
        !configured.empty() && std::filesystem::path(configured).is_absolute())
        return IncludeTrailingPathDelimiter(configured);
    return IncludeTrailingPathDelimiter(KnownFolder(FOLDERID_RoamingAppData));
}

/*
 * Resolves the program's folders as UTF-16 paths that end in a slash. Each one comes from an
 * environment variable first and from a fixed or home-based default otherwise. The home folder is
 * taken from HOME, then from the user database, then "/".
 */
#include "platform/DataFolders.h"

#include "platform/TextConv.h"
#include "platform/UserAccount.h"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string Environment(const char* AName)
{
    const char* value = std::getenv(AName);
    return value == nullptr ? std::string() : std::string(value);
}

std::string HomeFolder()
{
    if (std::string home = Environment("HOME"); !home.empty())
        return home;
    // No HOME (a service, a stripped environment): the account's home from the user database.
    if (TUserAccount account = GetProcessUserAccount(); !account.Home.empty())
        return account.Home;
    // With neither source, the root folder keeps the paths built from it absolute.
    return "/";
}

} // namespace

std::u16string IncludeTrailingPathDelimiter(const std::u16string& AFolder)
{
    // An empty folder stays empty rather than becoming "/".
    if (AFolder.empty() || AFolder.back() == u'/')
        return AFolder;
    return AFolder + u'/';
}

std::u16string GetHomePath()
{
    return Utf8ToUtf16(HomeFolder());
}

std::u16string GetDataPath()
{
    const std::string configured = Environment("KarvexDataPath");
    if (!configured.empty())
        return IncludeTrailingPathDelimiter(Utf8ToUtf16(configured));
    // Without KarvexDataPath the log and ini folders lie under this one.
    return u"/var/lib/Karvex/";
}

std::u16string GetLogPath()
{
    return GetDataPath() + u"log/";
}

std::u16string GetIniPath()
{
    return GetDataPath() + u"ini/";
}

std::u16string GetRoamingAppDataPath()
{
    // The XDG rules: a relative value is invalid and must be ignored.
    const std::string configured = Environment("XDG_CONFIG_HOME");
    if (!configured.empty() && configured.front() == '/')
        return IncludeTrailingPathDelimiter(Utf8ToUtf16(configured));
    // With HOME=/home/ann and no usable XDG_CONFIG_HOME this gives "/home/ann/.config/".
    return IncludeTrailingPathDelimiter(Utf8ToUtf16(HomeFolder())) + u".config/";
}

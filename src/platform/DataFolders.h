#pragma once

#include <string>

// The client's folders. Each result ends with '/'. They only compute paths: whoever writes into
// a folder creates it.

// $KarvexDataPath when it is set and not empty, otherwise the machine's common application-data
// folder followed by "Karvex" (/var/lib/Karvex/ on Linux).
std::u16string GetDataPath();
// GetDataPath() + "log/".
std::u16string GetLogPath();
// GetDataPath() + "ini/".
std::u16string GetIniPath();
// The user's roaming application-data folder: $XDG_CONFIG_HOME when it is set to an absolute
// path, otherwise the home folder's ".config" (Windows: %APPDATA% when it is set to an absolute
// path, otherwise the known folder).
std::u16string GetRoamingAppDataPath();

// The user's home folder: $HOME when set and not empty, else the account's home.
std::u16string GetHomePath();

// AFolder with a trailing '/' added when it has none (an empty text stays empty).
std::u16string IncludeTrailingPathDelimiter(const std::u16string& AFolder);

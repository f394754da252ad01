/*
 * Checks the folders the client derives from environment variables: the data folder with its log
 * and ini subfolders from KarvexDataPath, and the roaming folder from XDG_CONFIG_HOME and HOME.
 * TEnvironment records each variable's old value before changing it, and its destructor puts those
 * values back, so every case starts from the same environment.
 */
#include "platform/DataFolders.h"

#include "platform/TextConv.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// Sets or clears environment variables for one test and puts the old values back.
class TEnvironment
{
public:
    // Restoring from the back means that when one name was set twice, the value saved first, the
    // true original, is the last one written and so the one left in place.
    ~TEnvironment()
    {
        for (auto it = FSaved.rbegin(); it != FSaved.rend(); ++it)
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
    }
    void Set(const std::string& AName, const std::optional<std::string>& AValue)
    {
        // The value is copied into a std::string at once because the pointer getenv returns may no
        // longer be valid after the setenv or unsetenv below.
        const char* old = std::getenv(AName.c_str());
        FSaved.emplace_back(AName, old ? std::optional<std::string>(old) : std::nullopt);
        if (AValue)
            setenv(AName.c_str(), AValue->c_str(), 1);
        else
            unsetenv(AName.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

} // namespace

TEST(DataFoldersTest, DataLogAndIniFolders)
{
    struct Case
    {
        std::optional<std::string> variable;
        std::u16string data;
    };
    // Unset and empty both fall back to the built-in folder, a trailing slash is added only when
    // it is missing, and UTF-8 bytes in the variable come back as the matching UTF-16 text.
    const Case cases[] = {
        {std::nullopt, u"/var/lib/Karvex/"},
        {"", u"/var/lib/Karvex/"},
        {"/srv/karvex", u"/srv/karvex/"},
        {"/srv/karvex/", u"/srv/karvex/"},
        {"/srv/Gr\xC3\xB6\xC3\x9F"
         "e",
         u"/srv/Größe/"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so its destructor restores KarvexDataPath before the next case
        // sets it.
        TEnvironment environment;
        environment.Set("KarvexDataPath", c.variable);
        EXPECT_EQ(GetDataPath(), c.data) << c.variable.value_or("(unset)");
        // The log and ini folders sit directly under the data folder, e.g. /srv/karvex/ gives
        // /srv/karvex/log/.
        EXPECT_EQ(GetLogPath(), c.data + u"log/");
        EXPECT_EQ(GetIniPath(), c.data + u"ini/");
    }
}

TEST(DataFoldersTest, RoamingFolderFollowsXdgRules)
{
    struct Case
    {
        std::optional<std::string> config, home;
        std::u16string expected;
    };
    // A relative XDG_CONFIG_HOME is ignored just like an empty one, and the fallback joins HOME
    // and .config with a single slash, even when HOME already ends in one.
    const Case cases[] = {
        {"/home/u/cfg", "/home/u", u"/home/u/cfg/"},
        {"/home/u/cfg/", "/home/u", u"/home/u/cfg/"},
        {"", "/home/u", u"/home/u/.config/"},
        {std::nullopt, "/home/u/", u"/home/u/.config/"},
        {"relative/cfg", "/home/u", u"/home/u/.config/"},
    };
    for (const Case& c : cases) {
        TEnvironment environment;
        environment.Set("XDG_CONFIG_HOME", c.config);
        environment.Set("HOME", c.home);
        EXPECT_EQ(GetRoamingAppDataPath(), c.expected) << c.config.value_or("(unset)");
    }

    // With both variables unset the result cannot be predicted here, so only its shape is checked:
    // it starts at the root and ends in /.config/.
    TEnvironment environment;
    environment.Set("XDG_CONFIG_HOME", std::nullopt);
    environment.Set("HOME", std::nullopt);
    const std::u16string fromUserDatabase = GetRoamingAppDataPath();
    EXPECT_EQ(fromUserDatabase.front(), u'/');
    EXPECT_TRUE(fromUserDatabase.ends_with(u"/.config/")) << Utf16ToUtf8(fromUserDatabase);
}

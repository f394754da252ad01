#include "app/ProgramEntry.h"

#include <string_view>

namespace {

const std::u16string_view ProvisionOptions[] = {u"--server", u"--pre-shared-key-file",
                                                u"--greeting", u"--language",
                                                u"--allow-details-storage"};

bool IsProvisionOption(std::u16string_view AParam)
{
    for (const std::u16string_view option : ProvisionOptions) {
        if (AParam == option ||
            (AParam.size() > option.size() && AParam.substr(0, option.size()) == option &&
             AParam[option.size()] == u'='))
            return true;
    }
    return false;
}

std::string FirstWord(std::string_view AText)
{
    return std::string(AText.substr(0, AText.find('=')));
}

std::string Ascii(std::u16string_view AText)
{
    std::string text;
    for (const char16_t unit : AText)
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
    return text;
}

std::string FirstPart(std::string_view AList)
{
    return std::string(AList.substr(0, AList.find(';')));
}

bool StartsWith(std::string_view AText, std::string_view APrefix)
{
    return AText.substr(0, APrefix.size()) == APrefix;
}

} // namespace

TEntryRequest ParseEntryRequest(const std::vector<std::u16string>& AParams)
{
    bool help = false, version = false, provision = false;
    std::u16string strayOption;
    for (const std::u16string& param : AParams) {
        if (param == u"--help" || param == u"-h")
            help = true;
        else if (param == u"--version" || param == u"-V")
            version = true;
        else if (param == u"--provision")
            provision = true;
        else if (strayOption.empty() && IsProvisionOption(param))
            strayOption = param;
    }
    if (help)
        return {erkHelp, {}};
    if (version)
        return {erkVersion, {}};
    if (provision)
        return {erkProvision, {}};
    if (!strayOption.empty())
        return {erkUsageError, FirstWord(Ascii(strayOption)) + " is an option of --provision"};
    return {erkRunClient, {}};
}

std::string UsageText()
{
    return "Usage: KarvexMiniClient [switch...]\n"
           "       KarvexMiniClient --provision [provisioning option...]\n"
           "\n"
           "The print-release client of the desktop session: one per session, shown in the\n"
           "notification area.\n"
           "\n"
           "Switches of the client (- or / before the name, any case; the value follows a colon,\n"
           "stands right after the name, or is the next parameter; the name is never shortened):\n"
           "  -server <serveraddress>   store the server's host name or address and use it\n"
           "  -language <languagecode>  store the language of the window (de, pt_BR, ...)\n"
           "  -allowdetailsstorage      let users keep their tag details\n"
           "  -? or -help               show the switches, apply the others, then end\n"
           "The switches that store a value write the machine file, so they need the right to\n"
           "write it; without a display they save and end with exit code 1.\n"
           "\n"
           "Provisioning (writes the machine file and ends; no display needed):\n"
           "  --provision                       required for the options below\n"
           "  --server HOST                     host name, IPv4 or IPv6 address\n"
           "  --pre-shared-key-file FILE        file holding the 32 hexadecimal digits of the key\n"
           "  --greeting HEX                    16 hexadecimal digits\n"
           "  --language CODE                   language code such as de or pt_BR; empty: the\n"
           "                                    system's language\n"
           "  --allow-details-storage 0|1       whether users may keep their tag details\n"
           "Exit code 0 when written, 2 with a message on standard error otherwise.\n"
           "\n"
           "  -h, --help                        print this text and end\n"
           "  -V, --version                     print the version and end\n";
}

TDisplayState GetDisplayState(const std::function<const char*(const char*)>& AGetEnv)
{
    const auto get = [&AGetEnv](const char* AName) {
        const char* value = AGetEnv(AName);
        return std::string(value ? value : "");
    };
    const std::string platform = FirstPart(get("QT_QPA_PLATFORM"));
    if (StartsWith(platform, "offscreen") || StartsWith(platform, "minimal"))
        return dsHeadless;
    if (StartsWith(platform, "wayland"))
        return get("WAYLAND_DISPLAY").empty() ? dsNone : dsDisplay;
    if (platform.empty() || StartsWith(platform, "xcb"))
        return get("DISPLAY").empty() ? dsNone : dsDisplay;
    // Framebuffer and remote platforms need no display variable; the toolkit decides.
    return dsDisplay;
}

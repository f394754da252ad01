/*
 * Decides from the parameters, before the toolkit exists, what the program is asked to do, and
 * from the environment whether a display is there. ParseEntryRequest takes two passes. The first
 * looks only for --help, --version and --provision, which win wherever they stand and in that
 * order. The second classifies every parameter and keeps only the first error. After that it
 * applies the combination rules in a fixed order and parses the timeout last. GetDisplayState
 * reads its variables through the getter it is given.
 */
#include "app/ProgramEntry.h"

#include "settings/CommandLine.h"
#include "settings/Provisioning.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace {

// These options belong to --provision; naming one without it is a usage error.
const std::u16string_view ProvisionOptions[] = {u"--server", u"--pre-shared-key-file",
                                                u"--greeting", u"--language",
                                                u"--allow-details-storage"};
const std::u16string_view TimeoutOption = u"--timeout";

// The option's name when AParam is the option, alone or with "=" and its value glued on.
bool IsOption(std::u16string_view AParam, std::u16string_view AOption)
{
    // "--timeout" and "--timeout=5" match "--timeout", while "--timeouts" does not.
    return AParam == AOption || (AParam.size() > AOption.size() && AParam.starts_with(AOption) &&
                                 AParam[AOption.size()] == u'=');
}

bool IsProvisionOption(std::u16string_view AParam)
{
    for (const std::u16string_view option : ProvisionOptions) {
        if (IsOption(AParam, option))
            return true;
    }
    return false;
}

bool IsSwitchPrefix(char16_t AChar)
{
    return AChar == u'-' || AChar == u'/';
}

std::string FirstWord(std::string_view AText)
{
    // "--server=host" gives "--server"; without "=", find returns npos and the whole text is kept.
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
    // Only the first entry of a ';'-separated list is judged: "wayland;xcb" gives "wayland".
    return std::string(AList.substr(0, AList.find(';')));
}

bool StartsWith(std::string_view AText, std::string_view APrefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    return AText.substr(0, APrefix.size()) == APrefix;
}

// Seconds, with a fraction if need be: 10, 2.5, 0.3.
std::optional<std::chrono::milliseconds> ParseSeconds(std::u16string_view AText)
{
    std::string text;
    for (const char16_t unit : AText) {
        // from_chars reads only chars, so any non-ASCII unit rejects the whole value.
        if (unit >= 0x80)
            return std::nullopt;
        text += static_cast<char>(unit);
    }
    double seconds = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds < 0.001 || seconds > static_cast<double>(MaxCheckTimeout.count()))
        return std::nullopt;
    // 2.5 gives 2500 ms and 0.0014 gives 1 ms; the bounds keep the result from 1 to 3600000 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::lround(seconds * 1000)));
}

TEntryRequest UsageError(std::string AError)
{
    // CheckTimeout keeps its default, since only erkCheck reads it.
    return {erkUsageError, std::move(AError)};
}

} // namespace

TEntryRequest ParseEntryRequest(const std::vector<std::u16string>& AParams)
{
    // Because this pass runs first, "--bogus --help" still gives erkHelp.
    bool help = false, version = false, provision = false;
    for (const std::u16string& param : AParams) {
        if (param == u"--help" || param == u"-h")
            help = true;
        else if (param == u"--version" || param == u"-V")
            version = true;
        else if (param == u"--provision")
            provision = true;
    }
    if (help)
        return {erkHelp, {}};
    if (version)
        return {erkVersion, {}};
    if (provision)
        return {erkProvision, {}};

    bool check = false, status = false;
    std::optional<std::u16string> timeout;
    // What --check and --status cannot be given with.
    std::u16string other;
    std::string error;
    // Only the earliest problem in parameter order is reported. The combination checks below run
    // only when no problem was found.
    const auto fail = [&error](std::string AError) {
        if (error.empty())
            error = std::move(AError);
    };
    for (std::size_t i = 0; i < AParams.size(); ++i) {
        const std::u16string& param = AParams[i];
        if (param == u"--check") {
            check = true;
        } else if (param == u"--status") {
            status = true;
        } else if (IsOption(param, TimeoutOption)) {
            // "--timeout=2" takes the text after "=". "--timeout 2" takes the next parameter and
            // skips it, so a value like "-1" is not read as a switch. A repeated --timeout keeps
            // the last value.
            if (param.size() > TimeoutOption.size())
                timeout = param.substr(TimeoutOption.size() + 1);
            else if (i + 1 < AParams.size())
                timeout = AParams[++i];
            else
                fail("--timeout needs a value");
        } else if (IsProvisionOption(param)) {
            // Only the option's name goes into the message, never its value.
            fail(FirstWord(Ascii(param)) + " is an option of --provision");
            // Its value may well begin with "/" (a key file): it is no switch.
            if (param.find(u'=') == std::u16string::npos)
                ++i;
        } else if (param.starts_with(u"--")) {
            fail("unknown option " + QuotedForMessage(param));
        } else if (!param.empty() && IsSwitchPrefix(param.front())) {
            // The client's own matching rules decide here. Only the first switch or plain
            // parameter is kept as the one named in the --check/--status message.
            if (!IsClientSwitch(param))
                fail("unknown switch " + QuotedForMessage(param));
            else if (other.empty())
                other = param;
        } else if (!param.empty() && other.empty()) {
            // A plain parameter counts too, so "--check foo" is an error; empty parameters are
            // ignored.
            other = param;
        }
    }
    if (!error.empty())
        return UsageError(error);
    if (check && status)
        return UsageError("--check and --status are given together");
    // A timeout given with --status or with a client run is an error as well.
    if (timeout && !check)
        return UsageError("--timeout is an option of --check");
    if ((check || status) && !other.empty())
        return UsageError(std::string(check ? "--check" : "--status") + " takes no " +
                          QuotedForMessage(other));
    if (status)
        return {erkStatus, {}};
    if (check) {
        TEntryRequest request{erkCheck, {}};
        if (timeout) {
            // The value is judged only once every combination rule has passed.
            const auto value = ParseSeconds(*timeout);
            if (!value)
                return UsageError("--timeout " + QuotedForMessage(*timeout) +
                                  " is no number of seconds from 0.001 to 3600");
            request.CheckTimeout = *value;
        }
        return request;
    }
    // No request flag was given: the client runs and applies its switches itself.
    return {erkRunClient, {}};
}

std::string UsageText()
{
    return "Usage: KarvexMiniClient [switch...]\n"
           "       KarvexMiniClient --provision [provisioning option...]\n"
           "       KarvexMiniClient --check [--timeout SECONDS]\n"
           "       KarvexMiniClient --status\n"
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
           "write it; without a display they save and end with exit code 1. Any other parameter\n"
           "that begins with - or / is an error (exit code 2).\n"
           "\n"
           "Provisioning (writes the machine file and ends; no display needed):\n"
           "  --provision                       required for the options below\n"
           "  --server HOST                     host name, IPv4 or IPv6 address\n"
           "  --pre-shared-key-file FILE        file holding the 32 hexadecimal digits of the key\n"
           "                                    (a regular file of at most 4 KB)\n"
           "  --greeting HEX                    16 hexadecimal digits\n"
           "  --language CODE                   language code such as de or pt_BR; empty: the\n"
           "                                    system's language\n"
           "  --allow-details-storage 0|1       whether users may keep their tag details\n"
           "Exit code 0 when written, 2 with a message on standard error otherwise.\n"
           "\n"
           "Administrator tools (no display needed; nothing is written):\n"
           "  --check             connect with the machine file's values, run the handshake and\n"
           "                      the login, and say what was found. Exit code 0: login accepted;\n"
           "                      3: the machine file is unusable; 4: the server's name is not\n"
           "                      resolved; 5: connection refused; 6: no connection in time;\n"
           "                      7: the server closed the connection (pre-shared key or\n"
           "                      greeting differ, or the login was refused); 8: no answer\n"
           "  --timeout SECONDS   --check's wait for each step (default 10)\n"
           "  --status            whether this user's client runs and is connected. Exit code\n"
           "                      0: runs and connected; 1: runs, not connected; 3: not running;\n"
           "                      4: unknown\n"
           "\n"
           "  -h, --help                        print this text and end\n"
           "  -V, --version                     print the version and end\n";
}

TDisplayState GetDisplayState(const std::function<const char*(const char*)>& AGetEnv)
{
    const auto get = [&AGetEnv](const char* AName) {
        const char* value = AGetEnv(AName);
        // A null result and an empty value count alike as unset.
        return std::string(value ? value : "");
    };
    const std::string platform = FirstPart(get("QT_QPA_PLATFORM"));
    // Names are matched by prefix: "wayland-egl" counts as wayland.
    if (StartsWith(platform, "offscreen") || StartsWith(platform, "minimal"))
        return dsHeadless;
    if (StartsWith(platform, "wayland"))
        return get("WAYLAND_DISPLAY").empty() ? dsNone : dsDisplay;
    // When no platform is chosen, X11's DISPLAY decides.
    if (platform.empty() || StartsWith(platform, "xcb"))
        return get("DISPLAY").empty() ? dsNone : dsDisplay;
    // Framebuffer and remote platforms need no display variable; the toolkit decides.
    return dsDisplay;
}

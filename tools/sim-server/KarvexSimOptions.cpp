/*
 * Turns the command line into TSimOptions. Flag options are set at once, while value options are
 * first collected as text. Then the machine file fills the values the command line left open, and
 * each text is checked and converted into the server settings. Key text is wiped from memory as
 * soon as it has been used, and error messages name options but never the key. ParseHexBytes
 * converts the key and the greeting, and SimUsage builds the help text, which ends with the
 * request grammar.
 */
#include "KarvexSimOptions.h"

#include "KarvexSimRequest.h"
#include "platform/IniFile.h"
#include "platform/Secret.h"
#include "platform/TextConv.h"

#include <charconv>
#include <filesystem>
#include <optional>

namespace {

// Binds a value option's name to the slot its text is collected in; an empty slot means the option
// was not given.
struct TValueOption
{
    const char* Name;
    std::optional<std::string>* Target;
};

// Returns -1 for a character that is not a hexadecimal digit; both upper and lower case letters
// are accepted.
int HexDigit(char AChar)
{
    if (AChar >= '0' && AChar <= '9')
        return AChar - '0';
    if (AChar >= 'a' && AChar <= 'f')
        return AChar - 'a' + 10;
    if (AChar >= 'A' && AChar <= 'F')
        return AChar - 'A' + 10;
    return -1;
}

// Whatever ParseWholeNumber rejects becomes an error that names the option and the range AMin to
// AMax, for example "--port takes a number from 0 to 65535".
template <typename T>
T Number(const std::string& AText, const char* AOption, T AMin, T AMax)
{
    const std::optional<T> value = ParseWholeNumber(AText, AMin, AMax);
    if (!value)
        throw ESimOptionError(std::string(AOption) + " takes a number from " +
                              std::to_string(AMin) + " to " + std::to_string(AMax));
    return *value;
}

// The bytes are overwritten before clear, because clear only resets the length. The empty check
// keeps WipeMemory away from an empty buffer.
void WipeText(std::string& AText)
{
    if (!AText.empty())
        WipeMemory(AText.data(), AText.size());
    AText.clear();
}

// Same as above for UTF-16 text, where the byte count is twice the number of code units.
void WipeText(std::u16string& AText)
{
    if (!AText.empty())
        WipeMemory(AText.data(), AText.size() * sizeof(char16_t));
    AText.clear();
}

// Fills the values the command line left open from the machine file.
void ReadMachineFile(const std::string& AFileName, std::optional<std::string>& APreSharedKey,
                     std::optional<std::string>& AGreeting)
{
    // The error_code form of is_regular_file reports a missing or unreadable path as false instead
    // of throwing, so each such case gets the message below.
    std::error_code error;
    if (!std::filesystem::is_regular_file(AFileName, error))
        throw ESimOptionError("the machine file \"" + AFileName + "\" does not exist");
    const TIniFile ini(Utf8ToUtf16(AFileName));
    try {
        // The file is read only for a slot that is still empty, so a key from the command line is
        // kept. An empty value in the file counts as absent and later leads to the missing-key
        // error.
        if (!APreSharedKey) {
            std::u16string key = ini.ReadString(u"connection", u"pre-shared key", u"");
            if (!key.empty())
                APreSharedKey = Utf16ToUtf8(key);
            // The UTF-16 copy of the key is wiped whether or not it was taken.
            WipeText(key);
        }
        if (!AGreeting) {
            const std::u16string greeting = ini.ReadString(u"connection", u"greeting", u"");
            if (!greeting.empty())
                AGreeting = Utf16ToUtf8(greeting);
        }
    } catch (const std::exception& e) {
        // Read errors are raised again as option errors that carry the file name, so callers deal
        // with a single error type.
        throw ESimOptionError("cannot read the machine file \"" + AFileName + "\": " + e.what());
    }
}

} // namespace

// Reads two digits per byte, high digit first: "0aFF" into two bytes gives 0x0A and 0xFF. On a
// wrong length or a bad digit the output is zeroed, so a half-parsed key never stays in ABytes.
bool ParseHexBytes(std::string_view AText, std::span<std::uint8_t> ABytes)
{
    if (AText.size() != 2 * ABytes.size()) {
        std::fill(ABytes.begin(), ABytes.end(), 0);
        return false;
    }
    for (std::size_t i = 0; i < ABytes.size(); ++i) {
        const int high = HexDigit(AText[2 * i]);
        const int low = HexDigit(AText[2 * i + 1]);
        if (high < 0 || low < 0) {
            WipeMemory(ABytes.data(), ABytes.size());
            return false;
        }
        ABytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

TSimOptions ParseSimOptions(const std::vector<std::string>& AArgs)
{
    TSimOptions options;
    std::optional<std::string> host, port, preSharedKey, greeting, machineFile, script,
        handshakeTimeout;
    // Each entry points at its local slot, and the slot's has_value is how a second use of the
    // same option is detected.
    const TValueOption valueOptions[] = {
        {"--host", &host},
        {"--port", &port},
        {"--pre-shared-key", &preSharedKey},
        {"--greeting", &greeting},
        {"--machine-file", &machineFile},
        {"--script", &script},
        {"--handshake-timeout", &handshakeTimeout},
    };
    for (std::size_t i = 0; i < AArgs.size(); ++i) {
        const std::string& arg = AArgs[i];
        // Flags are matched as whole arguments before any split at '=', so "--stamp=1" is reported
        // as an unknown option.
        if (arg == "--help" || arg == "-h") {
            options.Help = true;
            continue;
        }
        if (arg == "--exit-at-eof") {
            options.ExitAtEof = true;
            continue;
        }
        if (arg == "--drop-logins") {
            options.Server.DropLogins = true;
            continue;
        }
        if (arg == "--demo-account") {
            options.Server.Account = DemoSimAccount();
            continue;
        }
        if (arg == "--stamp") {
            options.Server.StampLines = true;
            continue;
        }
        if (arg == "--show-tag-passwords") {
            options.Server.ShowTagPasswords = true;
            continue;
        }
        // Without '=', find returns npos and substr keeps the whole argument as the name. With it,
        // "--port=0" gives the name "--port" and the value "0".
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const TValueOption* option = nullptr;
        for (const TValueOption& candidate : valueOptions)
            if (name == candidate.Name)
                option = &candidate;
        if (option == nullptr)
            throw ESimOptionError("unknown option \"" + name + "\"; --help lists the options");
        if (option->Target->has_value())
            throw ESimOptionError(name + " is given twice");
        // A value is either inline or the next argument, and the next argument is taken as it is.
        // So "--port --stamp" sets the port text to "--stamp", which then fails as a number.
        if (equals != std::string::npos)
            *option->Target = arg.substr(equals + 1);
        else if (i + 1 < AArgs.size())
            *option->Target = AArgs[++i];
        else
            throw ESimOptionError(name + " needs a value");
    }
    // Help returns before any check, so --help works without a key.
    if (options.Help)
        return options;

    // The machine file is read only after all arguments, so a command-line value wins whatever its
    // position.
    if (machineFile)
        ReadMachineFile(*machineFile, preSharedKey, greeting);
    if (!preSharedKey)
        throw ESimOptionError("no pre-shared key: give --pre-shared-key, or --machine-file with "
                              "the key \"pre-shared key\" in its section [connection]");
    // The text is wiped right after the parse and before the validity check, so it is gone even
    // when an error follows.
    const bool keyValid = ParseHexBytes(*preSharedKey, options.Server.PreSharedKey);
    WipeText(*preSharedKey);
    if (!keyValid)
        throw ESimOptionError("the pre-shared key must be 32 hexadecimal digits");
    if (greeting && !ParseHexBytes(*greeting, options.Server.Greeting))
        throw ESimOptionError("the greeting must be 16 hexadecimal digits");
    // "--host=" gives an empty string, which is refused here; without --host the default in the
    // settings stays.
    if (host) {
        if (host->empty())
            throw ESimOptionError("--host needs a host name or address");
        options.Server.Host = *host;
    }
    // Port 0 is accepted; the usage text says it picks a free port.
    if (port)
        options.Server.Port = Number<std::uint16_t>(*port, "--port", 0, 65535);
    if (handshakeTimeout)
        options.Server.HandshakeTimeout = std::chrono::milliseconds(
            Number<std::int32_t>(*handshakeTimeout, "--handshake-timeout", 1, 3600000));
    if (script)
        options.ScriptFile = *script;
    return options;
}

std::string SimUsage()
{
    return "Usage: karvex-sim-server [OPTION]...\n"
           "A back-office server simulator: clients connect, log in and are sent commands on\n"
           "request. Every connection, login and received command is one line on standard\n"
           "output (the tag password shown as ***); errors in requests go to standard error.\n"
           "\n"
           "Options:\n"
           "  --host HOST              address to listen on (default 127.0.0.1)\n"
           "  --port PORT              port to listen on (default 10049; 0 picks a free one).\n"
           "                           The first output line is \"listening on HOST:PORT\".\n"
           "  --machine-file PATH      a client machine file (karvexclient.ini): takes the keys\n"
           "                           \"pre-shared key\" and \"greeting\" of section "
           "[connection]\n"
           "  --pre-shared-key HEX     the 16-byte pre-shared key, 32 hexadecimal digits. Other\n"
           "                           users of the machine can see a command line; prefer\n"
           "                           --machine-file outside a test machine.\n"
           "  --greeting HEX           the 8-byte greeting, 16 hexadecimal digits (default the\n"
           "                           protocol's greeting)\n"
           "  --script FILE            run the requests of FILE first, then those of standard\n"
           "                           input\n"
           "  --exit-at-eof            end when standard input ends (default: keep serving\n"
           "                           until quit, SIGINT or SIGTERM)\n"
           "  --show-tag-passwords     print the tag passwords that clients send instead of ***\n"
           "                           (for test rigs; never on a machine with real users)\n"
           "  --demo-account           answer the client's requests from a small sample\n"
           "                           account: balances, three cost centers, four held jobs\n"
           "  --drop-logins            close every connection as soon as its login arrives\n"
           "                           (shows the client's reconnect back-off)\n"
           "  --stamp                  after each command read or written in full, a line\n"
           "                           \"stamp client N read|wrote CODE at NS\" (NS: the moment\n"
           "                           on CLOCK_MONOTONIC, in nanoseconds; for benchmarks)\n"
           "  --handshake-timeout MS   close a client that has not logged in after MS\n"
           "                           milliseconds (default 10000)\n"
           "  -h, --help               print this text\n"
           "Options on the command line win over the machine file.\n"
           "\n"
           "One network thread serves every client with poll(); requests wait until the\n"
           "command is written or queued for the client.\n"
           "\n" +
           SimRequestGrammar();
}

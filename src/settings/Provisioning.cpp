/*
 * Carries out provisioning of the machine settings from the command line. ParseProvision turns the
 * parameters into optional values and checks each one: the server address, a key file of 32
 * hexadecimal digits, a greeting of 16 hexadecimal digits, a language code, and a 0 or 1 flag.
 * Only after every parameter has passed does WriteProvision put all the values into the machine
 * write file in one save, then list them on AOut with the key hidden. Each failure is an
 * EProvisioning or another std::exception that RunProvisioning turns into one line on AErr and
 * exit code 2. The address checks and QuotedForMessage are also offered to the rest of the
 * program.
 */
#include "settings/Provisioning.h"

#include "platform/FileUtils.h"
#include "platform/IniFile.h"
#include "platform/Secret.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

bool IsDigit(char16_t AChar)
{
    return AChar >= u'0' && AChar <= u'9';
}

// Only ASCII letters count; letters of other scripts fail host labels and language codes.
bool IsLetter(char16_t AChar)
{
    return (AChar >= u'a' && AChar <= u'z') || (AChar >= u'A' && AChar <= u'Z');
}

bool IsHexDigit(char16_t AChar)
{
    return HexDigitValue(AChar) >= 0;
}

// Every part is kept, empty ones too, so n separators give n + 1 parts: "a..b" gives "a", "", "b",
// and the empty text gives one empty part.
std::vector<std::u16string_view> Split(std::u16string_view AText, char16_t ASeparator)
{
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = AText.find(ASeparator, start);
        // At the last part end is npos, and substr with npos takes the rest of the text.
        parts.push_back(AText.substr(start, end == std::u16string_view::npos ? end : end - start));
        if (end == std::u16string_view::npos)
            return parts;
        start = end + 1;
    }
}

// One label of a host name: 1 to 63 ASCII letters, digits or hyphens, with no hyphen at either
// end.
bool IsHostLabel(std::u16string_view ALabel)
{
    if (ALabel.empty() || ALabel.size() > 63 || ALabel.front() == u'-' || ALabel.back() == u'-')
        return false;
    for (const char16_t unit : ALabel) {
        if (!IsLetter(unit) && !IsDigit(unit) && unit != u'-')
            return false;
    }
    return true;
}

// The empty text is not all digits, so an empty label or address part fails the callers' checks.
bool IsAllDigits(std::u16string_view AText)
{
    for (const char16_t unit : AText) {
        if (!IsDigit(unit))
            return false;
    }
    return !AText.empty();
}

// Blanks, tabs and line ends around a value read from a file.
std::string Trimmed(const std::string& AText)
{
    const char* blanks = " \t\r\n\f\v";
    const std::size_t first = AText.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    // For example "  ab12\n" gives "ab12", and a value made only of blanks gives the empty text.
    return AText.substr(first, AText.find_last_not_of(blanks) - first + 1);
}

// RunProvisioning catches it as std::exception and prints its message after the program's prefix.
class EProvisioning : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A field stays empty until its parameter is given. has_value drives the "given twice" check and
// decides which keys WriteProvision writes.
struct TProvision
{
    std::optional<std::u16string> Server;
    std::optional<TSecretText> PreSharedKey;
    std::optional<std::u16string> Greeting;
    std::optional<std::u16string> Language;
    std::optional<bool> AllowDetailsStorage;
};

// The platform's message begins with what it did and the name as given; the name is shown
// escaped instead, so only the reason is taken over.
std::string ReasonOf(const EFileError& AError, const std::u16string& AFileName)
{
    // For example "cannot read /etc/k: No such file" becomes "No such file" when AFileName is
    // "/etc/k".
    std::string reason = AError.what();
    const std::string prefix = "cannot read " + Utf16ToUtf8(AFileName) + ": ";
    if (reason.starts_with(prefix))
        reason.erase(0, prefix.size());
    return reason;
}

TSecretText ReadKeyFile(const std::u16string& AFileName, std::ostream& AErr)
{
    // The name as shown in messages: quoted, escaped, and cut after 160 code units.
    const std::string shown = QuotedForMessage(AFileName, 160);
    TSmallFile file;
    try {
        // Not a FIFO (it would wait for a writer, and with it the package's configuration), not
        // a device (/dev/zero never ends): a small regular file.
        file = ReadSmallFile(AFileName, MaxKeyFileSize);
    } catch (const EFileError& e) {
        throw EProvisioning("cannot read the pre-shared key file " + shown + ": " +
                            ReasonOf(e, AFileName));
    }
    const TSecret<std::string> bytes(std::move(file.Bytes));
    // Readable by others is only a warning; the key is still taken.
    if (file.OthersMayRead)
        AErr << "KarvexMiniClient --provision: warning: other users may read the pre-shared key "
                "file "
             << shown << "; make it readable by its owner only (chmod 600)\n";
    // The line end an editor adds would otherwise make 33 or 34 characters out of a valid 32-digit
    // key.
    const TSecret<std::string> key(Trimmed(bytes.Value()));
    // Each byte becomes the code unit of the same value, so a non-ASCII byte can never pass the
    // hexadecimal check.
    TSecretText text(std::u16string(key.Value().begin(), key.Value().end()));
    // The file's contents are never repeated: it may hold a key with a typo.
    if (!IsHexDigits(text.Value(), 32))
        throw EProvisioning("the pre-shared key file " + shown +
                            " must hold exactly 32 hexadecimal digits");
    return text;
}

void ParseProvision(const std::vector<std::u16string>& AParams, TProvision& AInto,
                    std::ostream& AErr)
{
    for (std::size_t i = 0; i < AParams.size(); ++i) {
        // A copy, because an inline value is cut off at the '='.
        std::u16string name = AParams[i];
        if (name == u"--provision")
            continue;
        std::optional<std::u16string> value;
        // Only a name starting with "--" is split at its first '=': "--server=host" gives the name
        // "--server" and the value "host", and "--server=" gives an empty value that is still
        // present.
        if (const std::size_t equals = name.find(u'=');
            name.starts_with(u"--") && equals != std::u16string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // A name of its own: the known names are plain, an unknown one is shown quoted.
        const std::string shown = Utf16ToUtf8(name);
        // The inline value first, else the next parameter. ++i consumes that parameter, so the
        // loop never reads it as a name: "--server host" takes "host".
        const auto take = [&]() -> std::u16string {
            if (value)
                return *value;
            if (i + 1 >= AParams.size())
                throw EProvisioning(shown + " needs a value");
            return AParams[++i];
        };
        const auto once = [&](bool AGiven) {
            if (AGiven)
                throw EProvisioning(shown + " is given twice");
        };
        if (name == u"--server") {
            once(AInto.Server.has_value());
            AInto.Server = take();
            // A refused address throws before anything is written, because writing starts only
            // after the whole parse.
            if (!IsValidServerAddress(*AInto.Server))
                throw EProvisioning("--server: " + QuotedForMessage(*AInto.Server) +
                                    " is no host name, IPv4 or IPv6 address");
        } else if (name == u"--pre-shared-key-file") {
            once(AInto.PreSharedKey.has_value());
            // The key file is read when its parameter is met, so a bad file stops the parse at
            // that point.
            AInto.PreSharedKey = ReadKeyFile(take(), AErr);
        } else if (name == u"--greeting") {
            once(AInto.Greeting.has_value());
            AInto.Greeting = take();
            if (!IsHexDigits(*AInto.Greeting, 16))
                throw EProvisioning("--greeting must be exactly 16 hexadecimal digits");
        } else if (name == u"--language") {
            once(AInto.Language.has_value());
            AInto.Language = take();
            if (!IsValidLanguageCode(*AInto.Language))
                throw EProvisioning("--language: " + QuotedForMessage(*AInto.Language) +
                                    " is no language code such as de or pt_BR");
        } else if (name == u"--allow-details-storage") {
            once(AInto.AllowDetailsStorage.has_value());
            const std::u16string flag = take();
            if (flag != u"0" && flag != u"1")
                throw EProvisioning("--allow-details-storage must be 0 or 1");
            AInto.AllowDetailsStorage = flag == u"1";
        } else {
            // A bare word that follows no name also ends up here.
            throw EProvisioning("unknown provisioning parameter " + QuotedForMessage(name));
        }
    }
    // "--provision" alone is refused, so a run always writes at least one key.
    if (!AInto.Server && !AInto.PreSharedKey && !AInto.Greeting && !AInto.Language &&
        !AInto.AllowDetailsStorage)
        throw EProvisioning("--provision needs at least one value to set (see --help)");
}

// Writes every value into the machine file (the site's file where the machine file has a drop-in
// folder) in one save, which replaces the file in one rename: the client never reads a file with
// only part of the values. A file that is not there yet is made, and the folders above it.
void WriteProvision(const TProvision& AProvision, std::ostream& AOut)
{
    // GetMachineWriteFileName gives the site file when the drop-in folder exists, else the machine
    // file.
    const fs::path named(Utf16ToUtf8(TKarvexClientSettings::GetMachineWriteFileName()));
    if (!ForceDirectories(Utf8ToUtf16(named.parent_path().string()), faEveryoneReads))
        throw EProvisioning("cannot make the folder " +
                            QuotedForMessage(Utf8ToUtf16(named.parent_path().string()), 160) +
                            " of the machine file");
    // A machine file that is a link to the package's file stays a link: the file it names is
    // the one replaced.
    std::error_code error;
    fs::path file = named;
    // canonical resolves every link in the path, so the final target is the file rewritten. On
    // failure the message names the link as given.
    if (fs::symlink_status(named, error).type() == fs::file_type::symlink) {
        file = fs::canonical(named, error);
        if (error)
            throw EProvisioning("cannot follow " +
                                QuotedForMessage(Utf8ToUtf16(named.string()), 160) + ": " +
                                error.message());
    }
    // Keys are added in the order of the parameters' checks, not the order they were given on the
    // command line.
    std::vector<TIniValue> values;
    if (AProvision.Server)
        values.push_back({SettingsSectionConnection, SettingsKeyServerAddress, *AProvision.Server});
    if (AProvision.PreSharedKey)
        values.push_back(
            {SettingsSectionConnection, SettingsKeyPreSharedKey, AProvision.PreSharedKey->Value()});
    if (AProvision.Greeting)
        values.push_back({SettingsSectionConnection, SettingsKeyGreeting, *AProvision.Greeting});
    if (AProvision.Language)
        values.push_back({SettingsSectionGeneral, SettingsKeyLanguage, *AProvision.Language});
    if (AProvision.AllowDetailsStorage)
        values.push_back({SettingsSectionGeneral, SettingsKeyAllowDetailsStorage,
                          *AProvision.AllowDetailsStorage ? u"1" : u"0"});
    // The key's copy here goes when the values do.
    struct TWiped
    {
        std::vector<TIniValue>& Values;
        explicit TWiped(std::vector<TIniValue>& AValues) : Values(AValues) {}
        TWiped(const TWiped&) = delete;
        TWiped& operator=(const TWiped&) = delete;
        ~TWiped()
        {
            for (TIniValue& value : Values)
                WipeMemory(value.Value.data(), value.Value.size() * sizeof(char16_t));
        }
    } wiped(values);
    try {
        TIniFile(Utf8ToUtf16(file.string()), faEveryoneReads).WriteStrings(values);
    } catch (const std::exception& e) {
        // The INI file's message names the file already.
        const std::string reason = e.what();
        // A message that already starts with "cannot write " is kept as it is; any other gets that
        // prefix and the resolved file name.
        throw EProvisioning(reason.starts_with("cannot write ")
                                ? reason
                                : "cannot write " + file.string() + ": " + reason);
    }

    // Reports the name as given, a link included, not the file it resolves to.
    AOut << "wrote " << named.string() << "\n";
    if (AProvision.Server)
        AOut << "server address=" << Utf16ToUtf8(*AProvision.Server) << "\n";
    if (AProvision.PreSharedKey)
        AOut << "pre-shared key set (not shown)\n";
    if (AProvision.Greeting)
        AOut << "greeting=" << Utf16ToUtf8(*AProvision.Greeting) << "\n";
    if (AProvision.Language)
        AOut << "language=" << Utf16ToUtf8(*AProvision.Language) << "\n";
    if (AProvision.AllowDetailsStorage)
        AOut << "allow user to store tag details=" << (*AProvision.AllowDetailsStorage ? 1 : 0)
             << "\n";
}

} // namespace

// Exactly ADigits digits of either case, nothing else: "00ff" passes for 4, and "0x00ff" fails.
bool IsHexDigits(std::u16string_view AText, std::size_t ADigits)
{
    if (AText.size() != ADigits)
        return false;
    for (const char16_t unit : AText) {
        if (!IsHexDigit(unit))
            return false;
    }
    return true;
}

bool IsValidIPv4Address(std::u16string_view AText)
{
    const std::vector<std::u16string_view> parts = Split(AText, u'.');
    if (parts.size() != 4)
        return false;
    for (const std::u16string_view part : parts) {
        // Leading zeros are refused: some resolvers read them as octal.
        if (!IsAllDigits(part) || part.size() > 3 || (part.size() > 1 && part.front() == u'0'))
            return false;
        int value = 0;
        for (const char16_t unit : part)
            value = value * 10 + (unit - u'0');
        if (value > 255)
            return false;
    }
    return true;
}

bool IsValidIPv6Address(std::u16string_view AText)
{
    if (AText.size() < 2)
        return false;
    std::size_t groups = 0;
    std::u16string_view rest = AText;
    // A last part with dots is an embedded IPv4 address, worth two groups.
    if (const std::size_t lastColon = rest.rfind(u':');
        lastColon != std::u16string_view::npos &&
        rest.find(u'.', lastColon) != std::u16string_view::npos) {
        if (!IsValidIPv4Address(rest.substr(lastColon + 1)))
            return false;
        groups += 2;
        rest = rest.substr(0, lastColon + 1);
        // "::1.2.3.4" keeps its "::"; "x:1.2.3.4" leaves "x:", whose colon belongs to the IPv4
        // part.
        if (!rest.ends_with(u"::"))
            rest.remove_suffix(1);
    }
    const std::size_t gap = rest.find(u"::");
    // Searching again from gap + 1 also finds an overlapping ":::", so that is refused along with
    // a second "::".
    if (gap != std::u16string_view::npos && rest.find(u"::", gap + 1) != std::u16string_view::npos)
        return false;
    // Each group needs 1 to 4 hexadecimal digits. An empty group, as in "1::2:" or a leading
    // single colon, fails.
    const auto countGroups = [](std::u16string_view AGroups, std::size_t& ACount) {
        if (AGroups.empty())
            return true;
        for (const std::u16string_view group : Split(AGroups, u':')) {
            if (group.empty() || group.size() > 4)
                return false;
            for (const char16_t unit : group) {
                if (!IsHexDigit(unit))
                    return false;
            }
            ++ACount;
        }
        return true;
    };
    // Without "::" all 8 groups must be written. "::" stands for at least one zero group, so at
    // most 7 may be written around it.
    if (gap == std::u16string_view::npos)
        return countGroups(rest, groups) && groups == 8;
    return countGroups(rest.substr(0, gap), groups) && countGroups(rest.substr(gap + 2), groups) &&
           groups <= 7;
}

bool IsValidServerAddress(std::u16string_view AText)
{
    // Any colon means IPv6, so a bracketed address or a "host:port" form is refused, not split.
    if (AText.find(u':') != std::u16string_view::npos)
        return IsValidIPv6Address(AText);
    std::u16string_view name = AText;
    // One trailing dot of a fully qualified name is allowed; the 253-unit limit applies without
    // it.
    if (name.ends_with(u'.'))
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    const std::vector<std::u16string_view> labels = Split(name, u'.');
    // A name whose last label is a number is meant as an IPv4 address.
    if (IsAllDigits(labels.back()))
        return IsValidIPv4Address(AText);
    for (const std::u16string_view label : labels) {
        if (!IsHostLabel(label))
            return false;
    }
    return true;
}

bool IsValidLanguageCode(std::u16string_view AText)
{
    // The empty code is accepted and is written as an empty value.
    if (AText.empty())
        return true;
    const std::size_t underscore = AText.find(u'_');
    const std::u16string_view language = AText.substr(0, underscore);
    // Two or three letters, then optionally '_' and exactly two letters: "de" and "pt_BR" pass;
    // "pt_" and "pt_BRA" fail.
    if (language.size() < 2 || language.size() > 3)
        return false;
    for (const char16_t unit : language) {
        if (!IsLetter(unit))
            return false;
    }
    if (underscore == std::u16string_view::npos)
        return true;
    const std::u16string_view country = AText.substr(underscore + 1);
    return country.size() == 2 && IsLetter(country[0]) && IsLetter(country[1]);
}

std::string QuotedForMessage(std::u16string_view AText, std::size_t AMaxLength)
{
    // A cut right after a high surrogate steps back one unit, so 160 may become 159 and the pair
    // is left out whole.
    std::size_t length = std::min(AText.size(), AMaxLength);
    // Never half of a surrogate pair at the cut.
    if (length < AText.size() && length > 0 && AText[length - 1] >= 0xD800 &&
        AText[length - 1] <= 0xDBFF)
        --length;
    const auto escaped = [](const char* AFormat, unsigned AUnit) {
        char buffer[8];
        std::snprintf(buffer, sizeof(buffer), AFormat, AUnit);
        return std::string(buffer);
    };
    std::u16string plain;
    std::string text = "\"";
    // Runs of unescaped text are converted together, so a surrogate pair is converted as one
    // character.
    const auto flush = [&] {
        text += Utf16ToUtf8(plain);
        plain.clear();
    };
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t unit = AText[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < length && AText[i + 1] >= 0xDC00 && AText[i + 1] <= 0xDFFF) {
            plain += unit;
            plain += AText[++i];
            continue;
        }
        std::string shown;
        if (unit == u'"' || unit == u'\\')
            shown = std::string("\\") + static_cast<char>(unit);
        else if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            shown = escaped("\\x%02X", unit);
        // Invisible characters that change how a line reads: soft hyphen, zero-width characters,
        // direction marks and overrides, line and paragraph separators, the byte-order mark,
        // and halves of surrogate pairs.
        else if (high || low || unit == 0xAD || (unit >= 0x200B && unit <= 0x200F) ||
                 (unit >= 0x2028 && unit <= 0x202E) || (unit >= 0x2060 && unit <= 0x206F) ||
                 unit == 0xFEFF || (unit >= 0xFFF9 && unit <= 0xFFFB))
            shown = escaped("\\u%04X", unit);
        if (shown.empty()) {
            plain += unit;
            continue;
        }
        flush();
        text += shown;
    }
    flush();
    text += "\"";
    // For example, a 200-unit text cut at 160 ends with "... (200 characters)".
    if (length < AText.size())
        text += "... (" + std::to_string(AText.size()) + " characters)";
    return text;
}

int RunProvisioning(const std::vector<std::u16string>& AParams, std::ostream& AOut,
                    std::ostream& AErr)
{
    try {
        TProvision provision;
        // The parse finishes before any write, so a bad parameter leaves every file untouched.
        ParseProvision(AParams, provision, AErr);
        WriteProvision(provision, AOut);
        return 0;
    } catch (const std::exception& e) {
        AErr << "KarvexMiniClient --provision: " << e.what() << "\n";
        // 2 for every failure, of parsing and of writing alike.
        return 2;
    }
}

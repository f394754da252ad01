#include "settings/Provisioning.h"

#include "platform/FileUtils.h"
#include "platform/IniFile.h"
#include "platform/Secret.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

bool IsDigit(char16_t AChar)
{
    return AChar >= u'0' && AChar <= u'9';
}

bool IsLetter(char16_t AChar)
{
    return (AChar >= u'a' && AChar <= u'z') || (AChar >= u'A' && AChar <= u'Z');
}

bool IsHexDigit(char16_t AChar)
{
    return HexDigitValue(AChar) >= 0;
}

std::vector<std::u16string_view> Split(std::u16string_view AText, char16_t ASeparator)
{
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = AText.find(ASeparator, start);
        parts.push_back(AText.substr(start, end == std::u16string_view::npos ? end : end - start));
        if (end == std::u16string_view::npos)
            return parts;
        start = end + 1;
    }
}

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
    return AText.substr(first, AText.find_last_not_of(blanks) - first + 1);
}

class EProvisioning : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct TProvision
{
    std::optional<std::u16string> Server;
    std::optional<TSecretText> PreSharedKey;
    std::optional<std::u16string> Greeting;
    std::optional<std::u16string> Language;
    std::optional<bool> AllowDetailsStorage;
};

TSecretText ReadKeyFile(const std::u16string& AFileName)
{
    std::ifstream in(Utf16ToUtf8(AFileName), std::ios::binary);
    TSecret<std::string> bytes;
    if (in)
        bytes.Assign(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    if (!in.good() && !in.eof())
        throw EProvisioning("cannot read the pre-shared key file " + Utf16ToUtf8(AFileName));
    const TSecret<std::string> key(Trimmed(bytes.Value()));
    TSecretText text(std::u16string(key.Value().begin(), key.Value().end()));
    // The file's contents are never repeated: it may hold a key with a typo.
    if (!IsHexDigits(text.Value(), 32))
        throw EProvisioning("the pre-shared key file " + Utf16ToUtf8(AFileName) +
                            " must hold exactly 32 hexadecimal digits");
    return text;
}

void ParseProvision(const std::vector<std::u16string>& AParams, TProvision& AInto)
{
    for (std::size_t i = 0; i < AParams.size(); ++i) {
        std::u16string name = AParams[i];
        if (name == u"--provision")
            continue;
        std::optional<std::u16string> value;
        if (const std::size_t equals = name.find(u'=');
            name.starts_with(u"--") && equals != std::u16string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const std::string shown = Utf16ToUtf8(name);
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
            if (!IsValidServerAddress(*AInto.Server))
                throw EProvisioning("--server: \"" + Utf16ToUtf8(*AInto.Server) +
                                    "\" is no host name, IPv4 or IPv6 address");
        } else if (name == u"--pre-shared-key-file") {
            once(AInto.PreSharedKey.has_value());
            AInto.PreSharedKey = ReadKeyFile(take());
        } else if (name == u"--greeting") {
            once(AInto.Greeting.has_value());
            AInto.Greeting = take();
            if (!IsHexDigits(*AInto.Greeting, 16))
                throw EProvisioning("--greeting must be exactly 16 hexadecimal digits");
        } else if (name == u"--language") {
            once(AInto.Language.has_value());
            AInto.Language = take();
            if (!IsValidLanguageCode(*AInto.Language))
                throw EProvisioning("--language: \"" + Utf16ToUtf8(*AInto.Language) +
                                    "\" is no language code such as de or pt_BR");
        } else if (name == u"--allow-details-storage") {
            once(AInto.AllowDetailsStorage.has_value());
            const std::u16string flag = take();
            if (flag != u"0" && flag != u"1")
                throw EProvisioning("--allow-details-storage must be 0 or 1");
            AInto.AllowDetailsStorage = flag == u"1";
        } else {
            throw EProvisioning("unknown provisioning parameter \"" + shown + "\"");
        }
    }
    if (!AInto.Server && !AInto.PreSharedKey && !AInto.Greeting && !AInto.Language &&
        !AInto.AllowDetailsStorage)
        throw EProvisioning("--provision needs at least one value to set (see --help)");
}

// Writes every value into a copy of the machine file beside it, which then replaces the file in
// one rename: the client never reads a file with only part of the values.
void WriteProvision(const TProvision& AProvision, std::ostream& AOut)
{
    const fs::path named(Utf16ToUtf8(TKarvexClientSettings::GetMachineWriteFileName()));
    std::error_code error;
    fs::create_directories(named.parent_path(), error);
    // A machine file that is a link to the package's file stays a link: the file it names is
    // the one replaced.
    const bool isLink = fs::is_symlink(named, error);
    error.clear(); // the error of a file that does not exist yet (a new site file): no link
    const fs::path file = isLink ? fs::canonical(named, error) : named;
    if (error)
        throw EProvisioning("cannot follow " + named.string() + ": " + error.message());
    const std::u16string fileName = Utf8ToUtf16(file.string());
    const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".provision.tmp");
    const std::u16string tempName = Utf8ToUtf16(temp.string());
    try {
        fs::remove(temp, error);
        WriteFileAtomically(tempName, ReadFileToString(fileName));
        if (fs::exists(file, error))
            fs::permissions(temp, fs::status(file).permissions());
        TIniFile ini(tempName);
        if (AProvision.Server)
            ini.WriteString(SettingsSectionConnection, SettingsKeyServerAddress,
                            *AProvision.Server);
        if (AProvision.PreSharedKey)
            ini.WriteString(SettingsSectionConnection, SettingsKeyPreSharedKey,
                            AProvision.PreSharedKey->Value());
        if (AProvision.Greeting)
            ini.WriteString(SettingsSectionConnection, SettingsKeyGreeting, *AProvision.Greeting);
        if (AProvision.Language)
            ini.WriteString(SettingsSectionGeneral, SettingsKeyLanguage, *AProvision.Language);
        if (AProvision.AllowDetailsStorage)
            ini.WriteBool(SettingsSectionGeneral, SettingsKeyAllowDetailsStorage,
                          *AProvision.AllowDetailsStorage);
        fs::rename(temp, file);
    } catch (const std::exception& e) {
        fs::remove(temp, error);
        throw EProvisioning(std::string("cannot write ") + file.string() + ": " + e.what());
    }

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
    if (gap != std::u16string_view::npos && rest.find(u"::", gap + 1) != std::u16string_view::npos)
        return false;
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
    if (gap == std::u16string_view::npos)
        return countGroups(rest, groups) && groups == 8;
    return countGroups(rest.substr(0, gap), groups) && countGroups(rest.substr(gap + 2), groups) &&
           groups <= 7;
}

bool IsValidServerAddress(std::u16string_view AText)
{
    if (AText.find(u':') != std::u16string_view::npos)
        return IsValidIPv6Address(AText);
    std::u16string_view name = AText;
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
    if (AText.empty())
        return true;
    const std::size_t underscore = AText.find(u'_');
    const std::u16string_view language = AText.substr(0, underscore);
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

int RunProvisioning(const std::vector<std::u16string>& AParams, std::ostream& AOut,
                    std::ostream& AErr)
{
    try {
        TProvision provision;
        ParseProvision(AParams, provision);
        WriteProvision(provision, AOut);
        return 0;
    } catch (const std::exception& e) {
        AErr << "KarvexMiniClient --provision: " << e.what() << "\n";
        return 2;
    }
}

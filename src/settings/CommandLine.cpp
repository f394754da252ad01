/*
 * Finds switches among the program's UTF-16 parameters and acts on them. FindCommandLineSwitch is
 * the matcher that HelpRequested and ApplySavingSwitches rely on, while IsClientSwitch applies the
 * same prefix rule to a single parameter. ApplySavingSwitches writes its values through
 * ClientSettings(), saving after each one.
 */
#include "settings/CommandLine.h"

#include "settings/KarvexClientSettings.h"

namespace {

bool IsSwitchPrefix(char16_t AChar)
{
    return AChar == u'-' || AChar == u'/';
}

char16_t FoldCase(char16_t AChar)
{
    // Only ASCII letters fold; every other character is compared as it is.
    return (AChar >= u'A' && AChar <= u'Z') ? static_cast<char16_t>(AChar - u'A' + u'a') : AChar;
}

bool StartsWithIgnoringCase(std::u16string_view AText, std::u16string_view APrefix)
{
    if (AText.size() < APrefix.size())
        return false;
    for (std::size_t i = 0; i < APrefix.size(); ++i) {
        if (FoldCase(AText[i]) != FoldCase(APrefix[i]))
            return false;
    }
    return true;
}

} // namespace

std::optional<std::u16string> FindCommandLineSwitch(const std::vector<std::u16string>& AParams,
                                                    std::u16string_view AName)
{
    for (std::size_t i = 0; i < AParams.size(); ++i) {
        const std::u16string_view param = AParams[i];
        if (param.empty() || !IsSwitchPrefix(param.front()))
            continue;
        const std::u16string_view rest = param.substr(1);
        if (!StartsWithIgnoringCase(rest, AName))
            continue;
        // Prefix matching puts whatever follows the name into the value: "-serverhost1" gives
        // "host1".
        std::u16string_view value = rest.substr(AName.size());
        if (!value.empty()) {
            // Only one colon is dropped, so "-server::x" gives ":x".
            if (value.front() == u':')
                value.remove_prefix(1);
            return std::u16string(value);
        }
        const bool hasNext = i + 1 < AParams.size();
        // An empty next parameter has no prefix, so it is taken as the value.
        if (hasNext && (AParams[i + 1].empty() || !IsSwitchPrefix(AParams[i + 1].front())))
            return AParams[i + 1];
        return std::u16string();
    }
    return std::nullopt;
}

bool IsClientSwitch(std::u16string_view AParam)
{
    if (AParam.empty() || !IsSwitchPrefix(AParam.front()))
        return false;
    for (const std::u16string_view name : ClientSwitchNames) {
        if (StartsWithIgnoringCase(AParam.substr(1), name))
            return true;
    }
    return false;
}

bool HelpRequested(const std::vector<std::u16string>& AParams)
{
    // Presence alone counts: "-helpme" matches "help" with the value "me".
    return FindCommandLineSwitch(AParams, u"?") || FindCommandLineSwitch(AParams, u"help");
}

bool ApplySavingSwitches(const std::vector<std::u16string>& AParams)
{
    bool applied = false;
    // The value is stored even when it is empty.
    if (const auto language = FindCommandLineSwitch(AParams, u"language")) {
        ClientSettings().SetLanguage(*language);
        ClientSettings().SaveSettings();
        applied = true;
    }
    if (FindCommandLineSwitch(AParams, u"allowdetailsstorage")) {
        ClientSettings().SetAllowDetailsStorage(true);
        ClientSettings().SaveSettings();
        applied = true;
    }
    // "-server" followed by "-language" gives an empty value, which is not applied.
    if (const auto server = FindCommandLineSwitch(AParams, u"server"); server && !server->empty()) {
        ClientSettings().SetServerAddress(*server);
        ClientSettings().SaveSettings();
        applied = true;
    }
    return applied;
}

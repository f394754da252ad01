#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Looks for the switch AName (without its "-" or "/") in AParams, the program's parameters
// without the program name. Empty result: the switch is absent. Otherwise its value, which may
// be empty:
//  - a parameter counts only when it begins with "-" or "/";
//  - it matches when the characters after the prefix begin with AName, ignoring case; any further
//    characters are the value, one leading ":" dropped (-server:host1, -serverhost1);
//  - a parameter that is exactly the prefix and the name takes the next parameter as its value,
//    unless there is none or it begins with "-" or "/";
//  - the first matching parameter decides.
std::optional<std::u16string> FindCommandLineSwitch(const std::vector<std::u16string>& AParams,
                                                    std::u16string_view AName);

// The names of the client's switches, without their "-" or "/".
inline constexpr std::u16string_view ClientSwitchNames[] = {u"?", u"help", u"language",
                                                            u"allowdetailsstorage", u"server"};

// True when AParam is one of the client's switches as the rules above match it: "-" or "/" and,
// ignoring case, one of ClientSwitchNames at the start of the rest (-helpme, /SERVER:host1,
// -languagede). Any other parameter that begins with "-" or "/" is none of them.
bool IsClientSwitch(std::u16string_view AParam);

// The text of the -? and -help switches, shown in a message box or printed.
inline constexpr char CommandLineHelpText[] =
    "available switches: -language <languagecode>, -allowdetailsstorage, -server <serveraddress>";

// Applies the switches that write the settings, in the order of the window's start-up:
// -language (stores its value, possibly empty), -allowdetailsstorage, -server (a value that is
// not empty). Each one saves both settings files. True when one of them was given. Throws what
// loading or saving throws (EIniFileError names the file).
bool ApplySavingSwitches(const std::vector<std::u16string>& AParams);

// True when the parameters ask for the help text (-? or -help, as the switches match).
bool HelpRequested(const std::vector<std::u16string>& AParams);

#pragma once

// What the program entry decides before any window exists (no Qt here, so it is tested on its
// own): the request its parameters make, the switches that write the settings, and whether a
// display is there to show the client on.

#include <functional>
#include <string>
#include <vector>

// The text of the -? and -help switches, shown in a message box or printed.
inline constexpr char CommandLineHelpText[] =
    "available switches: -language <languagecode>, -allowdetailsstorage, -server <serveraddress>";

enum TEntryRequestKind
{
    erkRunClient,
    erkHelp,      // --help or -h
    erkVersion,   // --version or -V
    erkProvision, // --provision
    erkUsageError,
};

struct TEntryRequest
{
    TEntryRequestKind Kind = erkRunClient;
    std::string Error; // erkUsageError: what is wrong
};

// The program's parameters without the program name. --help and --version win over the rest;
// the options of --provision are an error without it. Every other parameter is the client's
// (its switches, and anything it ignores).
TEntryRequest ParseEntryRequest(const std::vector<std::u16string>& AParams);

// The text --help prints.
std::string UsageText();

// Applies the switches that write the settings, in the order of the window's start-up:
// -language (stores its value, possibly empty), -allowdetailsstorage, -server (a value that is
// not empty). Each one saves both settings files. True when one of them was given. Throws what
// loading or saving throws (EIniFileError names the file).
bool ApplySavingSwitches(const std::vector<std::u16string>& AParams);

// True when the parameters ask for the help text (-? or -help, as the switches match).
bool HelpRequested(const std::vector<std::u16string>& AParams);

enum TDisplayState
{
    dsDisplay,  // a display the user can see, as far as the environment tells
    dsHeadless, // a platform that shows nothing to anyone (offscreen, minimal)
    dsNone,     // no display: the toolkit would abort at start
};

// From QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY, read through AGetEnv (null or empty: unset).
TDisplayState GetDisplayState(const std::function<const char*(const char*)>& AGetEnv);

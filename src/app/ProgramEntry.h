#pragma once

// What the program entry decides before any window exists (no Qt here, so it is tested on its
// own): the request its parameters make, and whether a display is there to show the client on.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

enum TEntryRequestKind
{
    erkRunClient,
    erkHelp,      // --help or -h
    erkVersion,   // --version or -V
    erkProvision, // --provision
    erkCheck,     // --check [--timeout SECONDS]
    erkStatus,    // --status
    erkUsageError,
};

// The longest --timeout of --check.
inline constexpr std::chrono::seconds MaxCheckTimeout{3600};

struct TEntryRequest
{
    TEntryRequestKind Kind = erkRunClient;
    std::string Error; // erkUsageError: what is wrong
    // erkCheck: the wait for each step (name, connection, each answer of the server).
    std::chrono::milliseconds CheckTimeout{10000};
};

// The program's parameters without the program name. --help and --version win over the rest;
// --provision takes the rest as its own options (and judges them). Otherwise every parameter
// that begins with "-" or "/" must be an option of the program or a switch of the client as its
// matching rules take it (-serverhost1, /LANGUAGE:de); any other is a usage error: an unknown
// "--" option, an option of --provision without it, an unknown switch (-sever, /tmp/x), an
// option of --check elsewhere, --check or --status with anything else. A parameter without "-"
// or "/" is a switch's value, or ignored, as it always was.
TEntryRequest ParseEntryRequest(const std::vector<std::u16string>& AParams);

// The text --help prints.
std::string UsageText();

enum TDisplayState
{
    dsDisplay,  // a display the user can see, as far as the environment tells
    dsHeadless, // a platform that shows nothing to anyone (offscreen, minimal)
    dsNone,     // no display: the toolkit would abort at start
};

// From QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY, read through AGetEnv (null or empty: unset).
TDisplayState GetDisplayState(const std::function<const char*(const char*)>& AGetEnv);

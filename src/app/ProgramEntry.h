#pragma once

// What the program entry decides before any window exists (no Qt here, so it is tested on its
// own): the request its parameters make, and whether a display is there to show the client on.

#include <functional>
#include <string>
#include <vector>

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

enum TDisplayState
{
    dsDisplay,  // a display the user can see, as far as the environment tells
    dsHeadless, // a platform that shows nothing to anyone (offscreen, minimal)
    dsNone,     // no display: the toolkit would abort at start
};

// From QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY, read through AGetEnv (null or empty: unset).
TDisplayState GetDisplayState(const std::function<const char*(const char*)>& AGetEnv);

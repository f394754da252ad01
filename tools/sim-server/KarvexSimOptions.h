#pragma once

// The simulator's command line, and the installation values it can take from a client's machine
// file (section connection, keys "pre-shared key" and "greeting"), so that simulator and client
// read one file.

#include "KarvexSimServer.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class ESimOptionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct TSimOptions
{
    TSimServerSettings Server;
    std::string ScriptFile;
    bool ExitAtEof = false;
    bool Help = false;
};

// AArgs without the program's name. Options given on the command line win over the machine file,
// whatever their order. Raises ESimOptionError; its message never holds a key's value.
TSimOptions ParseSimOptions(const std::vector<std::string>& AArgs);

// Exactly ABytes.size() bytes as twice as many hexadecimal digits; false for anything else.
bool ParseHexBytes(std::string_view AText, std::span<std::uint8_t> ABytes);

// The --help text: options, then the request grammar.
std::string SimUsage();

#pragma once

// The simulator's request lines, as typed on standard input or written in a script:
//
//   [@CLIENT] COMMAND ARGUMENT...
//
// Arguments are separated by blanks. An argument in double quotes may hold blanks; inside it a
// backslash is an ordinary character (Windows paths stay as typed) and "" stands for one double
// quote. A line that is empty or starts with # does nothing. The grammar itself is in
// SimRequestGrammar().

#include "KarvexSimAccount.h"
#include "KarvexSimProtocol.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A request line that cannot be carried out; the message says why, for the person who typed it.
class ESimRequestError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum TSimRequestKind
{
    srkNothing,   // empty line or comment
    srkSend,      // a server command to one or every logged-in client
    srkDrop,      // close the connection of one or every client
    srkList,      // print the connected clients
    srkSleep,     // wait a number of milliseconds
    srkWaitLogin, // wait until a number of clients are logged in
    srkAccount,   // change the account the client's requests are answered from
    srkAnswers,   // answer the client's requests from the account, or stay silent
    srkHelp,      // print the grammar
    srkQuit,      // end the simulator
    srkGoAway     // restart or outage: stop listening, drop every client, come back later
};

struct TSimRequest
{
    TSimRequestKind Kind = srkNothing;
    // srkSend, srkDrop: the client's number; 0 for every client.
    std::uint32_t Client = 0;
    // srkSend.
    TSimPacket Packet;
    // srkSleep: how long; srkWaitLogin: the time-out, none to wait without limit; srkGoAway:
    // how long the server stays away.
    std::optional<std::chrono::milliseconds> Duration;
    // srkWaitLogin: how many clients must be logged in at once.
    std::uint32_t Count = 0;
    // srkAccount: the change, and whether it may start an account when there is none.
    std::function<void(TSimAccount&)> AccountEdit;
    bool StartsAccount = false;
    // srkAnswers.
    bool Answers = true;
};

// AText as a whole number from AMin to AMax (decimal, nothing else in it); none otherwise.
template <typename T>
std::optional<T> ParseWholeNumber(std::string_view AText, T AMin, T AMax)
{
    T value{};
    const char* end = AText.data() + AText.size();
    const auto [stop, error] = std::from_chars(AText.data(), end, value);
    if (AText.empty() || error != std::errc() || stop != end || value < AMin || value > AMax)
        return std::nullopt;
    return value;
}

// Splits a line into its arguments by the quoting rules above. Raises ESimRequestError for a
// quote that is not closed, or one that starts or ends in the middle of an argument.
std::vector<std::string> TokenizeSimRequest(std::string_view ALine);

// Parses one line and builds the packet it asks for. Files named in the line (a logo, a preview)
// are read here, relative to the current folder. Raises ESimRequestError.
TSimRequest ParseSimRequest(std::string_view ALine);

// The grammar, as --help and the help request print it.
std::string SimRequestGrammar();

#pragma once

// The administrator's tools of the program, which need no display and write nothing:
// - --check tries the machine file's values against the server: name, connection, key handshake
//   and login, and says what it found and, when it fails, the likely cause;
// - --status tells whether this user's client runs (the single-instance lock) and whether it is
//   connected, from a small state file that the running client keeps in the user's runtime
//   folder (TClientStateFile).
// No Qt here, so the tools are tested on their own.

#include "link/KarvexProtocol.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

// The name of the client's single-instance lock.
inline constexpr char ClientInstanceName[] = "Local\\KarvexPravonaClient Is Running";

// --check's exit codes, one for each likely cause.
enum TCheckExitCode : std::uint8_t
{
    cecLoginAccepted = 0,
    cecMachineFile = 3,    // the machine file cannot be read, or lacks a valid key or greeting
    cecNotResolved = 4,    // the server's name is not found, or the name service did not answer
    cecRefused = 5,        // every address answered that nothing listens on the port
    cecNoConnection = 6,   // no connection within the time-out, or no route to the server
    cecClosedByServer = 7, // the server closed the connection in the handshake or at the login
    cecNoAnswer = 8,       // connected, but the server did not answer the greeting in time
};

struct TCheckOptions
{
    // The wait for each step: the name, each connection, each answer of the server.
    std::chrono::milliseconds Timeout{10000};
    // A server that keeps the connection this long after the login without closing it has
    // taken the login (the simulator answers nothing without an account); an answer ends the
    // wait at once. At most Timeout.
    std::chrono::milliseconds LoginSettle{2000};
    std::uint16_t Port = KarvexServerPort;
};

// Reads the machine file (nothing is written), resolves the server's name, connects to its
// addresses in turn, runs the key handshake and the login as the client does, asks for the
// customization and the customer info as the client does at every login, and prints one line per
// step to AOut. Returns a TCheckExitCode. The pre-shared key and the greeting are never printed.
int RunCheck(const TCheckOptions& AOptions, std::ostream& AOut);

// --status's exit codes.
enum TStatusExitCode : std::uint8_t
{
    secConnected = 0,    // the client runs and is logged in at the server
    secNotConnected = 1, // the client runs, and is not connected (or does not say)
    secNotRunning = 3,   // no client of this user runs in this session
    secUnknown = 4,      // the lock cannot be asked
};

// Prints whether this user's client runs (its single-instance lock, asked without being taken)
// and, from its state file, whether it is connected, to which server and since when.
int RunStatus(std::ostream& AOut);

// What the running client tells --status.
enum TClientLinkState : std::uint8_t
{
    clsNotConnected,
    clsConnecting,
    clsConnected
};

// The state file of the running client: "<runtime folder>/KarvexPravonaClient Is Running.state",
// mode 0600, a few lines of "name=value": the process id, the link's state, the server address
// and the time of the last change (seconds since 1970, UTC). It holds nothing secret. Written
// anew (one atomic replacement) at every change, removed when the object goes.
class TClientStateFile
{
public:
    explicit TClientStateFile(std::string AFileName);
    ~TClientStateFile();
    TClientStateFile(const TClientStateFile&) = delete;
    TClientStateFile& operator=(const TClientStateFile&) = delete;

    // Removes the file when this object wrote it.
    void Remove();
    // False when the file could not be written: the client runs on without it.
    bool Write(TClientLinkState AState, const std::u16string& AServer,
               std::chrono::system_clock::time_point ASince = std::chrono::system_clock::now());

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    bool FWritten = false;
};

struct TClientStateRecord
{
    std::uint32_t ProcessID = 0;
    TClientLinkState State = clsNotConnected;
    std::u16string Server;
    std::optional<std::chrono::system_clock::time_point> Since;
};

// The state file as the client wrote it; none when it is missing, not this user's regular file
// of at most 4 KB, or holds no valid state line.
std::optional<TClientStateRecord> ReadClientState(const std::string& AFileName);

#pragma once

// The simulator's operator side: it reads request lines (a script first, then standard input),
// carries them out against the server, and writes what happens. Report lines go to the output
// stream, each flushed at once so that a reader at the end of a pipe sees it without delay;
// mistakes in request lines go to the error stream and the console goes on.

#include "KarvexSimRequest.h"
#include "KarvexSimServer.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Whole lines to two streams; callable from any thread.
class TSimOutput
{
public:
    TSimOutput(std::FILE* AOutput, std::FILE* AErrors) : FOutput(AOutput), FErrors(AErrors) {}

    void Line(const std::string& AText);
    void Error(const std::string& AText);

private:
    std::mutex FLock;
    std::FILE* FOutput;
    std::FILE* FErrors;
};

class TSimConsole
{
public:
    // AStopHandle becomes readable when the simulator is to end (a signal); it is never drained.
    TSimConsole(TSimServer& AServer, TSimOutput& AOutput, int AStopHandle);

    // Runs the lines of AScriptFile (when not empty), then those of AInputHandle, until quit or
    // the stop handle. At the end of the input it returns when AExitAtEof is set, and otherwise
    // waits for the stop handle. Raises ESimRequestError when the script cannot be opened.
    void Run(const std::string& AScriptFile, int AInputHandle, bool AExitAtEof);

    // Carries out one line; AWhere names it in error lines ("stdin:3"). False after quit or stop.
    bool Execute(std::string_view ALine, const std::string& AWhere);

private:
    // Waits until ADone holds, for at most ALimit (without limit when empty). False when stopped.
    template <typename TDone>
    bool WaitUntil(TDone ADone, std::optional<std::chrono::milliseconds> ALimit, bool& ATimedOut);
    bool Stopped() const;

    TSimServer& FServer;
    TSimOutput& FOutput;
    int FStopHandle;
};

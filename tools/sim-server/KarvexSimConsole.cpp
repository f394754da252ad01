/*
 * Carries out the operator's request lines against the server and reports the results through
 * TSimOutput. Run feeds Execute first the lines of a script file, then the lines read from the
 * input handle, which Run splits on line breaks itself. Execute parses each line and dispatches it
 * to the server. Waits for logins and sleeps go through WaitUntil, which polls the stop handle
 * together with the server's login-change handle. The stop handle is only polled, never read, so
 * once it becomes readable every later check in Stopped, WaitUntil and Run sees it and ends.
 */
#include "KarvexSimConsole.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <poll.h>
#include <unistd.h>

namespace {

// Longer input without a line break is no request; it is dropped rather than kept growing.
constexpr std::size_t MaxLineLength = std::size_t{64} * 1024;

// Turns a deadline into a poll timeout. Without a deadline it returns -1, which means no limit.
// Otherwise it returns the milliseconds left, rounded up so that poll never wakes just before the
// deadline, and clamped to 0 to one day; a longer wait loops through WaitUntil again.
int PollMs(std::optional<std::chrono::steady_clock::time_point> ADeadline)
{
    if (!ADeadline)
        return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*ADeadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 60 * 60 * 1000));
}

} // namespace

void TSimOutput::Line(const std::string& AText)
{
    // The lock keeps a text and its line break together when lines come from several threads at
    // once.
    std::lock_guard lock(FLock);
    std::fputs(AText.c_str(), FOutput);
    std::fputc('\n', FOutput);
    std::fflush(FOutput);
}

void TSimOutput::Error(const std::string& AText)
{
    std::lock_guard lock(FLock);
    std::fputs(AText.c_str(), FErrors);
    std::fputc('\n', FErrors);
    std::fflush(FErrors);
}

TSimConsole::TSimConsole(TSimServer& AServer, TSimOutput& AOutput, int AStopHandle)
    : FServer(AServer), FOutput(AOutput), FStopHandle(AStopHandle)
{
}

bool TSimConsole::Stopped() const
{
    // A zero timeout makes this a check, not a wait. Because the stop handle is never drained, it
    // stays readable once signalled.
    pollfd stop{FStopHandle, POLLIN, 0};
    return poll(&stop, 1, 0) == 1;
}

template <typename TDone>
bool TSimConsole::WaitUntil(TDone ADone, std::optional<std::chrono::milliseconds> ALimit,
                            bool& ATimedOut)
{
    ATimedOut = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (ALimit)
        deadline = std::chrono::steady_clock::now() + *ALimit;
    while (true) {
        // ADone is checked before every poll, so a condition that is already met returns at once
        // without waiting.
        if (ADone())
            return true;
        pollfd handles[2] = {{FStopHandle, POLLIN, 0}, {FServer.LoginChangeHandle(), POLLIN, 0}};
        const int ready = poll(handles, 2, PollMs(deadline));
        // An interrupted poll just loops; any other poll error ends the wait as if stopped.
        if (ready < 0 && errno != EINTR)
            return false;
        if (handles[0].revents != 0)
            return false;
        // A login change only wakes the loop to recheck ADone. Its bytes are drained so that the
        // next poll blocks again instead of returning at once.
        if (handles[1].revents != 0) {
            char scratch[64];
            while (read(FServer.LoginChangeHandle(), scratch, sizeof(scratch)) > 0) {
            }
        }
        // At the deadline ADone gets one last check, so a login that lands just then is not
        // counted as a timeout. The result is still true, and the caller decides what a timeout
        // means.
        if (ready == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) {
            ATimedOut = !ADone();
            return true;
        }
    }
}

bool TSimConsole::Execute(std::string_view ALine, const std::string& AWhere)
{
    if (Stopped())
        return false;
    TSimRequest request;
    try {
        request = ParseSimRequest(ALine);
    } catch (const ESimRequestError& e) {
        FOutput.Error("error: " + AWhere + ": " + e.what());
        return true;
    }
    bool timedOut = false;
    try {
        switch (request.Kind) {
        case srkNothing:
            break;
        case srkSend:
            if (FServer.Send(request.Client, request.Packet) == 0)
                FOutput.Error("warning: " + AWhere + ": no client is logged in; nothing was sent");
            break;
        case srkDrop:
            if (FServer.Drop(request.Client) == 0)
                FOutput.Error("warning: " + AWhere + ": no client is connected");
            break;
        case srkList: {
            const auto clients = FServer.Clients();
            FOutput.Line("clients: " + std::to_string(clients.size()));
            for (const TSimClientInfo& client : clients)
                FOutput.Line("client " + std::to_string(client.Number) + " " + client.Address +
                             (client.LoggedIn
                                  ? " logged-in computer=" + QuoteSimText(client.ComputerName) +
                                        " user=" + QuoteSimText(client.UserName)
                                  : " handshaking"));
            break;
        }
        case srkSleep:
            // ADone never holds, so a sleep ends only at its Duration, or at the stop handle when
            // Duration is empty. The timeout flag is of no use here.
            return WaitUntil([] { return false; }, request.Duration, timedOut);
        case srkWaitLogin:
            if (!WaitUntil([&] { return FServer.LoggedInCount() >= request.Count; },
                           request.Duration, timedOut))
                return false;
            if (timedOut)
                FOutput.Error("warning: " + AWhere + ": wait-login gave up after " +
                              std::to_string(request.Duration->count()) + " ms with " +
                              std::to_string(FServer.LoggedInCount()) + " of " +
                              std::to_string(request.Count) + " clients logged in");
            break;
        case srkAccount:
            FServer.EditAccount(request.AccountEdit, request.StartsAccount);
            break;
        case srkAnswers:
            FServer.SetAnswering(request.Answers);
            break;
        case srkGoAway:
            FServer.GoAway(*request.Duration);
            break;
        case srkHelp: {
            const std::string grammar = SimRequestGrammar();
            // Splits the text at each line break: "a\nb\n" prints "a" and "b". A last line without
            // a break is printed too, and a trailing break adds no empty line.
            std::size_t start = 0;
            while (start < grammar.size()) {
                const std::size_t end = grammar.find('\n', start);
                FOutput.Line(grammar.substr(start, end - start));
                start = end == std::string::npos ? grammar.size() : end + 1;
            }
            break;
        }
        case srkQuit:
            return false;
        }
    } catch (const std::runtime_error& e) {
        // ESimServerError, or ESimAccountError from a change the account cannot take.
        FOutput.Error("error: " + AWhere + ": " + e.what());
    }
    return true;
}

void TSimConsole::Run(const std::string& AScriptFile, int AInputHandle, bool AExitAtEof)
{
    // Script lines run to the end before the input handle is read; a quit or stop in the script
    // ends Run without reading the input.
    if (!AScriptFile.empty()) {
        std::ifstream script(AScriptFile);
        if (!script)
            throw ESimRequestError("cannot open the script \"" + AScriptFile + "\"");
        std::string line;
        for (int number = 1; std::getline(script, line); ++number)
            if (!Execute(line, AScriptFile + ":" + std::to_string(number)))
                return;
    }

    std::string pending;
    int number = 0;
    // Inside an overlong line, whose rest up to its line break is dropped as well.
    bool skipping = false;
    bool atEnd = false;
    while (!atEnd) {
        // Polling both handles lets a stop end Run even while the input is idle.
        pollfd handles[2] = {{FStopHandle, POLLIN, 0}, {AInputHandle, POLLIN, 0}};
        if (poll(handles, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (handles[0].revents != 0)
            return;
        if (handles[1].revents == 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(AInputHandle, chunk, sizeof(chunk));
        // EAGAIN covers a non-blocking input handle that has nothing to read yet.
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // At end of input or on a read error, a last line without a line break gets one, so the
        // loop below still runs it.
        if (got <= 0) {
            atEnd = true;
            if (!pending.empty())
                pending += '\n';
        } else {
            pending.append(chunk, static_cast<std::size_t>(got));
        }
        std::size_t start = 0;
        // Each complete line is carried out. Afterwards start points just past the last line
        // break, so the unfinished tail stays in pending for the next read.
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            // The first line break after an overlong line closes that line; the part of it up to
            // here is dropped instead of run.
            if (skipping) {
                skipping = false;
                continue;
            }
            if (!Execute(std::string_view(pending).substr(start, end - start),
                         "stdin:" + std::to_string(++number)))
                return;
        }
        pending.erase(0, start);
        // Only the unfinished tail is measured. Once it passes 64 KiB it is thrown away and
        // skipping is set, so the error is reported once per overlong line even when the line
        // spans many reads.
        if (pending.size() > MaxLineLength) {
            if (!skipping)
                FOutput.Error("error: stdin:" + std::to_string(++number) +
                              ": the line is longer than " + std::to_string(MaxLineLength) +
                              " bytes; dropped");
            pending.clear();
            skipping = true;
        }
    }
    // Without AExitAtEof the simulator keeps serving after the input ends, and Run blocks until
    // the stop handle; EINTR just restarts the poll.
    if (AExitAtEof)
        return;
    pollfd stop{FStopHandle, POLLIN, 0};
    while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
    }
}

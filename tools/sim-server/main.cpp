// karvex-sim-server: a back-office server simulator for demos, for administrators who want to try
// a client, and for end-to-end tests. See README.md and --help.

#include "KarvexSimConsole.h"
#include "KarvexSimOptions.h"
#include "platform/Secret.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int StopWrite = -1;

extern "C" void OnStopSignal(int)
{
    const char stop = 1;
    [[maybe_unused]] const auto written = write(StopWrite, &stop, 1);
}

// The console and every wait of it watch the read end; a signal only writes into the pipe.
int WatchStopSignals()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    StopWrite = ends[1];
    struct sigaction action
    {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    return ends[0];
}

// One descriptor per client: a fleet of a thousand needs more than the usual soft limit of 1024.
void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A reader that went away must not kill us in the middle of a line.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseOpenFileLimit();

    TSimOptions options;
    try {
        options = ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ESimOptionError& e) {
        std::fprintf(stderr, "karvex-sim-server: %s\n", e.what());
        return 2;
    }
    if (options.Help) {
        std::fputs(SimUsage().c_str(), stdout);
        return 0;
    }
    if (!options.ScriptFile.empty() && access(options.ScriptFile.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "karvex-sim-server: cannot read the script \"%s\"\n",
                     options.ScriptFile.c_str());
        return 2;
    }
    const int stopHandle = WatchStopSignals();
    if (stopHandle < 0) {
        std::fprintf(stderr, "karvex-sim-server: cannot watch for signals\n");
        return 1;
    }

    TSimOutput output(stdout, stderr);
    try {
        TSimServer server(options.Server,
                          [&output](const std::string& ALine) { output.Line(ALine); });
        WipeMemory(options.Server.PreSharedKey.data(), options.Server.PreSharedKey.size());
        output.Line("listening on " + server.ListenAddress());
        server.Start();
        TSimConsole console(server, output, stopHandle);
        console.Run(options.ScriptFile, STDIN_FILENO, options.ExitAtEof);
        server.Stop();
    } catch (const std::exception& e) {
        output.Error(std::string("karvex-sim-server: ") + e.what());
        return 1;
    }
    output.Line("stopped");
    return 0;
}

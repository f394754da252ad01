// karvex-fleet: N client cores (the real action managers and server links, no window, each with
// its own user name) in one process against a server, for measuring how a fleet comes back after
// the server restarted or was away. See docs/fleet.md.

#include "KarvexFleet.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"

#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netdb.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// When an option is absent its default holds. An unset WindowMs writes no reconnect window to the
// machine file, and an unset Seed leaves the clients seeded by the system.
struct TFleetOptions
{
    std::size_t Clients = 100;
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 10049;
    std::string MachineFile;
    std::string PreSharedKey;
    std::optional<std::int32_t> WindowMs;
    std::size_t Episodes = 1;
    // This is three minutes, the same as --settle-s 180.
    std::chrono::milliseconds Settle{180000};
    std::optional<std::uint32_t> Seed;
    bool Detail = false;
};

const char Usage[] =
    "usage: karvex-fleet [options]\n"
    "  --clients N            client cores to run (default 100)\n"
    "  --host HOST            the server (default 127.0.0.1)\n"
    "  --port PORT            its port (default 10049)\n"
    "  --machine-file PATH    take the pre-shared key and the greeting from a machine file\n"
    "  --pre-shared-key HEX   the pre-shared key as 32 hexadecimal digits\n"
    "  --window-ms MS         the machine file's \"reconnect window (ms)\" (default: the "
    "client's)\n"
    "  --episodes K           drops of the whole fleet to measure before ending (default 1)\n"
    "  --settle-s S           longest wait for the fleet to come back (default 180)\n"
    "  --seed S               seed the clients' random waits (client i: S + i)\n"
    "  --detail               print the 100 ms timeline also for long episodes\n";

// Parses the whole of AText as T or ends the process with exit code 2. Empty text, a sign on an
// unsigned type, trailing characters such as 10x, and values out of range such as 70000 for a
// uint16_t port all fail.
template <typename T>
T Number(const std::string& AText, const char* AWhat)
{
    T value{};
    const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
    if (AText.empty() || error != std::errc() || end != AText.data() + AText.size()) {
        std::fprintf(stderr, "karvex-fleet: %s is not a number: %s\n", AWhat, AText.c_str());
        std::exit(2);
    }
    return value;
}

TFleetOptions ParseOptions(int argc, char** argv)
{
    TFleetOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as this option's value by advancing the loop index, so the loop
        // resumes after it. An option at the end with no value exits with code 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "karvex-fleet: %s needs a value\n%s", arg.c_str(), Usage);
                std::exit(2);
            }
            return argv[++i];
        };
        // If an option appears more than once, the later value overwrites the earlier one.
        if (arg == "--clients")
            options.Clients = Number<std::size_t>(value(), "N");
        else if (arg == "--host")
            options.Host = value();
        else if (arg == "--port")
            options.Port = Number<std::uint16_t>(value(), "PORT");
        else if (arg == "--machine-file")
            options.MachineFile = value();
        else if (arg == "--pre-shared-key")
            options.PreSharedKey = value();
        else if (arg == "--window-ms")
            options.WindowMs = Number<std::int32_t>(value(), "MS");
        else if (arg == "--episodes")
            options.Episodes = Number<std::size_t>(value(), "K");
        else if (arg == "--settle-s")
            options.Settle = std::chrono::seconds(Number<std::int64_t>(value(), "S"));
        else if (arg == "--seed")
            options.Seed = Number<std::uint32_t>(value(), "S");
        else if (arg == "--detail")
            options.Detail = true;
        else if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            std::exit(0);
        } else {
            // Anything unrecognised, including a stray value, ends the run with code 2 and the
            // usage text.
            std::fprintf(stderr, "karvex-fleet: unknown option %s\n%s", arg.c_str(), Usage);
            std::exit(2);
        }
    }
    return options;
}

// Two descriptors per client would be enough for the fleet and a simulator in one process; the
// usual soft limit of 1024 is not.
void RaiseOpenFileLimit(std::size_t AClients)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // Only the soft limit moves, and only up to the hard limit; raising the hard limit would need
    // privileges.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Falling short of the client count plus 64 only warns; the run carries on.
    if (limit.rlim_cur < AClients + 64)
        std::fprintf(stderr, "karvex-fleet: warning: only %llu descriptors for %zu clients\n",
                     static_cast<unsigned long long>(limit.rlim_cur), AClients);
}

// A private data folder whose machine file points the clients at the server.
std::filesystem::path MakeDataFolder(const TFleetOptions& AOptions)
{
    // mkdtemp replaces the XXXXXX in place, hence the writable string. The folder it creates has a
    // unique name and owner-only permissions.
    std::string pattern = (std::filesystem::temp_directory_path() / "karvex-fleet-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("karvex-fleet: mkdtemp");
        std::exit(1);
    }
    std::filesystem::path root = pattern;
    // main calls this before the fleet is constructed, so every manager built afterwards sees
    // these paths. The XDG variables point per-user config and data locations into the same
    // private folder.
    setenv("KarvexDataPath", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    std::filesystem::create_directories(root / "data" / "ini");

    std::u16string key = Utf8ToUtf16(AOptions.PreSharedKey);
    std::u16string greeting;
    if (!AOptions.MachineFile.empty()) {
        const TIniFile source(Utf8ToUtf16(AOptions.MachineFile));
        // A key given with --pre-shared-key wins, and the machine file supplies one only when none
        // was given. The greeting can come only from the machine file.
        if (key.empty())
            key = source.ReadString(SettingsSectionConnection, SettingsKeyPreSharedKey, u"");
        greeting = source.ReadString(SettingsSectionConnection, SettingsKeyGreeting, u"");
    }
    // The server address and the key are always written, even when the key is empty. The greeting
    // and the reconnect window are written only when known.
    TIniFile machine(Utf8ToUtf16((root / "data" / "ini" / "karvexclient.ini").string()));
    machine.WriteString(SettingsSectionConnection, SettingsKeyServerAddress,
                        Utf8ToUtf16(AOptions.Host));
    machine.WriteString(SettingsSectionConnection, SettingsKeyPreSharedKey, key);
    if (!greeting.empty())
        machine.WriteString(SettingsSectionConnection, SettingsKeyGreeting, greeting);
    if (AOptions.WindowMs)
        machine.WriteInteger(SettingsSectionConnection, SettingsKeyReconnectWindow,
                             *AOptions.WindowMs);
    return root;
}

// Connects to the server every 10 ms, first until it refuses (it has gone; a server that drops
// the sessions but keeps listening is back at once), then until it accepts again: the moment
// the server is back.
TFleetClock::time_point WaitForServer(const std::string& AHost, std::uint16_t APort)
{
    // Only the first address that getaddrinfo returns is probed.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A name that does not resolve returns the current time at once, without probing.
    if (getaddrinfo(AHost.c_str(), std::to_string(APort).c_str(), &hints, &found) != 0)
        return TFleetClock::now();
    const auto accepts = [&] {
        // Each probe is a fresh connection that is closed right away. A successful connect is the
        // only test of the server being there.
        const int handle = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool accepted =
            handle >= 0 && connect(handle, found->ai_addr, found->ai_addrlen) == 0;
        if (handle >= 0)
            close(handle);
        return accepted;
    };
    // At most one second is spent waiting for the server to go. If the server still accepts after
    // that, it is taken as back already, and the second loop returns on its first probe.
    const auto giveUp = TFleetClock::now() + 1s;
    while (accepts() && TFleetClock::now() < giveUp)
        std::this_thread::sleep_for(10ms);
    // Polls every 10 ms with no deadline and returns the time read just before the first connect
    // that succeeds.
    for (;;) {
        const auto at = TFleetClock::now();
        if (accepts()) {
            freeaddrinfo(found);
            return at;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Gives the percentage of the fleet, and 0 for an empty fleet: 7 of 200 gives 3.5.
double Share(std::size_t ACount, std::size_t AFleet)
{
    return AFleet == 0 ? 0.0 : 100.0 * static_cast<double>(ACount) / static_cast<double>(AFleet);
}

} // namespace

int main(int argc, char** argv)
{
    // With SIGPIPE ignored, writing to a socket the server has closed returns an error to the
    // caller instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const TFleetOptions options = ParseOptions(argc, argv);
    RaiseOpenFileLimit(options.Clients);
    // The folder and its environment come before the fleet, so every manager built below reads the
    // machine file written there.
    const std::filesystem::path root = MakeDataFolder(options);

    TFleetSettings settings;
    settings.Clients = options.Clients;
    settings.Seed = options.Seed;
    settings.Options.Link.Port = options.Port;
    int result = 0;
    {
        // The enclosing block destroys the fleet, stopping every client, before the shared
        // action-manager state is freed and the folder is removed.
        TKarvexFleet fleet(settings);
        std::printf("fleet of %zu clients, %zu threads each (%zu threads), data folder %s\n",
                    fleet.Size(), TKarvexFleet::ThreadsPerClient,
                    fleet.Size() * TKarvexFleet::ThreadsPerClient, root.c_str());
        const auto started = TFleetClock::now();
        fleet.Start();
        // Every client must log in once before measuring starts; otherwise the run ends with 1.
        if (!fleet.WaitForConnected(fleet.Size(), 120s)) {
            std::printf("only %zu of %zu clients logged in within 120 s\n", fleet.Connected(),
                        fleet.Size());
            return 1;
        }
        std::printf("all %zu clients logged in after %lld ms\n", fleet.Size(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               TFleetClock::now() - started)
                                               .count()));
        std::fflush(stdout);

        for (std::size_t episode = 1; episode <= options.Episodes; ++episode) {
            // Losses are only ever appended, so the first loss of this episode sits at index
            // lossesBefore.
            const std::size_t lossesBefore = fleet.Losses().size();
            // Blocks until any client loses its session; the result is ignored, and a day is the
            // only limit.
            fleet.WaitForFewerConnected(fleet.Size(), std::chrono::hours(24));
            // The episode's clock starts at that first loss, not at the moment the server went
            // down.
            const auto dropped = fleet.Losses().at(lossesBefore).At;
            // This is called only once the drop is seen, so it first waits for refused connections
            // and then for the server to accept again.
            const auto back = WaitForServer(options.Host, options.Port);
            // Settle bounds the wait for every client to be up again. A shortfall marks the run as
            // failed, but the episode is still reported.
            const bool allBack = fleet.WaitForConnected(fleet.Size(), options.Settle);
            // Losses that trickle in after the first belong to the same drop.
            const auto logins = fleet.Logins();
            // Both timelines take the whole login list, and the start moment leaves out earlier
            // logins, so each counts only logins since this episode's drop or return. For example,
            // if the server was away 5000 ms and the last login came 7300 ms after the drop, it
            // came 2300 ms after the return.
            const TFleetTimeline fine = FleetTimeline(logins, dropped, 100ms);
            const TFleetTimeline fromReturn = FleetTimeline(logins, back, 1s);
            const auto down = std::chrono::duration_cast<std::chrono::milliseconds>(back - dropped);
            std::printf("episode %zu: server away %lld ms; %zu of %zu back\n", episode,
                        static_cast<long long>(down.count()), fine.Total, fleet.Size());
            std::printf("  last login %lld ms after the drop, %lld ms after the server's "
                        "return\n",
                        static_cast<long long>(fine.Last.count()),
                        static_cast<long long>(fromReturn.Last.count()));
            std::printf("  most logins in one 100 ms bucket: %zu (%.1f %%); in any 100 ms: %zu "
                        "(%.1f %%)\n",
                        fine.MaxBucket, Share(fine.MaxBucket, fleet.Size()), fine.MaxSliding,
                        Share(fine.MaxSliding, fleet.Size()));
            std::printf("  most logins in one second after the return: %zu (%.1f %%); in any "
                        "second: %zu (%.1f %%)\n",
                        fromReturn.MaxBucket, Share(fromReturn.MaxBucket, fleet.Size()),
                        fromReturn.MaxSliding, Share(fromReturn.MaxSliding, fleet.Size()));
            // The fine timeline is printed when it spans at most 300 buckets of 100 ms, that is 30
            // s from the drop, or always with --detail.
            if (options.Detail || fine.Counts.size() <= 300)
                std::printf("  logins per 100 ms from the drop:\n%s",
                            FormatFleetTimeline(fine, fleet.Size()).c_str());
            std::printf("  logins per second from the server's return:\n%s",
                        FormatFleetTimeline(fromReturn, fleet.Size()).c_str());
            std::fflush(stdout);
            // A fleet that did not fully return sets exit code 1, but later episodes still run.
            if (!allBack)
                result = 1;
        }
    }
    // This runs only after the fleet's destructor has stopped every manager.
    FreePrintJobActionManager();
    std::error_code ignored;
    // The error_code overload swallows errors, so a folder that cannot be removed does not change
    // the exit code.
    std::filesystem::remove_all(root, ignored);
    return result;
}

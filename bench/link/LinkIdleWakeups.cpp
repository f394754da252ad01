// link_idle_wakeups: how often the threads of a connected, idle link wake up. The real server
// interface logs in to the test peer on 127.0.0.1, the peer answers nothing more, and after a
// short settling time the context switches of every thread of the process are counted over the
// measuring time (first argument in seconds, 60 by default). Prints wake-ups per second, in all
// and per thread.

#include "KarvexTestPeer.h"
#include "link/BusinessServerInterface.h"
#include "log/LogManager.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const TAESDataBlock PreSharedKey = {0x5C, 0x31, 0x8E, 0x02, 0x77, 0xA0, 0x14, 0xD9,
                                    0x3B, 0x66, 0xF1, 0x08, 0xC2, 0x4D, 0x95, 0x1E};
const TAESDataBlock SessionKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                  0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

// Voluntary plus involuntary context switches of each thread, by thread id.
std::map<std::string, long> Switches()
{
    std::map<std::string, long> result;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string key;
        long total = 0;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                long value = 0;
                status >> value;
                total += value;
            }
        }
        result[task.path().filename().string()] = total;
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::string folder = (fs::temp_directory_path() / "karvex-idle-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr)
        return 1;
    setenv("KarvexDataPath", folder.c_str(), 1);
    {
        TKarvexTestPeer peer;
        TBusinessServerInterfaceOptions options;
        options.PreSharedKey = PreSharedKey;
        options.Port = peer.Port();
        TBusinessServerInterface link(options);
        link.SetServerAddress(u"127.0.0.1");
        link.Connect();
        if (!peer.Accept()) {
            std::fprintf(stderr, "the link did not connect\n");
            return 1;
        }
        peer.ServeLogin(PreSharedKey, KarvexDefaultGreeting, SessionKey);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto mainThread = std::to_string(gettid());
        const auto before = Switches();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto after = Switches();
        long total = 0;
        for (const auto& [tid, count] : after) {
            const auto start = before.find(tid);
            const long woken = count - (start != before.end() ? start->second : 0);
            if (tid == mainThread)
                continue;
            total += woken;
            std::printf("thread %s: %ld wake-ups\n", tid.c_str(), woken);
        }
        std::printf("connected idle link: %ld wake-ups in %d s, %.3f per second (all threads "
                    "but the measuring one)\n",
                    total, seconds, static_cast<double>(total) / seconds);
    }
    FreeLogManager();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}

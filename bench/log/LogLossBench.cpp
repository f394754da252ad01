// log_loss_bench: how many lines the real log manager loses, with its real writer and clock, in
// two situations that shared log folders meet:
//   moves   - a small size limit, so the file goes to the history several times within a second;
//   locked  - another client holds the log file's lock for 4 s while a third one keeps writing
//             the error file, as clients do that fall back to it at the same time.
// Prints "<case>: lost <n> of <m> lines". Every line is counted in the log file, the history
// files and the error file.

#include "log/LogManager.h"
#include "platform/TextConv.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path MakeDataFolder()
{
    std::string pattern = (fs::temp_directory_path() / "karvex-loss-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    setenv("KarvexDataPath", pattern.c_str(), 1);
    return pattern;
}

void WriteSettings(const fs::path& AData, int AMaxFileSize)
{
    fs::create_directories(AData / "ini");
    std::ofstream(AData / "ini" / "logging.ini")
        << "[general]\nLogging MaxFileSize=" << AMaxFileSize << "\nLogging Enabled=1\n";
}

// Distinct marked lines "#<tag> <n>#" found in every file below the log folder.
int CountFound(const fs::path& ALogFolder, const std::string& ATag)
{
    std::set<std::string> found;
    const std::string mark = "#" + ATag + " ";
    for (const auto& entry : fs::recursive_directory_iterator(ALogFolder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            const auto at = line.find(mark);
            if (at != std::string::npos)
                found.insert(line.substr(at, line.find('#', at + 1) - at));
        }
    }
    return static_cast<int>(found.size());
}

void Report(const char* ACase, int ALines, int AFound)
{
    std::printf("%s: lost %d of %d lines\n", ACase, ALines - AFound, ALines);
}

std::u16string Marked(const std::string& ATag, int AIndex)
{
    return Utf8ToUtf16("#" + ATag + " " + std::to_string(AIndex) + "# some text to fill the line");
}

void Moves(const fs::path& AData)
{
    fs::remove_all(AData / "log");
    WriteSettings(AData, 2000);
    constexpr int Lines = 1647;
    {
        TLogManager manager(u"Moves");
        for (int i = 0; i < Lines; ++i)
            manager.LogLine(llMessage, Marked("moves", i), 0, {}, {});
    }
    Report("moves", Lines, CountFound(AData / "log", "moves"));
}

void Locked(const fs::path& AData)
{
    fs::remove_all(AData / "log");
    WriteSettings(AData, 10000000);
    constexpr int Lines = 655;
    const fs::path log = AData / "log" / "Locked.log";
    const fs::path errorFile = AData / "log" / "Locked_ERROR.log";
    {
        TLogManager manager(u"Locked");
        std::atomic<bool> holding{true};
        std::thread holder([&] {
            const int file = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
            ::flock(file, LOCK_EX);
            std::this_thread::sleep_for(4s);
            holding = false;
            ::close(file);
        });
        std::thread other([&] {
            int i = 0;
            while (holding) {
                const int file = ::open(errorFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
                if (file >= 0 && ::flock(file, LOCK_EX | LOCK_NB) == 0) {
                    const std::string line = "other client " + std::to_string(i++) + "\r\n";
                    [[maybe_unused]] auto written = ::write(file, line.data(), line.size());
                }
                if (file >= 0)
                    ::close(file);
                std::this_thread::sleep_for(50us);
            }
        });
        for (int i = 0; i < Lines; ++i) {
            manager.LogLine(llMessage, Marked("locked", i), 0, {}, {});
            std::this_thread::sleep_for(6ms);
        }
        holder.join();
        other.join();
    }
    Report("locked", Lines, CountFound(AData / "log", "locked"));
}

} // namespace

int main()
{
    const fs::path data = MakeDataFolder();
    Moves(data);
    Locked(data);
    std::error_code ignored;
    fs::remove_all(data, ignored);
    return 0;
}

// log_flood_bench [SECONDS] [PER_SECOND]: a broken server's flood as the log meets it. Logs
// PER_SECOND (default 1875) malformed-command error lines a second through the facade, with the
// real clock, writer and settings, for SECONDS (default 60), then ends the log manager and prints
// the bytes the log folder grew by, in all and per minute, and the lines in the log file.

#include "log/KarvexLog.h"
#include "platform/TextConv.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::uintmax_t FolderBytes(const fs::path& AFolder)
{
    std::uintmax_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(AFolder, error), end; !error && it != end;
         it.increment(error))
        if (it->is_regular_file(error))
            total += it->file_size(error);
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int perSecond = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1875;
    std::string pattern = (fs::temp_directory_path() / "karvex-flood-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return 1;
    setenv("KarvexDataPath", pattern.c_str(), 1);
    const fs::path log = fs::path(pattern) / "log";

    LogMessage(u"flood begins");
    const std::uintmax_t before = FolderBytes(log);
    const auto start = std::chrono::steady_clock::now();
    for (int second = 0; second < seconds; ++second) {
        // Spread over the second in ten bursts, as commands arrive.
        for (int tenth = 0; tenth < 10; ++tenth) {
            for (int i = tenth * perSecond / 10; i < (tenth + 1) * perSecond / 10; ++i)
                LogError(2, u"TBusinessServerInterface --> Malformed command dropped: its fields "
                            u"reach beyond the received data. CMD: (" +
                                Utf8ToUtf16(std::to_string(1001 + i % 12)) + u")");
            std::this_thread::sleep_until(
                start + std::chrono::milliseconds(second * 1000 + (tenth + 1) * 100));
        }
    }
    FreeLogManager();
    const std::uintmax_t after = FolderBytes(log);
    std::size_t lines = 0;
    for (const auto& entry : fs::recursive_directory_iterator(log)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            ++lines;
    }
    std::printf("seconds %d lines_logged %ld log_growth_bytes %ju per_minute_bytes %.0f "
                "lines_in_files %zu\n",
                seconds, static_cast<long>(seconds) * perSecond, after - before,
                static_cast<double>(after - before) * 60.0 / seconds, lines);
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    return 0;
}

// log_writer_vs_bare: lines per second that the log writer puts on disk against two bare loops
// over a ready line: one that keeps its file open with O_APPEND and writes each line (the
// baseline), and one that opens, appends and closes the file for every line. Run interleaved
// round by round so that machine noise hits all of them. Prints, per line length, the median of
// each and the writer's ratio to the kept-open loop.
//
//   log_writer_vs_bare [--rounds N] [--only writer|kept|bare] [--lines-scale F]
//
// --only runs one side alone (for `strace -f -c`); it then reports the lines written so that
// system calls can be divided by them. --lines-scale multiplies the lines of every round.

#include "log/LogManager.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The fixed columns of a line before the message: time stamp, version, thread, tag, "| ".
constexpr std::size_t PrefixLength = 23 + 1 + 12 + 1 + 6 + 1 + 9 + 2;

fs::path MakeDataFolder()
{
    std::string pattern = (fs::temp_directory_path() / "karvex-wvb-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    setenv("KarvexDataPath", pattern.c_str(), 1);
    fs::create_directories(fs::path(pattern) / "ini");
    // No move to the history within a round: the steady state is measured.
    std::ofstream(fs::path(pattern) / "ini" / "logging.ini")
        << "[general]\nLogging MaxFileSize=2000000000\nLogging Enabled=1\n";
    return pattern;
}

double Median(std::vector<double> AValues)
{
    std::sort(AValues.begin(), AValues.end());
    return AValues[AValues.size() / 2];
}

// Lines per second of the manager's writer: the final flush of a cache of ALines records.
double WriterRound(const fs::path& AData, const std::u16string& AMessage, int ALines)
{
    std::error_code ignored;
    fs::remove_all(AData / "log", ignored);
    // Every line is the same: folding would write five of them. The writer's cost is measured.
    TLogManagerOptions options;
    options.Repeats.LinesPerKind = 0;
    auto manager = std::make_unique<TLogManager>(u"WriterBench", options);
    for (int i = 0; i < ALines; ++i)
        manager->LogLine(llMessage, AMessage, 0, {}, {});
    const auto start = Clock::now();
    manager.reset();
    const std::chrono::duration<double> took = Clock::now() - start;
    return ALines / took.count();
}

// Lines per second of one write per ready line to a file kept open with O_APPEND.
double KeptRound(const fs::path& AData, const std::string& ALine, int ALines)
{
    const fs::path file = AData / "kept.log";
    std::error_code ignored;
    fs::remove(file, ignored);
    const auto start = Clock::now();
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        std::abort();
    for (int i = 0; i < ALines; ++i)
        if (::write(descriptor, ALine.data(), ALine.size()) != static_cast<ssize_t>(ALine.size()))
            std::abort();
    ::close(descriptor);
    const std::chrono::duration<double> took = Clock::now() - start;
    return ALines / took.count();
}

// Lines per second of open-append-close of a ready line, nothing else.
double BareRound(const fs::path& AData, const std::string& ALine, int ALines)
{
    const fs::path file = AData / "bare.log";
    std::error_code ignored;
    fs::remove(file, ignored);
    const auto start = Clock::now();
    for (int i = 0; i < ALines; ++i) {
        const int descriptor =
            ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor < 0)
            std::abort();
        if (::write(descriptor, ALine.data(), ALine.size()) != static_cast<ssize_t>(ALine.size()))
            std::abort();
        ::close(descriptor);
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    return ALines / took.count();
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    double scale = 1.0;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
        else if (std::strcmp(argv[i], "--lines-scale") == 0)
            scale = std::max(0.01, std::atof(argv[i + 1]));
    }
    const fs::path data = MakeDataFolder();
    struct Size
    {
        std::size_t bytes;
        int lines;
    };
    std::printf("%-8s %14s %14s %14s %9s\n", "line", "writer line/s", "kept line/s",
                "reopen line/s", "ratio");
    long written = 0;
    for (const Size size : {Size{100, 20000}, Size{1000, 20000}, Size{10000, 4000}}) {
        const int lines = std::max(1, static_cast<int>(size.lines * scale));
        // A line of this length in all, line end included.
        const std::size_t message = size.bytes - PrefixLength - 2;
        const std::u16string text(message, u'm');
        const std::string bare = std::string(size.bytes - 2, 'm') + "\r\n";
        std::vector<double> writer, kept, plain;
        for (int round = 0; round < rounds; ++round) {
            if (only.empty() || only == "writer")
                writer.push_back(WriterRound(data, text, lines));
            if (only.empty() || only == "kept")
                kept.push_back(KeptRound(data, bare, lines));
            if (only.empty() || only == "bare")
                plain.push_back(BareRound(data, bare, lines));
            written += lines;
        }
        const double w = writer.empty() ? 0 : Median(writer);
        const double k = kept.empty() ? 0 : Median(kept);
        const double b = plain.empty() ? 0 : Median(plain);
        std::printf("%-8zu %14.0f %14.0f %14.0f %8.2fx\n", size.bytes, w, k, b,
                    k > 0 ? w / k : 0.0);
    }
    if (!only.empty())
        std::printf("%s lines: %ld\n", only.c_str(), written);
    FreeLogManager();
    std::error_code ignored;
    fs::remove_all(data, ignored);
    return 0;
}

// log_bench: run with --benchmark_min_time or the defaults below. It logs into a fresh temporary
// data folder and removes it at the end.

#include "log/KarvexLog.h"
#include "log/LogManager.h"
#include "platform/TextConv.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path MakeDataFolder()
{
    std::string pattern = (fs::temp_directory_path() / "karvex-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    setenv("KarvexDataPath", pattern.c_str(), 1);
    return pattern;
}

const fs::path& DataFolder()
{
    static const fs::path folder = MakeDataFolder();
    return folder;
}

// One LogError call on the calling thread, with the real manager whose writer flushes about once
// a second: later repetitions run while the writer writes the earlier ones to disk.
void BM_LogError(benchmark::State& AState)
{
    DataFolder();
    const std::u16string text = u"TKarvexClientReceiveThread.Execute --> Exception: read timed out";
    LogMessage(u"warm-up");
    for (auto _ : AState)
        LogError(2, text);
}
BENCHMARK(BM_LogError)->Iterations(20000)->Repetitions(9)->ReportAggregatesOnly(true);

// Lines per second the writer puts into a real file, lines of AState.range(0) bytes with their
// line end: the time of the manager's final flush of a full cache.
void BM_WriterLines(benchmark::State& AState)
{
    DataFolder();
    // The fixed columns of a line before the message: time stamp, version, thread, tag, "| ".
    constexpr std::size_t PrefixLength = 23 + 1 + 12 + 1 + 6 + 1 + 9 + 2;
    const auto bytes = static_cast<std::size_t>(AState.range(0));
    const int lines = bytes >= 10000 ? 4000 : 20000;
    const std::u16string text(bytes - PrefixLength - 2, u'm');
    // Every line is the same: folding would write five of them. The writer's cost is measured.
    TLogManagerOptions options;
    options.Repeats.LinesPerKind = 0;
    for (auto _ : AState) {
        AState.PauseTiming();
        std::error_code ignored;
        fs::remove_all(DataFolder() / "log", ignored);
        auto manager = std::make_unique<TLogManager>(u"WriterBench", options);
        for (int i = 0; i < lines; ++i)
            manager->LogLine(llError, text, 2, {}, {});
        AState.ResumeTiming();
        manager.reset();
    }
    AState.SetItemsProcessed(AState.iterations() * lines);
}
BENCHMARK(BM_WriterLines)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    FreeLogManager();
    std::error_code ignored;
    fs::remove_all(DataFolder(), ignored);
    return 0;
}

#pragma once

#include "HeldLock.h"
#include "TempDataFolder.h"
#include "WaitUntil.h"
#include "log/LogManager.h"
#include "log/LogWriterThread.h"
#include "platform/Clock.h"
#include "platform/FileUtils.h"
#include "platform/TextConv.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Reaches the manager's writer-side operations, which are private to it.
class TLogManagerTestAccess
{
public:
    static bool WriteToLogFile(TLogManager& AManager, const std::u16string& ALine)
    {
        return AManager.WriteToLogFile(ALine);
    }
    static void WriteLogMessages(TLogManager& AManager, const TLogMessages* ALogMessages)
    {
        AManager.WriteLogMessages(ALogMessages);
    }
    static void CleanupHistory(TLogManager& AManager, std::int32_t AMonthsToKeep)
    {
        AManager.CleanupHistory(AMonthsToKeep);
    }
    static TLogWriterThread& Writer(TLogManager& AManager) { return *AManager.FLogWriterThread; }
};

// Waits until the writer has run ACount more passes after this call, so every one of them began
// after whatever the caller did before. Fails the test after a generous bound.
inline void WaitForPasses(const TLogWriterThread& AWriter, std::uint64_t ACount = 2)
{
    const std::uint64_t target = AWriter.Passes() + ACount;
    if (!WaitUntil([&] { return AWriter.Passes() >= target; }))
        ADD_FAILURE() << "the log writer made no progress";
}

// Waits until the writer has run ACount passes in all since it started: for a writer that sleeps
// until its next deadline, where a pass already over would never be followed by another.
inline void WaitForPassCount(const TLogWriterThread& AWriter, std::uint64_t ACount)
{
    if (!WaitUntil([&] { return AWriter.Passes() >= ACount; }))
        ADD_FAILURE() << "the log writer made " << AWriter.Passes() << " passes, not " << ACount;
}

inline TLogWriterTimings FastTimings()
{
    TLogWriterTimings timings;
    timings.PassSleep = std::chrono::milliseconds(1); // looks at the hand-moved clock often
    return timings;
}

inline std::vector<std::string> SplitLines(const std::string& ABytes)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < ABytes.size()) {
        const auto end = ABytes.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(ABytes.substr(start));
            break;
        }
        lines.push_back(ABytes.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// What the manager sends to the system log, caught instead of sent.
class TSystemLogCapture
{
public:
    void Add(const std::u16string& AIdent, const std::u16string& AText)
    {
        std::lock_guard lock(FLock);
        FEntries.push_back(Utf16ToUtf8(AIdent) + ": " + Utf16ToUtf8(AText));
    }
    std::vector<std::string> Entries() const
    {
        std::lock_guard lock(FLock);
        return FEntries;
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FEntries;
};

// A temporary data folder, a manual clock standing at 2015-06-01 09:15:01.000, and the paths of
// the default log and settings files.
class LogFixture : public ::testing::Test
{
protected:
    std::filesystem::path LogFolder() const { return FFolder.DataPath() / "log"; }
    std::filesystem::path IniFile() const { return FFolder.DataPath() / "ini" / "logging.ini"; }
    std::filesystem::path LogFile() const
    {
        return LogFolder() / (Utf16ToUtf8(GetApplicationName()) + ".log");
    }
    TLogManagerOptions Options() const
    {
        TLogManagerOptions options;
        options.Clock = FClock;
        options.Timings = FastTimings();
        // Long enough for another client's write, short enough for a test to wait out.
        options.LockWait = std::chrono::milliseconds(20);
        // These tests write runs of lines that differ only in a number; folding such floods has
        // tests of its own (FloodOptions).
        options.Repeats.LinesPerKind = 0;
        options.SystemLog = [capture = FSystemLog](const std::u16string& AIdent,
                                                   const std::u16string& AText) {
            capture->Add(AIdent, AText);
        };
        return options;
    }
    // Returns once the writer has taken its start time, so a later move of the clock counts.
    std::unique_ptr<TLogManager> MakeManager(const std::u16string& ACustomName = {}) const
    {
        auto manager = std::make_unique<TLogManager>(ACustomName, Options());
        WaitForPasses(TLogManagerTestAccess::Writer(*manager), 1);
        return manager;
    }
    // For tests that call WriteToLogFile from the test thread and move the clock by minutes: in
    // the client only the writer thread writes, so it never reloads the settings (which briefly
    // blanks the log folder until the name is worked out again) in the middle of a write. Here the
    // writer must not reload at all.
    std::unique_ptr<TLogManager> MakeManagerWithoutReloads() const
    {
        return MakeManagerWithoutReloads(Options());
    }
    std::unique_ptr<TLogManager> MakeManagerWithoutReloads(TLogManagerOptions options) const
    {
        options.Timings.ReloadInterval = std::chrono::hours(24 * 365);
        options.Timings.CleanupInterval = std::chrono::hours(24 * 365);
        auto manager = std::make_unique<TLogManager>(std::u16string(), options);
        WaitForPasses(TLogManagerTestAccess::Writer(*manager), 1);
        return manager;
    }
    std::string Stamp() const { return Utf16ToUtf8(GetApplicationVersion()); }

    std::filesystem::path ErrorFile() const
    {
        return LogFolder() / (LogFile().stem().string() + "_ERROR.log");
    }
    std::filesystem::path History() const { return LogFolder() / "his"; }
    // The history copy of a move at ATime ("yyyy-mm-dd hh_nn_ss"); ACounter for the later moves
    // within that second.
    std::filesystem::path Stamped(const std::string& ATime, int ACounter = 0) const
    {
        return History() / (LogFile().stem().string() + "_" + ATime +
                            (ACounter == 0 ? "" : "_" + std::to_string(ACounter)) + ".log");
    }

    TTempDataFolder FFolder;
    std::shared_ptr<TManualClock> FClock =
        std::make_shared<TManualClock>(EncodeDateTime(2015, 6, 1, 9, 15, 1));
    std::shared_ptr<TSystemLogCapture> FSystemLog = std::make_shared<TSystemLogCapture>();
};

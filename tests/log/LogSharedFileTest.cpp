// The log file shared by several clients, and what others do to it between two batches.

#include "LogTestSupport.h"

#include <map>
#include <numeric>
#include <regex>
#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<TLogMessage> Record(const std::u16string& AText, TDateTime AWhen)
{
    auto record = std::make_unique<TLogMessage>();
    record->SetLogLevel(llMessage);
    record->SetLogMessage(AText);
    record->SetDateTime(AWhen);
    record->SetThreadID(4321);
    record->SetApplicationName(u"KarvexMiniClient");
    record->SetApplicationVersion(u"2.1.0.17");
    return record;
}

std::u16string Numbered(const std::string& APrefix, int ANumber)
{
    return Utf8ToUtf16(APrefix + " " + std::to_string(ANumber));
}

} // namespace

// Another client moves the log file to the history, or somebody renames it, between two batches
// of a writer that keeps the file open: the next batch goes into the file that bears the name, and
// no line is lost or lands in the moved file.
TEST_F(LogFixture, AMoveByAnotherClientIsSeenBeforeTheNextBatch)
{
    struct Case
    {
        const char* what;
        std::function<fs::path(const fs::path&)> move;
    };
    const Case cases[] = {
        {"moved to the history by another client",
         [](const fs::path& AFile) {
             THistoryName history{Utf8ToUtf16((AFile.parent_path() / "other").string()), 0};
             EXPECT_EQ(MoveLogFileToHistory(Utf8ToUtf16(AFile.string()), history, 0, 0600),
                       hmMoved);
             return AFile.parent_path() / "other.log";
         }},
        {"renamed by hand",
         [](const fs::path& AFile) {
             fs::path renamed = AFile.parent_path() / "renamed.log";
             fs::rename(AFile, renamed);
             return renamed;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = MakeManagerWithoutReloads();
        TLogMessages first;
        for (int i = 0; i < 100; ++i)
            first.Add(Record(Numbered("first", i), FClock->Now()));
        TLogManagerTestAccess::WriteLogMessages(*manager, &first);
        const std::string before = ReadFileBytes(LogFile());

        const fs::path moved = c.move(LogFile());

        TLogMessages second;
        for (int i = 0; i < 100; ++i)
            second.Add(Record(Numbered("second", i), FClock->Now()));
        TLogManagerTestAccess::WriteLogMessages(*manager, &second);
        EXPECT_EQ(ReadFileBytes(moved), before);
        const std::vector<std::string> lines = SplitLines(ReadFileBytes(LogFile()));
        ASSERT_EQ(lines.size(), 101u);
        EXPECT_EQ(lines[0], "Log file created 2015-06-01 09:15:01");
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(
                lines[static_cast<std::size_t>(i) + 1].ends_with("| second " + std::to_string(i)))
                << lines[static_cast<std::size_t>(i) + 1];
        manager.reset();
        fs::remove_all(LogFolder());
    }
}

// A batch that neither file takes is counted line by line, also when it fills several buffers,
// and the count is told in the error file once it takes lines again.
TEST_F(LogFixture, TheErrorFileCountsEveryLineThatCouldNotBeWritten)
{
    auto manager = MakeManagerWithoutReloads();
    fs::remove(LogFile());
    fs::create_directories(LogFile() / "blocker");
    fs::create_directories(ErrorFile() / "blocker");
    constexpr int Lines = 3000; // about 600 KB: three buffers
    TLogMessages batch;
    for (int i = 0; i < Lines; ++i)
        batch.Add(Record(Numbered(std::string(150, 'p'), i), FClock->Now()));
    TLogManagerTestAccess::WriteLogMessages(*manager, &batch);

    fs::remove_all(LogFile());
    fs::remove_all(ErrorFile());
    TLogMessages next;
    next.Add(Record(u"written again", FClock->Now()));
    TLogManagerTestAccess::WriteLogMessages(*manager, &next);
    const auto reported = SplitLines(ReadFileBytes(ErrorFile()));
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_TRUE(reported[1].ends_with("|ERR 00000| 3000 log lines lost: neither the log file nor "
                                      "the error file took them"))
        << reported[1];
    EXPECT_TRUE(ReadFileBytes(LogFile()).ends_with("| written again\r\n"));
}

#ifndef _WIN32
// Two client processes write the same log file at once, with moves to the history in between:
// every line is whole, each process's lines keep their order, none is lost or written twice, and
// no file went far past the limit.
TEST_F(LogFixture, TwoProcessesShareOneFileLineByWholeLine)
{
    constexpr int Lines = 4000;
    constexpr int Length = 120;
    constexpr int Limit = 100000;
    WriteFileBytes(IniFile(), "[general]\nLogging MaxFileSize=" + std::to_string(Limit) + "\n");
    std::vector<pid_t> children;
    for (const char* tag : {"A", "B"}) {
        const std::string count = std::to_string(Lines);
        const std::string length = std::to_string(Length);
        char* args[] = {const_cast<char*>(KARVEX_LOG_WRITER_CHILD), const_cast<char*>(tag),
                        const_cast<char*>(count.c_str()), const_cast<char*>(length.c_str()),
                        nullptr};
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, KARVEX_LOG_WRITER_CHILD, nullptr, nullptr, args, environ),
                  0);
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::vector<fs::path> files{LogFolder() / "Shared.log"};
    for (const auto& entry : fs::directory_iterator(History()))
        files.push_back(entry.path());
    EXPECT_FALSE(fs::exists(LogFolder() / "Shared_ERROR.log"));
    EXPECT_GT(files.size(), 3u);
    const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\|.{12}\|\d{6}\|MSG      \| )"
                            R"((A|B) (\d{6}) x+)");
    const std::regex other(R"(Log file created .*|\d{4}-.*\| (STARTED|STOPPED) .*|)");
    std::map<std::string, std::vector<int>> seen;
    // Changes from one process's lines to the other's within a file.
    int turns = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const std::string bytes = ReadFileBytes(file);
        EXPECT_TRUE(bytes.starts_with("Log file created "));
        EXPECT_TRUE(bytes.ends_with("\r\n"));
        if (file.parent_path() == History()) {
            EXPECT_LE(bytes.size(), std::size_t{Limit} + 300);
        }
        std::map<std::string, int> last;
        std::string previous;
        for (const std::string& line : SplitLines(bytes)) {
            std::smatch match;
            if (std::regex_match(line, match, record)) {
                EXPECT_EQ(line.size(), 55u + Length) << line;
                const int number = std::stoi(match[2].str());
                const std::string tag = match[1].str();
                // Within one file, each process's lines keep their order.
                EXPECT_GT(number, last.count(tag) ? last[tag] : -1) << line;
                last[tag] = number;
                seen[tag].push_back(number);
                turns += !previous.empty() && previous != tag ? 1 : 0;
                previous = tag;
            } else {
                EXPECT_TRUE(std::regex_match(line, other)) << "torn or foreign: " << line;
            }
        }
    }
    // Both wrote at the same time: their batches took turns in the file.
    EXPECT_GE(turns, 2);
    for (const char* tag : {"A", "B"}) {
        std::vector<int>& numbers = seen[tag];
        std::sort(numbers.begin(), numbers.end());
        std::vector<int> expected(Lines);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(numbers, expected) << tag;
    }
}
#endif

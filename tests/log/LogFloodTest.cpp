// Folding of repeated lines, the system log's share of a flood, and the history's total size.

#include "LogTestSupport.h"
#include "log/LogRepeatFilter.h"

#include <regex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<TLogMessage> Record(TLogLevel ALevel, std::int32_t ACode,
                                    const std::u16string& AText, TDateTime AWhen)
{
    auto record = std::make_unique<TLogMessage>();
    record->SetLogLevel(ALevel);
    record->SetLogCode(ACode);
    record->SetLogMessage(AText);
    record->SetDateTime(AWhen);
    record->SetThreadID(4321);
    record->SetApplicationName(u"KarvexMiniClient");
    record->SetApplicationVersion(u"2.1.0.17");
    return record;
}

std::uintmax_t FolderBytes(const fs::path& AFolder)
{
    std::uintmax_t total = 0;
    if (fs::exists(AFolder))
        for (const auto& entry : fs::recursive_directory_iterator(AFolder))
            if (entry.is_regular_file())
                total += entry.file_size();
    return total;
}

// The malformed-command line of the server interface, for command ACommand.
std::u16string Malformed(int ACommand)
{
    return u"TBusinessServerInterface --> Malformed command dropped: its fields reach beyond the "
           u"received data. CMD: (" +
           Utf8ToUtf16(std::to_string(ACommand)) + u")";
}

} // namespace

// Which lines are of one kind: only numbers may differ.
TEST(LogRepeatFilterTest, SimilarMeansEqualButForNumbers)
{
    struct Case
    {
        const char* what;
        TLogLevel level;
        std::int32_t code;
        std::u16string text;
        bool similar;
        std::u16string first;
    };
    const TDateTime now = EncodeDateTime(2015, 6, 1, 9, 15, 1);
    const std::u16string base = u"queue full: 17 of 250, id 0x1F3A";
    const std::u16string longer = base + std::u16string(TLogRepeatFilter::ComparedLength, u'x');
    const Case cases[] = {
        {"the same line", llError, 7, base, true, base},
        {"other numbers", llError, 7, u"queue full: 9 of 12345, id 0xBEEF", true, base},
        {"another code", llError, 8, base, false, base},
        {"another level", llDebug, 7, base, false, base},
        {"another word", llError, 7, u"queue fool: 17 of 250, id 0x1F3A", false, base},
        {"a word where a number stood", llError, 7, u"queue full: 17 of 250, id ab", false, base},
        {"a difference after the compared length", llError, 7, longer + u"!", true, longer + u"?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TLogRepeatLimits limits;
        limits.LinesPerKind = 1;
        TLogRepeatFilter filter(limits);
        EXPECT_TRUE(filter.Pass(*Record(llError, 7, c.first, now), now));
        EXPECT_EQ(filter.Pass(*Record(c.level, c.code, c.text, now), now), !c.similar);
    }
    EXPECT_EQ(TLogRepeatFilter::Masked(u"a1b22 0x3f 0xg 0"), u"a#b# # #xg #");
}

// The first lines of each kind pass, the rest are counted and told once when the period is
// over; a new period starts afresh.
TEST(LogRepeatFilterTest, FoldsBeyondTheFirstLinesAndTellsHowManyOnceAPeriod)
{
    TLogRepeatLimits limits;
    limits.LinesPerKind = 3;
    TLogRepeatFilter filter(limits);
    TDateTime now = EncodeDateTime(2015, 6, 1, 9, 15, 1);
    int passed = 0;
    for (int i = 0; i < 100; ++i) {
        passed += filter.Pass(*Record(llError, 2, Malformed(1000 + i), now), now) ? 1 : 0;
        passed +=
            filter.Pass(*Record(llMessage, 0, u"connected " + Utf8ToUtf16(std::to_string(i)), now),
                        now)
                ? 1
                : 0;
    }
    EXPECT_EQ(passed, 6);
    std::uint64_t notCopied = 0;
    EXPECT_TRUE(filter.Due(IncMilliSecond(now, 59999), false, notCopied).empty());
    now = IncMilliSecond(now, 60000);
    auto due = filter.Due(now, false, notCopied);
    ASSERT_EQ(due.size(), 2u);
    std::vector<std::string> texts;
    for (const auto& line : due) {
        EXPECT_EQ(line->DateTime(), now);
        texts.push_back(std::to_string(line->LogLevel()) + " " + std::to_string(line->LogCode()) +
                        " " + Utf16ToUtf8(line->LogMessage()));
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"2 2 ... 97 similar lines suppressed",
                                               "3 0 ... 97 similar lines suppressed"}));
    // A new period: the first lines pass again, and nothing is due without folded lines.
    EXPECT_TRUE(filter.Pass(*Record(llError, 2, Malformed(5), now), now));
    EXPECT_TRUE(filter.Due(IncMilliSecond(now, 60000), false, notCopied).empty());
}

TEST(LogRepeatFilterTest, KindsBeyondTheLimitAreNotFolded)
{
    TLogRepeatLimits limits;
    limits.LinesPerKind = 1;
    limits.MaxKinds = 2;
    TLogRepeatFilter filter(limits);
    const TDateTime now = EncodeDateTime(2015, 6, 1, 9, 15, 1);
    EXPECT_TRUE(filter.Pass(*Record(llError, 1, u"a", now), now));
    EXPECT_TRUE(filter.Pass(*Record(llError, 2, u"b", now), now));
    EXPECT_FALSE(filter.Pass(*Record(llError, 1, u"a", now), now));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(filter.Pass(*Record(llError, 3, u"c", now), now));
}

// A server that sends 1,875 malformed commands a second: the log grows by less than 100 KB a
// minute, the first lines of the flood and the count of the rest are in it, and the system log
// gets a bounded share.
TEST_F(LogFixture, AFloodOfMalformedCommandsGrowsTheLogByLessThan100KBAMinute)
{
    TLogManagerOptions options = Options();
    options.Repeats = TLogRepeatLimits{};
    auto manager = MakeManagerWithoutReloads(options);
    const std::uintmax_t start = FolderBytes(LogFolder());
    constexpr int Minutes = 5;
    constexpr int PerSecond = 1875;
    std::uintmax_t before = start;
    for (int minute = 0; minute < Minutes; ++minute) {
        for (int second = 0; second < 60; ++second) {
            TLogMessages batch;
            for (int i = 0; i < PerSecond; ++i)
                batch.Add(Record(llError, 2, Malformed(1001 + i % 12), FClock->Now()));
            TLogManagerTestAccess::WriteLogMessages(*manager, &batch);
            FClock->Advance(1000ms);
        }
        const std::uintmax_t after = FolderBytes(LogFolder());
        EXPECT_LT(after - before, 100u * 1000u) << "minute " << minute;
        before = after;
    }
    manager.reset();
    const std::string log = ReadFileBytes(LogFile());
    const std::vector<std::string> lines = SplitLines(log);
    int first = 0;
    std::uint64_t suppressed = 0;
    const std::regex count(R"(\|ERR 00002\| \.\.\. (\d+) similar lines suppressed$)");
    for (const std::string& line : lines) {
        std::smatch match;
        if (line.find("Malformed command dropped") != std::string::npos)
            ++first;
        else if (std::regex_search(line, match, count))
            suppressed += std::stoull(match[1].str());
    }
    // Every line is either written or counted.
    EXPECT_EQ(first + suppressed, std::uint64_t{Minutes} * 60 * PerSecond);
    EXPECT_EQ(first, Minutes * 5);
    EXPECT_LE(FSystemLog->Entries().size(), std::size_t{Minutes} * (20 + 1) + 1);
}

// The history is limited in total size as well as in age: the oldest copies go first.
TEST_F(LogFixture, TheHistoryKeepsWithinItsTotalSize)
{
    WriteFileBytes(IniFile(), "[general]\nLogging MaxFileSize=2000\nLogging MaxHistorySize=9000\n");
    auto manager = MakeManagerWithoutReloads();
    for (int round = 0; round < 20; ++round) {
        TLogMessages batch;
        for (int i = 0; i < 30; ++i)
            batch.Add(Record(llMessage, 0,
                             u"round " + Utf8ToUtf16(std::to_string(round)) + u" line " +
                                 Utf8ToUtf16(std::to_string(i)),
                             FClock->Now()));
        TLogManagerTestAccess::WriteLogMessages(*manager, &batch);
        FClock->Advance(1000ms);
    }
    EXPECT_LE(FolderBytes(History()), 9000u);
    EXPECT_GT(FolderBytes(History()), 9000u - 2200u);
    // The oldest copies went, the newest stayed.
    std::string kept;
    for (const auto& entry : fs::directory_iterator(History()))
        kept += ReadFileBytes(entry.path());
    EXPECT_EQ(kept.find("round 0 line"), std::string::npos);
    EXPECT_NE(kept.find("round 18 line"), std::string::npos);
}

#pragma once

#include "log/LogMessages.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// How much of a flood of similar lines reaches the files and the system log.
struct TLogRepeatLimits
{
    // Lines are counted per period; a period begins with the first line after the last one ended.
    std::chrono::seconds Period{60};
    // Lines of one kind written in a period before the rest of that kind is folded; 0 folds none.
    std::uint32_t LinesPerKind = 5;
    // Kinds followed in one period; lines of further kinds are written as they come.
    std::size_t MaxKinds = 4096;
    // Error lines copied to the system log in a period; what comes beyond is counted.
    std::uint32_t SystemLogLines = 20;
};

// Folds repeated log lines. Two records are of one kind when level, code, location and exception
// class are equal and the first ComparedLength characters of their messages are equal once every
// number in them is masked (a run of decimal digits, or 0x and hexadecimal digits). Of each kind
// the first LinesPerKind records of a period are written; the others are counted, and when the
// period is over one line of that kind,
// "... N similar lines suppressed", says how many there were. Used by the log writer alone.
class TLogRepeatFilter
{
public:
    explicit TLogRepeatFilter(const TLogRepeatLimits& ALimits = {}) : FLimits(ALimits) {}

    // Whether ARecord, which the clock put at ANow, is to be written.
    bool Pass(const TLogMessage& ARecord, TDateTime ANow);
    // Whether this error line may still go to the system log in this period; counts it otherwise.
    bool PassToSystemLog(TDateTime ANow);
    // When the period is over (or at once with AEndNow): the "suppressed" lines of the kinds that
    // had some, stamped ANow, and the number of error lines not copied to the system log; then a
    // new period begins. Nothing when nothing was folded.
    std::vector<std::unique_ptr<TLogMessage>> Due(TDateTime ANow, bool AEndNow,
                                                  std::uint64_t& ANotCopied);
    // Whether lines have been folded and wait for their "suppressed" line.
    bool HasFolded() const { return FFolded > 0 || FNotCopied > 0; }

    // Characters of a message that decide its kind: a long line is not read to its end twice.
    static constexpr std::size_t ComparedLength = 256;
    // AText with its numbers masked, as kinds compare messages.
    static std::u16string Masked(const std::u16string& AText);

private:
    struct TKind
    {
        std::unique_ptr<TLogMessage> First;
        std::uint64_t Seen = 0;
    };
    void BeginPeriod(TDateTime ANow);

    TLogRepeatLimits FLimits;
    bool FPeriodStarted = false;
    TDateTime FPeriodStart = 0;
    std::unordered_map<std::u16string, TKind> FKinds;
    // The kind of the record at hand, built in the same buffer each time.
    std::u16string FKey;
    std::uint64_t FFolded = 0;
    std::uint32_t FCopied = 0;
    std::uint64_t FNotCopied = 0;
};

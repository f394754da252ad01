/*
 * Folds floods of similar log records. Pass keys each record into a kind (level, code, location,
 * exception class and the number-masked start of its message) and counts it; PassToSystemLog
 * counts error lines against a quota. Due ends the period, returns one summary line per kind over
 * its limit, and resets every counter. The first call of Pass or PassToSystemLog after a reset
 * opens the next period.
 */
#include "log/LogRepeatFilter.h"

#include "platform/TextConv.h"

#include <algorithm>

namespace {

bool IsDigit(char16_t AChar)
{
    return AChar >= u'0' && AChar <= u'9';
}

bool IsHexDigit(char16_t AChar)
{
    return HexDigitValue(AChar) >= 0;
}

// Appends ALength characters at most of AText with its numbers masked to AOut.
void AppendMasked(std::u16string& AOut, const std::u16string& AText, std::size_t ALength)
{
    // Each run of digits, or 0x followed by hex digits, becomes one '#': "took 1234 ms at 0x1F"
    // gives "took # ms at #". A "0x" with no hex digit left inside the limit masks only the 0.
    const std::size_t size = std::min(AText.size(), ALength);
    std::size_t i = 0;
    while (i < size) {
        const char16_t c = AText[i];
        if (c == u'0' && i + 2 < size && (AText[i + 1] == u'x' || AText[i + 1] == u'X') &&
            IsHexDigit(AText[i + 2])) {
            i += 2;
            while (i < size && IsHexDigit(AText[i]))
                ++i;
            AOut += u'#';
        } else if (IsDigit(c)) {
            while (i < size && IsDigit(AText[i]))
                ++i;
            AOut += u'#';
        } else {
            AOut += c;
            ++i;
        }
    }
}

// The kind of a record into AKey: everything but the numbers of its message.
void KindKey(std::u16string& AKey, const TLogMessage& ARecord)
{
    AKey.clear();
    AKey += static_cast<char16_t>(ARecord.LogLevel());
    const auto code = static_cast<std::uint32_t>(ARecord.LogCode());
    AKey += static_cast<char16_t>(code >> 16);
    AKey += static_cast<char16_t>(code & 0xFFFF);
    // Lengths keep the parts apart, whatever they hold.
    AKey += static_cast<char16_t>(ARecord.Location().size() & 0xFFFF);
    AKey += ARecord.Location();
    AKey += static_cast<char16_t>(ARecord.ExClassName().size() & 0xFFFF);
    AKey += ARecord.ExClassName();
    AppendMasked(AKey, ARecord.LogMessage(), TLogRepeatFilter::ComparedLength);
}

} // namespace

std::u16string TLogRepeatFilter::Masked(const std::u16string& AText)
{
    std::u16string out;
    AppendMasked(out, AText, AText.size());
    return out;
}

void TLogRepeatFilter::BeginPeriod(TDateTime ANow)
{
    if (!FPeriodStarted) {
        FPeriodStarted = true;
        FPeriodStart = ANow;
    }
}

bool TLogRepeatFilter::Pass(const TLogMessage& ARecord, TDateTime ANow)
{
    // With LinesPerKind 0 nothing is counted and no period begins.
    if (FLimits.LinesPerKind == 0)
        return true;
    BeginPeriod(ANow);
    KindKey(FKey, ARecord);
    auto found = FKinds.find(FKey);
    if (found == FKinds.end()) {
        // Once MaxKinds kinds are tracked, a record of a new kind is written uncounted; known
        // kinds are still folded.
        if (FKinds.size() >= FLimits.MaxKinds)
            return true;
        TKind kind;
        kind.First = std::make_unique<TLogMessage>(ARecord);
        found = FKinds.emplace(FKey, std::move(kind)).first;
    }
    TKind& kind = found->second;
    ++kind.Seen;
    // With LinesPerKind 5, the sixth and later records of a kind return false; eight in one period
    // make Due report "... 3 similar lines suppressed".
    if (kind.Seen <= FLimits.LinesPerKind)
        return true;
    ++FFolded;
    return false;
}

bool TLogRepeatFilter::PassToSystemLog(TDateTime ANow)
{
    BeginPeriod(ANow);
    // With SystemLogLines 20, the 21st error line of a period is refused and counted for Due.
    if (FCopied < FLimits.SystemLogLines) {
        ++FCopied;
        return true;
    }
    ++FNotCopied;
    return false;
}

std::vector<std::unique_ptr<TLogMessage>> TLogRepeatFilter::Due(TDateTime ANow, bool AEndNow,
                                                                std::uint64_t& ANotCopied)
{
    std::vector<std::unique_ptr<TLogMessage>> due;
    ANotCopied = 0;
    if (!FPeriodStarted)
        return due;
    // Distances are absolute: a clock set back ends the period as well.
    if (!AEndNow &&
        MilliSecondsBetween(ANow, FPeriodStart) <
            std::chrono::duration_cast<std::chrono::milliseconds>(FLimits.Period).count())
        return due;
    if (FFolded > 0) {
        for (auto& [key, kind] : FKinds) {
            if (kind.Seen <= FLimits.LinesPerKind)
                continue;
            // The kind's kept first record becomes the summary line, so its level, code and
            // location are those of the kind; only its message and time are replaced.
            auto line = std::move(kind.First);
            line->SetLogMessage(u"... " +
                                Utf8ToUtf16(std::to_string(kind.Seen - FLimits.LinesPerKind)) +
                                u" similar lines suppressed");
            line->SetDateTime(ANow);
            due.push_back(std::move(line));
        }
    }
    ANotCopied = FNotCopied;
    FKinds.clear();
    FFolded = 0;
    FCopied = 0;
    FNotCopied = 0;
    FPeriodStarted = false;
    return due;
}

#include "platform/LogFiles.h"

#include "platform/TextConv.h"

// The parts of the log files' access that are the same on every system.

std::u16string HistoryFileName(const std::u16string& AStem, std::uint32_t ACounter)
{
    if (ACounter == 0)
        return AStem + u".log";
    return AStem + u"_" + Utf8ToUtf16(std::to_string(ACounter)) + u".log";
}

void AppendToLogFile(const std::u16string& AFileName, std::string_view AHeader,
                     std::string_view ABytes, std::uint32_t AFileMode,
                     std::chrono::milliseconds ALockWait)
{
    TLogAppend how;
    how.FileMode = AFileMode;
    how.LockWait = ALockWait;
    AppendLogLine(Utf16ToUtf8(AFileName), how, AHeader, ABytes);
}

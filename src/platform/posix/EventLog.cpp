#include "platform/EventLog.h"

#include "platform/TextConv.h"
#include "platform/UserAccount.h"

#include <mutex>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// openlog keeps its identifier for the calls that follow: one sender at a time.
std::mutex SystemLogLock;

int Priority(std::uint16_t AEventType)
{
    switch (AEventType) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
        return LOG_NOTICE;
    default:
        return LOG_INFO;
    }
}

// The account the process runs as, from the user database (not from the environment, which the
// user may set to anything); its number when the database has no entry.
std::u16string ProcessUserName()
{
    const TUserAccount account = GetProcessUserAccount();
    return Utf8ToUtf16(account.Name.empty() ? std::to_string(account.Id) : account.Name);
}

void SendToSystemLog(const std::string& AIdent, int APriority, const std::string& AMessage)
{
    std::lock_guard lock(SystemLogLock);
    // The message goes as an argument, never as the format, so a '%' in it is just a character.
    ::openlog(AIdent.c_str(), LOG_PID, LOG_USER);
    ::syslog(APriority, "%s", AMessage.c_str());
    ::closelog();
}

} // namespace

bool WriteEventLog(const std::u16string& AEntry, std::uint16_t AEventType, std::uint16_t AEventId,
                   std::uint16_t AEventCategory)
{
    // syslog needs no registration of its sources; opening the log cannot fail.
    SendToSystemLog("KarvexEventlog", Priority(AEventType),
                    "event " + std::to_string(AEventId) + " category " +
                        std::to_string(AEventCategory) + ": " + Utf16ToUtf8(AEntry));
    return true;
}

std::string FormatSystemLogEntry(const std::u16string& AUserName, const std::u16string& AText)
{
    return "user " + Utf16ToUtf8(AUserName) + ": " + Utf16ToUtf8(AText);
}

void WriteErrorToSystemLog(const std::u16string& AIdent, const std::u16string& AText)
{
    static const std::u16string user = ProcessUserName();
    SendToSystemLog(Utf16ToUtf8(AIdent), LOG_ERR, FormatSystemLogEntry(user, AText));
}

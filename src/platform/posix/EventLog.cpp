#include "platform/EventLog.h"

#include "platform/TextConv.h"

#include <syslog.h>

namespace {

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

} // namespace

bool WriteEventLog(const std::u16string& AEntry, std::uint16_t AEventType, std::uint16_t AEventId,
                   std::uint16_t AEventCategory)
{
    // syslog needs no registration of its sources; opening the log cannot fail. The entry goes as
    // an argument, never as the format, so a '%' in it is just a character.
    ::openlog("KarvexEventlog", LOG_PID, LOG_USER);
    ::syslog(Priority(AEventType), "event %u category %u: %s", static_cast<unsigned>(AEventId),
             static_cast<unsigned>(AEventCategory), Utf16ToUtf8(AEntry).c_str());
    ::closelog();
    return true;
}

#include "platform/EventLog.h"

#include <gtest/gtest.h>

// syslog takes any entry without a registered source; a '%' in the entry must not be read as a
// format (it would read arguments that are not there).
TEST(EventLogTest, ReportsAnyEntry)
{
    for (std::uint16_t type : {EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
                               EVENTLOG_INFORMATION_TYPE, EVENTLOG_AUDIT_FAILURE})
        EXPECT_TRUE(WriteEventLog(u"Karvex test entry %s %n %99999d \u00E4", type, 17, 2));
    EXPECT_TRUE(WriteEventLog(u"", EVENTLOG_SUCCESS, 0, 0));
}

TEST(EventLogTest, ErrorLinesNameTheUser)
{
    EXPECT_EQ(FormatSystemLogEntry(u"alice", u"ERR 00007 queue full"),
              "user alice: ERR 00007 queue full");
    EXPECT_EQ(FormatSystemLogEntry(u"j\u00F6rg", u"EXC a|b|C"), "user j\xC3\xB6rg: EXC a|b|C");
    // Sent without a journal to take it: nothing fails, '%' is no format.
    WriteErrorToSystemLog(u"KarvexMiniClientTest", u"ERR 00002 100% %s %n");
}

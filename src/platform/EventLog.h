#pragma once

#include <cstdint>
#include <string>

// Event types of the application event log.
constexpr std::uint16_t EVENTLOG_SUCCESS = 0x0000;
constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr std::uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr std::uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

// Reports one event to the system log under the source "KarvexEventlog" (syslog on Linux: the
// event type picks the priority, the identifier and category go in front of the entry). False
// when the source cannot be opened; whether the report itself arrived is not known.
bool WriteEventLog(const std::u16string& AEntry, std::uint16_t AEventType, std::uint16_t AEventId,
                   std::uint16_t AEventCategory);

// The message of one error line for the system log: the name of the user the client runs for in
// front, so that the machine's journal tells whose client reported it, for example
// "user alice: ERR 00007 text".
std::string FormatSystemLogEntry(const std::u16string& AUserName, const std::u16string& AText);

// Sends one error line of the client's log to the system log (syslog, which the journal takes in)
// under AIdent, with the process id and the name of the user the process runs as. Priority
// "err", facility "user". Nothing is reported back: the system log may be missing.
void WriteErrorToSystemLog(const std::u16string& AIdent, const std::u16string& AText);

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// Where TSystemLogSender sends, and how often it tries a system log that is not there.
struct TSystemLogTarget
{
    // The system log's local socket.
    std::string SocketPath = "/dev/log";
    // A socket that is missing or refuses the connection is tried again only after this long.
    std::chrono::seconds RetryAfter{60};
    // The clock of those tries; null takes the steady clock.
    std::function<std::chrono::steady_clock::time_point()> Now;
};

// Sends messages to the system log over one socket kept connected (syslog's wire form: priority,
// time stamp, identifier with the process id, message), never blocking the sender: a message that
// the system log cannot take at once is dropped. A missing or refusing socket is tried again at
// most once per RetryAfter; a socket that goes away (the journal restarted) is connected again
// under the same rule. Thread-safe. On Windows there is no such socket: Send returns false.
class TSystemLogSender
{
public:
    explicit TSystemLogSender(TSystemLogTarget ATarget = {});
    ~TSystemLogSender();
    TSystemLogSender(const TSystemLogSender&) = delete;
    TSystemLogSender& operator=(const TSystemLogSender&) = delete;

    // ASeverity 0 (emergency) to 7 (debug), facility "user". True when the message was handed to
    // the system log.
    bool Send(const std::string& AIdent, std::uint8_t ASeverity, const std::string& AMessage);
    // Connections tried so far, successful or not.
    std::uint64_t ConnectAttempts() const;

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

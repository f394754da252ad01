// <windows.h> defines the event types as macros with the names and values of the interface's
// constants: they go before the interface is read.
// clang-format off
#include "platform/win/WinText.h"
#undef EVENTLOG_SUCCESS
#undef EVENTLOG_ERROR_TYPE
#undef EVENTLOG_WARNING_TYPE
#undef EVENTLOG_INFORMATION_TYPE
#undef EVENTLOG_AUDIT_SUCCESS
#undef EVENTLOG_AUDIT_FAILURE
#include "platform/EventLog.h"
// clang-format on

#include "platform/TextConv.h"
#include "platform/UserAccount.h"

namespace {

// One report to the application event log under ASource. The text goes as an insertion string,
// never as a message format, so a '%' in it is just a character.
bool ReportToEventLog(const std::u16string& ASource, WORD AType, WORD ACategory, DWORD AEventId,
                      const std::u16string& AText)
{
    const std::wstring source = ToWide(ASource);
    HANDLE log = ::RegisterEventSourceW(nullptr, source.c_str());
    if (log == nullptr)
        return false;
    const std::wstring text = ToWide(AText);
    LPCWSTR strings[] = {text.c_str()};
    ::ReportEventW(log, AType, ACategory, AEventId, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(log);
    return true;
}

std::u16string ProcessUserName()
{
    const TUserAccount account = GetProcessUserAccount();
    return Utf8ToUtf16(account.Name.empty() ? std::to_string(account.Id) : account.Name);
}

} // namespace

bool WriteEventLog(const std::u16string& AEntry, std::uint16_t AEventType, std::uint16_t AEventId,
                   std::uint16_t AEventCategory)
{
    return ReportToEventLog(u"KarvexEventlog", AEventType, AEventCategory, AEventId, AEntry);
}

std::string FormatSystemLogEntry(const std::u16string& AUserName, const std::u16string& AText)
{
    return "user " + Utf16ToUtf8(AUserName) + ": " + Utf16ToUtf8(AText);
}

void WriteErrorToSystemLog(const std::u16string& AIdent, const std::u16string& AText)
{
    static const std::u16string user = ProcessUserName();
    ReportToEventLog(AIdent, EVENTLOG_ERROR_TYPE, 0, 0,
                     Utf8ToUtf16(FormatSystemLogEntry(user, AText)));
}

// The event log is reached through its own interface above; Windows has no syslog socket.
struct TSystemLogSender::TState
{
};

TSystemLogSender::TSystemLogSender(TSystemLogTarget /*ATarget*/)
    : FState(std::make_unique<TState>())
{
}

TSystemLogSender::~TSystemLogSender() = default;

bool TSystemLogSender::Send(const std::string& /*AIdent*/, std::uint8_t /*ASeverity*/,
                            const std::string& /*AMessage*/)
{
    return false;
}

std::uint64_t TSystemLogSender::ConnectAttempts() const
{
    return 0;
}

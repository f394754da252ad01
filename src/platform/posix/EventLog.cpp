#include "platform/EventLog.h"

#include "platform/TextConv.h"
#include "platform/UserAccount.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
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
    // Made once and never destroyed: a log writer thread may still send while the program's
    // static objects go at its end.
    static const std::u16string& user = *new std::u16string(ProcessUserName());
    // One socket for the run: an error line costs one send, and a machine without a system log
    // costs one connection try a minute, not one per line.
    static TSystemLogSender& sender = *new TSystemLogSender();
    sender.Send(Utf16ToUtf8(AIdent), LOG_ERR, FormatSystemLogEntry(user, AText));
}

struct TSystemLogSender::TState
{
    TSystemLogTarget Target;
    std::mutex Lock;
    int Socket = -1;
    bool Stream = false;
    std::optional<std::chrono::steady_clock::time_point> LastAttempt;
    std::uint64_t Attempts = 0;

    std::chrono::steady_clock::time_point Now() const
    {
        return Target.Now ? Target.Now() : std::chrono::steady_clock::now();
    }

    void Disconnect()
    {
        if (Socket >= 0)
            ::close(Socket);
        Socket = -1;
    }

    // One try, unless the last one lies less than RetryAfter back.
    bool Connect()
    {
        const auto now = Now();
        if (LastAttempt && now - *LastAttempt < Target.RetryAfter)
            return false;
        LastAttempt = now;
        ++Attempts;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (Target.SocketPath.size() >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, Target.SocketPath.c_str(), Target.SocketPath.size() + 1);
        // The journal and most syslog daemons take datagrams; some take a stream.
        for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
            const int socket = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (socket < 0)
                return false;
            if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                0) {
                Socket = socket;
                Stream = type == SOCK_STREAM;
                return true;
            }
            const int error = errno;
            ::close(socket);
            if (error != EPROTOTYPE)
                return false;
        }
        return false;
    }
};

TSystemLogSender::TSystemLogSender(TSystemLogTarget ATarget) : FState(std::make_unique<TState>())
{
    FState->Target = std::move(ATarget);
}

TSystemLogSender::~TSystemLogSender()
{
    FState->Disconnect();
}

bool TSystemLogSender::Send(const std::string& AIdent, std::uint8_t ASeverity,
                            const std::string& AMessage)
{
    // syslog's form: "<priority>Mmm dd hh:mm:ss ident[pid]: message".
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    std::string packet = "<" + std::to_string(LOG_USER | (ASeverity & 7)) + ">" + stamp + " " +
                         AIdent + "[" + std::to_string(::getpid()) + "]: " + AMessage;

    TState& state = *FState;
    std::lock_guard lock(state.Lock);
    for (int round = 0; round < 2; ++round) {
        if (state.Socket < 0 && !state.Connect())
            return false;
        if (state.Stream)
            packet += '\0';
        const ssize_t sent =
            ::send(state.Socket, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (state.Stream)
            packet.pop_back();
        if (sent == static_cast<ssize_t>(packet.size() + (state.Stream ? 1 : 0)))
            return true;
        // Part of a stream message would garble the next one: start a fresh connection then.
        if (sent >= 0) {
            if (state.Stream)
                state.Disconnect();
            return false;
        }
        // Full for now: this message is dropped, the socket stays.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EMSGSIZE)
            return false;
        // The system log went away (restarted, or removed): connect again once.
        state.Disconnect();
    }
    return false;
}

std::uint64_t TSystemLogSender::ConnectAttempts() const
{
    std::lock_guard lock(FState->Lock);
    return FState->Attempts;
}

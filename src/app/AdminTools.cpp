/*
 * Implements the two administrator commands and the client's state file. RunCheck goes through the
 * steps in order and stops at the first one that fails, returning that step's exit code. It reads
 * the machine file, then resolves the server's name on a detached thread bounded by the time-out.
 * It then tries each address until one connects, and on that connection runs the greeting, session
 * key, proof and login exchange. RunStatus asks the single-instance lock without taking it, then
 * reads the state file that TClientStateFile writes. Write and ReadClientState share the
 * "name=value" format and the words from StateName, so they must change together.
 */
#include "app/AdminTools.h"

#include "link/KarvexClientTypes.h"
#include "link/KarvexIPCrypt.h"
#include "link/KarvexSystemNames.h"
#include "link/KarvexWireCodec.h"
#include "platform/FileUtils.h"
#include "platform/NetworkProbe.h"
#include "platform/Process.h"
#include "platform/SingleInstance.h"
#include "platform/TcpClient.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"
#include "settings/Provisioning.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The largest state file read back: a few short lines.
constexpr std::size_t MaxStateFileSize = 4096;

// Prints the duration in seconds with the stream's default precision: 10000 ms gives "10 s" and
// 2500 ms gives "2.5 s".
std::string Seconds(std::chrono::milliseconds ATime)
{
    std::ostringstream text;
    text << static_cast<double>(ATime.count()) / 1000.0 << " s";
    return text.str();
}

// A name or address as the user wrote it, quoted only when it holds anything unusual.
std::string Shown(const std::u16string& AText)
{
    // Text that IsValidServerAddress accepts is printed as it is; anything else is printed in the
    // form QuotedForMessage gives it.
    if (IsValidServerAddress(AText))
        return Utf16ToUtf8(AText);
    return QuotedForMessage(AText);
}

// The system's resolver has no time-out of its own: it runs on a thread of its own, and a late
// answer is dropped with the thread's last reference.
struct TLookup
{
    // Guards Finished, Addresses and Error, which the resolver thread writes once and RunCheck
    // reads after the wait.
    std::mutex Lock;
    std::condition_variable Done;
    // Set by the resolver thread only, under Lock, after the results are stored; the wait's
    // predicate tests it, so a spurious wake-up does not end the wait early.
    bool Finished = false;
    std::vector<std::string> Addresses;
    std::string Error;
};

// Starts the lookup and waits at most ATimeout for it. The thread holds its own shared_ptr and its
// own copy of the host, so it may outlive this call; after a time-out it later fills a record that
// nobody reads. The lock is released on return, so the caller must lock again before reading the
// fields.
std::shared_ptr<TLookup> LookUp(const std::u16string& AHost, std::uint16_t APort,
                                std::chrono::milliseconds ATimeout)
{
    auto lookup = std::make_shared<TLookup>();
    std::thread([lookup, AHost, APort] {
        std::vector<std::string> addresses;
        std::string error;
        try {
            // Failures become the Error text instead of leaving the detached thread, where an
            // uncaught exception would end the whole program.
            addresses = LookUpHostAddresses(AHost, APort);
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::lock_guard hold(lookup->Lock);
        lookup->Addresses = std::move(addresses);
        lookup->Error = std::move(error);
        lookup->Finished = true;
        lookup->Done.notify_all();
    }).detach();
    std::unique_lock hold(lookup->Lock);
    lookup->Done.wait_for(hold, ATimeout, [&] { return lookup->Finished; });
    return lookup;
}

// What happened to one connection attempt.
enum TConnectOutcome : std::uint8_t
{
    coConnected,
    coRefused,
    coTimedOut,
    coUnreachable,
    coFailed
};

// Tries one address with the options' port and time-out and fills AWhat with the text printed for
// it. Socket errors are sorted by their system code; only refused and unreachable get outcomes of
// their own, and every other exception becomes coFailed.
TConnectOutcome Connect(TTcpClient& AClient, const std::string& AAddress,
                        const TCheckOptions& AOptions, std::string& AWhat)
{
    AClient.SetHost(Utf8ToUtf16(AAddress));
    AClient.SetPort(AOptions.Port);
    AClient.SetConnectTimeout(AOptions.Timeout);
    // Timed around Connect alone, so the reported milliseconds cover only the connection itself.
    const auto started = std::chrono::steady_clock::now();
    try {
        AClient.Connect();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        AWhat = "connected in " + std::to_string(took.count()) + " ms";
        return coConnected;
    } catch (const ETcpConnectTimeout&) {
        AWhat = "no connection within " + Seconds(AOptions.Timeout);
        return coTimedOut;
    } catch (const ETcpSocketError& e) {
        AWhat = e.what();
        switch (ClassifyConnectError(e.ErrorCode())) {
        case TConnectFailure::Refused:
            AWhat = "refused (" + AWhat + "): nothing listens on the port";
            return coRefused;
        // An unreachable address keeps the socket error's own text as AWhat.
        case TConnectFailure::Unreachable:
            return coUnreachable;
        case TConnectFailure::Other:
            break;
        }
        return coFailed;
    } catch (const std::exception& e) {
        AWhat = e.what();
        return coFailed;
    }
}

// Sends one command: its header packed into one AES block and encrypted under the session key,
// then a copy of the payload prepared by CryptAndAlignBuffer. The payload is written only when
// non-empty, so a command without data sends the header block alone.
void WritePacket(TTcpClient& AClient, TKarvexIPCrypt& ACrypt, const TKarvexClientCommand& ACommand,
                 const TAESDataBlock& ASessionKey)
{
    TAESDataBlock header = HeaderToBlock(ACommand.CommandHeader());
    ACrypt.EncryptAndWriteDataBlock(AClient, header, ASessionKey);
    std::vector<std::uint8_t> payload = ACommand.Data();
    ACrypt.CryptAndAlignBuffer(cmEncrypt, payload, ASessionKey);
    if (!payload.empty())
        WriteFlushed(AClient, payload);
}

// Shared tail of the three messages in HandshakeAndLogin that point at a differing key or
// greeting.
const char ClosedAdvice[] = "check that the pre-shared key and the greeting in the machine file "
                            "are the server's";

// The key handshake and the login on a connected client, as the receive thread runs them; then
// the two requests the client makes at every login, whose answers show that the server took it.
int HandshakeAndLogin(TTcpClient& AClient, const TKarvexClientSettings& ASettings,
                      const TCheckOptions& AOptions, std::ostream& AOut)
{
    const TAESDataBlock& preSharedKey = ASettings.PreSharedKey().Bytes;
    const std::array<std::uint8_t, 8>& greeting = ASettings.Greeting().Bytes;
    const std::u16string userName = GetCurrentUserName();
    const std::u16string computerName = GetLocalComputerName();
    TKarvexIPCrypt crypt;
    TAESSecretKey sessionKey;
    // Every read below waits at most the time-out; a silent server then raises ETcpReadTimeout,
    // which the handlers turn into cecNoAnswer.
    AClient.SetReadTimeout(AOptions.Timeout);

    try {
        // The greeting goes out unencrypted, and the answer is one block holding the session key,
        // decrypted with the pre-shared key. A read time-out here means no answer at all; any
        // other ETcpError means the peer closed or failed after the greeting.
        WriteFlushed(AClient, greeting);
        crypt.ReadAndDecryptDataBlock(AClient, sessionKey.Mutable(), preSharedKey);
    } catch (const ETcpReadTimeout&) {
        AOut << "handshake: no answer to the greeting within " << Seconds(AOptions.Timeout)
             << ": is this the print server's port, and does the server run?\n";
        return cecNoAnswer;
    } catch (const ETcpError& e) {
        AOut << "handshake: the server closed the connection after the greeting (" << e.what()
             << "): the greeting differs from the server's, or the server turns this computer "
                "away; "
             << ClosedAdvice << "\n";
        return cecClosedByServer;
    }
    AOut << "handshake: greeting answered with a session key\n";

    try {
        // The proof is the greeting copied into the front of a zeroed AES block, sent under the
        // new session key before the login packet.
        TAESDataBlock proof{};
        std::copy(greeting.begin(), greeting.end(), proof.begin());
        crypt.EncryptAndWriteDataBlock(AClient, proof, sessionKey.Value());
        WritePacket(AClient, crypt, EncodeLogin(computerName, userName), sessionKey.Value());
        AOut << "login: sent as user " << Shown(userName) << " on computer " << Shown(computerName)
             << "\n";
        WritePacket(AClient, crypt, EncodeGetCustomization(), sessionKey.Value());
        WritePacket(AClient, crypt, EncodeGetCustomerInfo(), sessionKey.Value());

        // With the defaults, min(2000 ms, 10000 ms) gives a wait of 2 s; a LoginSettle above
        // Timeout is cut down to Timeout.
        const std::chrono::milliseconds settle = std::min(AOptions.LoginSettle, AOptions.Timeout);
        if (!AClient.WaitForInput(settle)) {
            AOut << "login: accepted: the server kept the connection open for " << Seconds(settle)
                 << " after the login (it has not answered the requests for the customization "
                    "and the customer info yet)\n";
            return cecLoginAccepted;
        }
        // Only the first block of the answer is read. A wrong pre-shared key yields a wrong
        // session key, so the header then decrypts to a magic that does not match.
        TAESDataBlock block{};
        crypt.ReadAndDecryptDataBlock(AClient, block, sessionKey.Value());
        const TKarvexClientPacketHeader header = BlockToHeader(block);
        if (header.Magic != ClientPacketMagic) {
            AOut << "login: the server's answer does not decrypt: the pre-shared key differs from "
                    "the server's; "
                 << ClosedAdvice << "\n";
            return cecClosedByServer;
        }
        AOut << "login: accepted: the server answered with command " << header.Command << "\n";
        return cecLoginAccepted;
    } catch (const ETcpReadTimeout&) {
        AOut << "login: the server's answer stopped halfway for " << Seconds(AOptions.Timeout)
             << "\n";
        return cecNoAnswer;
    } catch (const ETcpError& e) {
        AOut << "login: the server closed the connection after the login (" << e.what()
             << "): the pre-shared key differs from the server's, or the server refused the "
                "login; "
             << ClosedAdvice << "\n";
        return cecClosedByServer;
    }
}

// Splits whole seconds into days since the epoch and the time of day. For example, 90061 s is day
// 1 plus 3661 s, printed as "1970-01-02 01:01:01 UTC". Flooring, not truncation, keeps times
// before 1970 on the right day.
std::string TimeText(std::chrono::system_clock::time_point ATime)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(ATime);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(days);
    const std::chrono::hh_mm_ss time(seconds - days);
    char text[40];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02u %02ld:%02ld:%02ld UTC",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                  static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text;
}

// Gives the exact words that Write stores and ReadClientState matches. clsNotConnected and any
// value outside the enum both give "not connected".
const char* StateName(TClientLinkState AState)
{
    switch (AState) {
    case clsConnected:
        return "connected";
    case clsConnecting:
        return "connecting";
    case clsNotConnected:
        break;
    }
    return "not connected";
}

} // namespace

int RunCheck(const TCheckOptions& AOptions, std::ostream& AOut)
{
    const std::u16string machineFile = TKarvexClientSettings::GetMachineIniFileName();
    AOut << "machine file: " << Utf16ToUtf8(machineFile) << "\n";
    std::unique_ptr<TKarvexClientSettings> settings;
    try {
        // Only the machine file is read; any exception while reading it ends the check with
        // cecMachineFile.
        settings = std::make_unique<TKarvexClientSettings>(slMachineFileOnly);
    } catch (const std::exception& e) {
        AOut << "machine file: " << e.what() << "\n";
        return cecMachineFile;
    }
    const std::u16string server = settings->ServerAddress();
    AOut << "server address: " << Shown(server) << ", port " << AOptions.Port << "\n";
    // Any state other than ivsValid ends the check before any name lookup or connection.
    switch (settings->PreSharedKey().State) {
    case ivsValid:
        AOut << "pre-shared key: set (not shown)\n";
        break;
    case ivsMissing:
        AOut << "pre-shared key: missing: the client does not connect without one (set it with "
                "--provision)\n";
        return cecMachineFile;
    case ivsMalformed:
        AOut << "pre-shared key: not 32 hexadecimal digits: the client does not connect\n";
        return cecMachineFile;
    }
    // A missing and a malformed greeting share one message and exit code; for a valid one, the
    // comparison only tells whether the default was replaced.
    switch (settings->Greeting().State) {
    case ivsValid:
        AOut << "greeting: "
             << (settings->Greeting().Bytes == KarvexDefaultGreeting ? "the protocol's default"
                                                                     : "the installation's own")
             << " (not shown)\n";
        break;
    case ivsMissing:
    case ivsMalformed:
        AOut << "greeting: not 16 hexadecimal digits: the client does not connect\n";
        return cecMachineFile;
    }

    // A lookup still running after the time-out is left behind here, and its thread finishes on
    // its own.
    const auto lookup = LookUp(server, AOptions.Port, AOptions.Timeout);
    std::vector<std::string> addresses;
    {
        std::lock_guard hold(lookup->Lock);
        if (!lookup->Finished) {
            AOut << "resolved: " << Shown(server) << ": no answer from the name service within "
                 << Seconds(AOptions.Timeout) << "\n";
            return cecNotResolved;
        }
        // An error text or an empty address list both count as not found; the error text, when
        // there is one, goes in the parentheses.
        if (!lookup->Error.empty() || lookup->Addresses.empty()) {
            AOut << "resolved: " << Shown(server) << ": not found ("
                 << (lookup->Error.empty() ? "no address" : lookup->Error)
                 << "): check the server address\n";
            return cecNotResolved;
        }
        // Copied out so the lock is not held during the connection attempts.
        addresses = lookup->Addresses;
    }
    AOut << "resolved: " << Shown(server) << " ->";
    for (std::size_t i = 0; i < addresses.size(); ++i)
        AOut << (i == 0 ? " " : ", ") << addresses[i];
    AOut << "\n";

    // Addresses are tried in order, each with a fresh client. The first one that connects goes on
    // to the handshake, and its result is returned without trying the rest.
    bool refused = false, unreachable = false;
    for (const std::string& address : addresses) {
        TTcpClient client;
        std::string what;
        const TConnectOutcome outcome = Connect(client, address, AOptions, what);
        AOut << "connect: " << address << " port " << AOptions.Port << ": " << what << "\n";
        if (outcome == coConnected) {
            const int result = HandshakeAndLogin(client, *settings, AOptions, AOut);
            client.Disconnect();
            AOut << (result == cecLoginAccepted ? "result: the client can log in\n"
                                                : "result: the client cannot log in\n");
            return result;
        }
        // Time-outs and other failures count with unreachable, so cecRefused needs every address
        // refused. For example, refused then timed out sets both flags and gives cecNoConnection.
        refused = refused || outcome == coRefused;
        unreachable = unreachable || outcome != coRefused;
    }
    AOut << "result: no connection to the server: "
         << (refused && !unreachable
                 ? "check that the BusinessServer runs at this address\n"
                 : "check the server address, the network and firewalls on the way\n");
    return refused && !unreachable ? cecRefused : cecNoConnection;
}

int RunStatus(std::ostream& AOut)
{
    // Query fills holder only where the system names the lock's holder; 0 means it did not.
    std::uint32_t holder = 0;
    const TSingleInstanceLock::TQuery query =
        TSingleInstanceLock::Query(ClientInstanceName, &holder);
    switch (query) {
    case TSingleInstanceLock::TQuery::NotRunning:
        AOut << "client: not running\n";
        return secNotRunning;
    case TSingleInstanceLock::TQuery::Unknown:
        AOut << "client: unknown: the single-instance lock "
             << TSingleInstanceLock(ClientInstanceName).FileName()
             << " cannot be asked (it is not this user's file, or the system would not tell)\n";
        return secUnknown;
    case TSingleInstanceLock::TQuery::Running:
        break;
    }
    // Read only once the lock says the client runs, so a state file without a running client is
    // never reported.
    const std::optional<TClientStateRecord> state =
        ReadClientState(TSingleInstanceLock::StateFileName(ClientInstanceName));
    // The lock names its holder where the system tells it; the state file names the process
    // that wrote it.
    const std::uint32_t process = holder != 0 ? holder : (state ? state->ProcessID : 0);
    AOut << "client: running";
    if (process != 0)
        AOut << " (process " << process << ")";
    AOut << "\n";
    // A file left by an earlier client of the session is not this one's.
    if (!state || (holder != 0 && state->ProcessID != holder)) {
        AOut << "connection: unknown: the client keeps no state file (an earlier version, or its "
                "runtime folder cannot be written)\n";
        return secNotConnected;
    }
    AOut << "connection: " << StateName(state->State);
    // Connected reads "to <server>"; the other states read ", server <server>".
    if (!state->Server.empty())
        AOut << (state->State == clsConnected ? " to " : ", server ") << Shown(state->Server);
    if (state->Since)
        AOut << " since " << TimeText(*state->Since);
    AOut << "\n";
    return state->State == clsConnected ? secConnected : secNotConnected;
}

TClientStateFile::TClientStateFile(std::string AFileName) : FFileName(std::move(AFileName)) {}

// Ties the file's life to this object; a file this object never wrote is left alone.
TClientStateFile::~TClientStateFile()
{
    Remove();
}

// The error_code overload keeps removal from throwing, as the destructor calls it. FWritten is
// cleared first, so a second call does nothing.
void TClientStateFile::Remove()
{
    if (!FWritten)
        return;
    FWritten = false;
    std::error_code error;
    std::filesystem::remove(std::filesystem::path(FFileName), error);
}

// Builds the whole text in memory and replaces the file in one atomic step, so a reader sees
// either the old content or the new one, never half.
bool TClientStateFile::Write(TClientLinkState AState, const std::u16string& AServer,
                             std::chrono::system_clock::time_point ASince)
{
    // A value that would break a line is not written whole.
    std::u16string server = AServer.substr(0, 1024);
    // Control characters, newlines included, become '?'. A server of "a\nstate=connected" is
    // written as "a?state=connected" and cannot add a line of its own; at most 1024 code units are
    // kept.
    std::replace_if(
        server.begin(), server.end(), [](char16_t AUnit) { return AUnit < 0x20 || AUnit == 0x7F; },
        u'?');
    // Whole seconds since the epoch, so ReadClientState gets the time back at second precision.
    const auto since =
        std::chrono::duration_cast<std::chrono::seconds>(ASince.time_since_epoch()).count();
    const std::string text = "pid=" + std::to_string(GetCurrentProcessID()) +
                             "\nstate=" + StateName(AState) + "\nserver=" + Utf16ToUtf8(server) +
                             "\nsince=" + std::to_string(since) + "\n";
    try {
        WriteFileAtomically(Utf8ToUtf16(FFileName), text, faOwnerOnly);
    } catch (const std::exception&) {
        // A failed write leaves FWritten as it was, so a file written earlier is still removed
        // later.
        return false;
    }
    FWritten = true;
    return true;
}

// Parses line by line and skips lines without "=". The name ends at the first "=", so values may
// hold "=". A name seen twice keeps its last value, and unknown names are ignored.
std::optional<TClientStateRecord> ReadClientState(const std::string& AFileName)
{
    TSmallFile file;
    try {
        // Any failure of ReadSmallFile makes the record absent.
        file = ReadSmallFile(Utf8ToUtf16(AFileName), MaxStateFileSize);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Another user may place a file of that name in a shared temp folder: not the client's.
    if (!file.OwnedByCurrentUser)
        return std::nullopt;
    TClientStateRecord record;
    bool hasState = false;
    std::istringstream lines(file.Bytes);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (name == "pid") {
            // strtoul gives 0 for text that is not a number, the same value as an unknown process.
            record.ProcessID = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (name == "state") {
            // Only the three words StateName gives are accepted; any other value leaves hasState
            // as it was.
            for (const TClientLinkState state : {clsNotConnected, clsConnecting, clsConnected}) {
                if (value == StateName(state)) {
                    record.State = state;
                    hasState = true;
                }
            }
        } else if (name == "server") {
            record.Server = Utf8ToUtf16(value);
        } else if (name == "since") {
            // The time counts only when the whole value is a number: "17x" or an empty value
            // leaves Since empty.
            char* end = nullptr;
            const long long seconds = std::strtoll(value.c_str(), &end, 10);
            if (!value.empty() && end == value.c_str() + value.size())
                record.Since = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
        }
    }
    // Without a recognized state line, no record is returned.
    if (!hasState)
        return std::nullopt;
    return record;
}

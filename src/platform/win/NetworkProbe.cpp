/*
 * Resolves a host to the numeric address texts a TCP connection to it would try, and sorts a
 * Winsock connect error into refused, unreachable or other. The look-up starts Winsock only for
 * its own duration and ends it on every way out, a throw included.
 */
#include "platform/NetworkProbe.h"

#include "platform/TextConv.h"
#include "platform/win/WinText.h"

#include <memory>
#include <winsock2.h>
#include <ws2tcpip.h>

std::vector<std::string> LookUpHostAddresses(const std::u16string& AHost, std::uint16_t APort)
{
    WSADATA data{};
    if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0)
        throw ENameLookupError(SystemErrorText(static_cast<DWORD>(started)));
    // A startup that failed has already thrown, so each successful WSAStartup gets exactly one
    // WSACleanup.
    const std::unique_ptr<WSADATA, void (*)(WSADATA*)> cleanup(&data,
                                                               [](WSADATA*) { ::WSACleanup(); });
    // The hints of the TCP client's own look-up.
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port goes in as its decimal text, 443 as "443", so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    const std::wstring host = ToWide(AHost);
    const std::wstring port = std::to_wstring(APort);
    ADDRINFOW* list = nullptr;
    if (const int result = ::GetAddrInfoW(host.c_str(), port.c_str(), &hints, &list); result != 0)
        throw ENameLookupError(SystemErrorText(static_cast<DWORD>(result)));
    const std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> owned(list, &::FreeAddrInfoW);
    std::vector<std::string> addresses;
    for (const ADDRINFOW* address = list; address != nullptr; address = address->ai_next) {
        wchar_t text[NI_MAXHOST] = {};
        // An address that cannot be turned into text is skipped, so the result may be empty.
        if (::GetNameInfoW(address->ai_addr, static_cast<socklen_t>(address->ai_addrlen), text,
                           NI_MAXHOST, nullptr, 0, NI_NUMERICHOST) == 0)
            addresses.push_back(Utf16ToUtf8(FromWide(text)));
    }
    return addresses;
}

TConnectFailure ClassifyConnectError(int AErrorCode)
{
    switch (AErrorCode) {
    case WSAECONNREFUSED:
        return TConnectFailure::Refused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
    // A time-out counts as unreachable; any code not listed, 0 too, is Other.
    case WSAETIMEDOUT:
        return TConnectFailure::Unreachable;
    default:
        return TConnectFailure::Other;
    }
}

/*
 * Resolves a host and port into numeric address strings, using the same hints as the TCP client's
 * own look-up, and sorts a connect() errno into three kinds of failure. A failed look-up throws
 * ENameLookupError.
 */
#include "platform/NetworkProbe.h"

#include "platform/TextConv.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>

std::vector<std::string> LookUpHostAddresses(const std::u16string& AHost, std::uint16_t APort)
{
    // The hints of the TCP client's own look-up.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port is passed as decimal text, so this flag keeps the service database out of the
    // look-up.
    hints.ai_flags = AI_NUMERICSERV;
    const std::string host = Utf16ToUtf8(AHost);
    const std::string port = std::to_string(APort);
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (result != 0) {
        // errno is taken at once, since EAI_SYSTEM leaves the reason only there and a later call
        // could change it.
        const int error = errno;
        throw ENameLookupError(result == EAI_SYSTEM ? std::strerror(error)
                                                    : ::gai_strerror(result));
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* address = list; address != nullptr; address = address->ai_next) {
        char text[NI_MAXHOST] = {};
        // An address that getnameinfo cannot render is skipped, so the list may be shorter than
        // the resolver's list, or even empty.
        if (::getnameinfo(address->ai_addr, address->ai_addrlen, text, sizeof(text), nullptr, 0,
                          NI_NUMERICHOST) == 0)
            addresses.emplace_back(text);
    }
    return addresses;
}

TConnectFailure ClassifyConnectError(int AErrorCode)
{
    switch (AErrorCode) {
    case ECONNREFUSED:
        return TConnectFailure::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    // A time-out is counted as unreachable, not as refused.
    case ETIMEDOUT:
        return TConnectFailure::Unreachable;
    default:
        return TConnectFailure::Other;
    }
}

#pragma once

// A look at the network as the TCP client meets it, for the administrator's check: what a name
// resolves to, and what a failed connect means.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The system could not resolve the name; the message says why.
class ENameLookupError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The addresses a host name or address literal resolves to for a TCP connection to APort, as
// numeric text ("192.0.2.10", "2001:db8::10", "fe80::1%eth0"), in the order the system gives
// them, which is the order in which the TCP client tries them. Blocks for as long as the
// system's resolver takes: run it on a thread of its own to bound the wait.
std::vector<std::string> LookUpHostAddresses(const std::u16string& AHost, std::uint16_t APort);

// What the system's code of a failed connect (ETcpSocketError::ErrorCode) means.
enum class TConnectFailure
{
    Refused,     // the address answered that nothing listens on the port
    Unreachable, // no route to the address or network, or the system gave up waiting
    Other
};
TConnectFailure ClassifyConnectError(int AErrorCode);

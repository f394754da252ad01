// What the TCP client does on Windows alone: Winsock is its own business.

#include "TestSocket.h"
#include "platform/TcpClient.h"

#include <chrono>
#include <gtest/gtest.h>
#include <winsock2.h>

namespace {

// Whether this process has started Winsock: before that, every socket call fails.
bool WinsockStarted()
{
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET)
        return ::WSAGetLastError() != WSANOTINITIALISED;
    ::closesocket(probe);
    return true;
}

} // namespace

// CTest runs every test in a process of its own, so nothing has started Winsock before this
// test; run with the others in one process, it may find it started and skips.
TEST(WinTcpClientTest, AClientStartsWinsockItself)
{
    if (WinsockStarted())
        GTEST_SKIP() << "Winsock was started by an earlier test of this process";
    TTcpClient client;
    EXPECT_TRUE(WinsockStarted());

    TTestSocket peer = TTestSocket::Listen();
    ASSERT_TRUE(peer.Valid());
    client.SetHost(u"127.0.0.1");
    client.SetPort(peer.Port());
    client.SetConnectTimeout(std::chrono::milliseconds(5000));
    client.Connect();
    EXPECT_TRUE(client.Connected());
}

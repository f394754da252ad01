#include "platform/TcpClient.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A listening socket on a free loopback port and the one connection it accepts.
class TListener
{
public:
    explicit TListener(int AFamily = AF_INET, int ABacklog = 4)
    {
        FListen = socket(AFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FListen < 0)
            return;
        const int one = 1;
        setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_storage address{};
        socklen_t length;
        if (AFamily == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        if (bind(FListen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(FListen, ABacklog) != 0) {
            close(FListen);
            FListen = -1;
            return;
        }
        getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(AFamily == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~TListener()
    {
        CloseConnection();
        if (FListen >= 0)
            close(FListen);
    }
    bool Ok() const { return FListen >= 0; }
    std::uint16_t Port() const { return FPort; }

    void Accept()
    {
        pollfd waiter{FListen, POLLIN, 0};
        ASSERT_EQ(poll(&waiter, 1, 5000), 1);
        FConnection = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(FConnection, 0);
    }
    void Send(const std::string& ABytes)
    {
        ASSERT_EQ(send(FConnection, ABytes.data(), ABytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(ABytes.size()));
    }
    // What arrives within AWait (empty when nothing does).
    std::string Receive(std::chrono::milliseconds AWait = 2000ms)
    {
        pollfd waiter{FConnection, POLLIN, 0};
        if (poll(&waiter, 1, static_cast<int>(AWait.count())) != 1)
            return {};
        char buffer[4096];
        const ssize_t n = recv(FConnection, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    std::string ReceiveExactly(std::size_t ACount)
    {
        std::string result;
        while (result.size() < ACount) {
            const std::string part = Receive();
            if (part.empty())
                break;
            result += part;
        }
        return result;
    }
    void CloseConnection()
    {
        if (FConnection >= 0)
            close(FConnection);
        FConnection = -1;
    }

private:
    int FListen = -1;
    int FConnection = -1;
    std::uint16_t FPort = 0;
};

std::string Text(const std::vector<std::uint8_t>& ABytes)
{
    return {ABytes.begin(), ABytes.end()};
}

std::span<const std::uint8_t> Bytes(const std::string& AText)
{
    return {reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size()};
}

class TcpClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FPeer.Ok());
        FClient.SetHost(u"127.0.0.1");
        FClient.SetPort(FPeer.Port());
        FClient.SetConnectTimeout(std::chrono::milliseconds(2000));
        FClient.SetReadTimeout(std::chrono::milliseconds(2000));
        FClient.Connect();
        FPeer.Accept();
    }

    TListener FPeer;
    TTcpClient FClient;
};

} // namespace

TEST(TcpClientConnectTest, ConnectsByIPv4AndIPv6AddressAndByName)
{
    struct Case
    {
        int family;
        std::u16string host;
    };
    const Case cases[] = {{AF_INET, u"127.0.0.1"}, {AF_INET, u"localhost"}, {AF_INET6, u"::1"}};
    for (const auto& c : cases) {
        TListener peer(c.family);
        if (!peer.Ok() && c.family == AF_INET6)
            continue; // no IPv6 loopback on this machine
        ASSERT_TRUE(peer.Ok());
        TTcpClient client;
        client.SetHost(c.host);
        client.SetPort(peer.Port());
        client.SetConnectTimeout(std::chrono::milliseconds(2000));
        client.Connect();
        EXPECT_TRUE(client.Connected());
        peer.Accept();
        client.Write(Bytes("ping"));
        EXPECT_EQ(peer.ReceiveExactly(4), "ping");
        EXPECT_THROW(client.Connect(), ETcpError) << "a second connect while connected";
        client.Disconnect();
        EXPECT_FALSE(client.Connected());
    }
}

TEST(TcpClientConnectTest, RefusedAndUnknownHostsAreSocketErrors)
{
    std::uint16_t freePort;
    {
        TListener closed;
        freePort = closed.Port();
    }
    TTcpClient client;
    client.SetHost(u"127.0.0.1");
    client.SetPort(freePort);
    client.SetConnectTimeout(std::chrono::milliseconds(2000));
    try {
        client.Connect();
        FAIL() << "connected to a closed port";
    } catch (const ETcpSocketError& error) {
        EXPECT_EQ(error.ErrorCode(), ECONNREFUSED);
    }
    EXPECT_FALSE(client.Connected());

    client.SetHost(u"no-such-host.invalid");
    EXPECT_THROW(client.Connect(), ETcpError);
    EXPECT_FALSE(client.Connected());
}

TEST(TcpClientConnectTest, ConnectGivesUpAfterTheConnectTimeout)
{
    // A listener that accepts nothing with a full backlog drops further handshakes, so the
    // connect hangs until our time-out.
    TListener peer(AF_INET, 0);
    ASSERT_TRUE(peer.Ok());
    std::vector<std::unique_ptr<TTcpClient>> clients;
    bool timedOut = false;
    for (int attempt = 0; attempt < 8 && !timedOut; ++attempt) {
        clients.push_back(std::make_unique<TTcpClient>());
        TTcpClient& client = *clients.back();
        client.SetHost(u"127.0.0.1");
        client.SetPort(peer.Port());
        client.SetConnectTimeout(std::chrono::milliseconds(200));
        try {
            client.Connect();
        } catch (const ETcpConnectTimeout&) {
            timedOut = true;
            EXPECT_FALSE(client.Connected());
        }
    }
    if (!timedOut)
        GTEST_SKIP() << "this network stack never lets a loopback connect hang";
}

TEST(TcpClientConnectTest, IOWithoutConnectionRaisesNotConnected)
{
    TTcpClient client;
    std::uint8_t byte;
    EXPECT_THROW(client.ReadExact({&byte, 1}), ETcpNotConnected);
    EXPECT_THROW(client.Write(Bytes("x")), ETcpNotConnected);
    EXPECT_THROW(client.CheckForDisconnect(), ETcpNotConnected);
    client.Disconnect(); // harmless
}

TEST_F(TcpClientTest, ReadTimeOutKeepsPartialBytesForTheNextRead)
{
    FClient.SetReadTimeout(std::chrono::milliseconds(100));
    FPeer.Send("0123456789");
    std::uint8_t block[16];
    EXPECT_THROW(FClient.ReadExact(block), ETcpReadTimeout);
    EXPECT_EQ(FClient.InputBufferSize(), 10u);
    EXPECT_TRUE(FClient.Connected());
    FPeer.Send("abcdefXYZ");
    FClient.ReadExact(block);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 16), "0123456789abcdef");
    EXPECT_EQ(Text(FClient.ReadBytes(3)), "XYZ");
}

TEST_F(TcpClientTest, ReadTimeOutBoundsEachWaitNotTheWholeRead)
{
    FClient.SetReadTimeout(std::chrono::milliseconds(300));
    std::thread trickle([this] {
        for (char c : std::string("abcde")) {
            std::this_thread::sleep_for(100ms);
            FPeer.Send(std::string(1, c));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Text(FClient.ReadBytes(5)), "abcde");
    trickle.join();
    EXPECT_GT(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(TcpClientTest, CheckForDisconnectSeesAPeerCloseBehindUnreadBytes)
{
    FClient.CheckForDisconnect(); // live and quiet: nothing happens
    FPeer.Send("tail");
    FPeer.CloseConnection();
    std::this_thread::sleep_for(50ms);
    EXPECT_THROW(FClient.CheckForDisconnect(), ETcpClosedByPeer);
    EXPECT_FALSE(FClient.Connected());
}

TEST_F(TcpClientTest, PeerCloseDuringAReadRaisesClosedByPeerAndDisconnects)
{
    FPeer.Send("ab");
    FPeer.CloseConnection();
    std::uint8_t block[4];
    EXPECT_THROW(FClient.ReadExact(block), ETcpClosedByPeer);
    EXPECT_FALSE(FClient.Connected());
}

TEST_F(TcpClientTest, DisconnectFromAnotherThreadWakesABlockedRead)
{
    FClient.SetReadTimeout(
        std::chrono::milliseconds(0)); // no limit: only the disconnect can end this read
    std::atomic<bool> failed{false};
    std::thread reader([this, &failed] {
        std::uint8_t block[16];
        try {
            FClient.ReadExact(block);
        } catch (const ETcpNotConnected&) {
            failed = true;
        }
    });
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    FClient.Disconnect();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(FClient.Connected());
    EXPECT_EQ(FPeer.Receive(), "") << "no farewell bytes";
}

TEST_F(TcpClientTest, WaitForInputEndsQuietlyOrOnInputCloseAndInterrupt)
{
    // A quiet connection: the wait runs out without raising, the connection stays.
    EXPECT_FALSE(FClient.WaitForInput(std::chrono::milliseconds(50)));
    EXPECT_TRUE(FClient.Connected());

    // An interrupt given before the wait ends the next one, even one without a limit.
    FClient.InterruptWait();
    EXPECT_FALSE(FClient.WaitForInput(TTcpClient::NoTimeLimit));
    EXPECT_FALSE(FClient.WaitForInput(std::chrono::milliseconds(20)))
        << "an interrupt ends one wait only";

    // An interrupt from another thread ends a wait under way.
    std::thread interrupter([this] {
        std::this_thread::sleep_for(50ms);
        FClient.InterruptWait();
    });
    EXPECT_FALSE(FClient.WaitForInput(TTcpClient::NoTimeLimit));
    interrupter.join();

    // Bytes: the wait ends, and buffered bytes end it at once.
    FPeer.Send("0123");
    EXPECT_TRUE(FClient.WaitForInput(TTcpClient::NoTimeLimit));
    std::uint8_t two[2];
    FClient.ReadExact(two);
    EXPECT_TRUE(FClient.WaitForInput(std::chrono::milliseconds(0))) << "two bytes still buffered";
    FClient.ReadExact(two);

    // A close by the peer ends the wait; the next read reports it.
    FPeer.CloseConnection();
    EXPECT_TRUE(FClient.WaitForInput(TTcpClient::NoTimeLimit));
    EXPECT_THROW(FClient.ReadExact(two), ETcpClosedByPeer);
    EXPECT_THROW(FClient.WaitForInput(std::chrono::milliseconds(0)), ETcpNotConnected);
}

TEST_F(TcpClientTest, DisconnectFromAnotherThreadEndsAWaitForInput)
{
    std::thread closer([this] {
        std::this_thread::sleep_for(50ms);
        FClient.Disconnect();
    });
    EXPECT_THROW(FClient.WaitForInput(TTcpClient::NoTimeLimit), ETcpNotConnected);
    closer.join();
}

TEST_F(TcpClientTest, WriteBufferHoldsBytesUntilFlushed)
{
    FClient.OpenWriteBuffer();
    FClient.Write(Bytes("head"));
    FClient.Write(Bytes("-body"));
    EXPECT_EQ(FPeer.Receive(100ms), "");
    FClient.FlushWriteBuffer();
    EXPECT_EQ(FPeer.ReceiveExactly(9), "head-body");
    FClient.CloseWriteBuffer();
    FClient.Write(Bytes("direct"));
    EXPECT_EQ(FPeer.ReceiveExactly(6), "direct");
}

TEST_F(TcpClientTest, ClearInputDropsBufferedBytesAndReconnectStartsEmpty)
{
    FClient.SetReadTimeout(std::chrono::milliseconds(100));
    FPeer.Send("stale");
    std::uint8_t block[16];
    EXPECT_THROW(FClient.ReadExact(block), ETcpReadTimeout);
    FClient.ClearInput();
    EXPECT_EQ(FClient.InputBufferSize(), 0u);

    FPeer.Send("old");
    EXPECT_THROW(FClient.ReadExact(block), ETcpReadTimeout);
    FClient.Disconnect();
    FClient.Connect();
    EXPECT_EQ(FClient.InputBufferSize(), 0u);
}

TEST_F(TcpClientTest, WritingToAClosedPeerFailsAsATransportError)
{
    FPeer.CloseConnection();
    // The first send may still be accepted by the kernel; the reset makes a later one fail.
    EXPECT_THROW(
        {
            for (int i = 0; i < 50; ++i) {
                FClient.Write(Bytes("data"));
                std::this_thread::sleep_for(10ms);
            }
        },
        ETcpError);
}

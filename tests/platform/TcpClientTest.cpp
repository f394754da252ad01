#include "platform/TcpClient.h"

#include "TestSocket.h"
#include "WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A listening socket on a free loopback port and the one connection it accepts.
class TListener
{
public:
    explicit TListener(TTestFamily AFamily = TTestFamily::IPv4, int ABacklog = 4)
        : FListen(TTestSocket::Listen(AFamily, ABacklog))
    {
    }
    bool Ok() const { return FListen.Valid(); }
    std::uint16_t Port() const { return FListen.Port(); }
    TTestSocket& Connection() { return FConnection; }

    void Accept()
    {
        FConnection = FListen.Accept(5000ms * TestWaitScale());
        ASSERT_TRUE(FConnection.Valid());
    }
    void Send(const std::string& ABytes)
    {
        ASSERT_TRUE(FConnection.SendAll(
            {reinterpret_cast<const std::uint8_t*>(ABytes.data()), ABytes.size()}));
    }
    // What arrives within AWait (empty when nothing does).
    std::string Receive(std::chrono::milliseconds AWait = 2000ms)
    {
        if (!FConnection.WaitReadable(AWait))
            return {};
        std::uint8_t buffer[4096];
        const std::ptrdiff_t n = FConnection.Receive(buffer);
        return n > 0 ? std::string(buffer, buffer + n) : std::string();
    }
    std::string ReceiveExactly(std::size_t ACount)
    {
        std::string result;
        while (result.size() < ACount) {
            const std::string part = Receive(2000ms * TestWaitScale());
            if (part.empty())
                break;
            result += part;
        }
        return result;
    }
    void CloseConnection() { FConnection.Close(); }

private:
    TTestSocket FListen;
    TTestSocket FConnection;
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
        TTestFamily family;
        std::u16string host;
    };
    const Case cases[] = {{TTestFamily::IPv4, u"127.0.0.1"},
                          {TTestFamily::IPv4, u"localhost"},
                          {TTestFamily::IPv6, u"::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host.begin(), c.host.end()));
        TListener peer(c.family);
        if (!peer.Ok() && c.family == TTestFamily::IPv6)
            continue; // no IPv6 loopback on this machine
        if (c.host == u"localhost" && !SystemResolvesLocalhost())
            continue; // a system root without a hosts file: no name resolves here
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
        EXPECT_EQ(error.ErrorCode(), ConnectionRefused);
        // The code and the system's own words for it.
        const std::string prefix = "Socket error # " + std::to_string(ConnectionRefused) + ": ";
        EXPECT_EQ(std::string(error.what()).substr(0, prefix.size()), prefix) << error.what();
        EXPECT_GT(std::strlen(error.what()), prefix.size()) << error.what();
    }
    EXPECT_FALSE(client.Connected());

    client.SetHost(u"no-such-host.invalid");
    EXPECT_THROW(client.Connect(), ETcpError);
    EXPECT_FALSE(client.Connected());
}

// A listener that accepts nothing with a full backlog drops further handshakes, so a connect
// to it hangs. Connects AClients to APeer until one runs out of its short connect time-out:
// false when none does (a network stack that never lets a loopback connect hang).
bool FillBacklog(TListener& APeer, std::vector<std::unique_ptr<TTcpClient>>& AClients)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        AClients.push_back(std::make_unique<TTcpClient>());
        TTcpClient& client = *AClients.back();
        client.SetHost(u"127.0.0.1");
        client.SetPort(APeer.Port());
        client.SetConnectTimeout(std::chrono::milliseconds(200));
        try {
            client.Connect();
        } catch (const ETcpConnectTimeout&) {
            EXPECT_FALSE(client.Connected());
            return true;
        }
    }
    return false;
}

TEST(TcpClientConnectTest, ConnectGivesUpAfterTheConnectTimeout)
{
    TListener peer(TTestFamily::IPv4, 0);
    ASSERT_TRUE(peer.Ok());
    std::vector<std::unique_ptr<TTcpClient>> clients;
    if (!FillBacklog(peer, clients))
        GTEST_SKIP() << "this network stack never lets a loopback connect hang";
}

TEST(TcpClientConnectTest, DisconnectOrTheOwnersFlagEndsAConnect)
{
    TListener peer(TTestFamily::IPv4, 0);
    ASSERT_TRUE(peer.Ok());
    TTcpClient client;
    client.SetHost(u"127.0.0.1");
    client.SetPort(peer.Port());
    client.SetConnectTimeout(std::chrono::milliseconds(60000));

    // An owner that is stopping: the attempt ends before it connects, also to a peer that
    // answers.
    EXPECT_THROW(client.Connect([] { return true; }), ETcpNotConnected);
    EXPECT_FALSE(client.Connected());

    // A connect that hangs ends when another thread disconnects.
    std::vector<std::unique_ptr<TTcpClient>> clients;
    if (!FillBacklog(peer, clients))
        GTEST_SKIP() << "this network stack never lets a loopback connect hang";
    std::atomic<bool> cancelled{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread connector([&] {
        try {
            client.Connect();
        } catch (const ETcpNotConnected&) {
            cancelled = true;
        } catch (const ETcpError&) {
        }
    });
    std::this_thread::sleep_for(100ms);
    client.Disconnect();
    connector.join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(client.Connected());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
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

TEST_F(TcpClientTest, AResetByThePeerIsASocketError)
{
    FPeer.Connection().Reset();
    std::uint8_t byte;
    try {
        FClient.ReadExact({&byte, 1});
        FAIL() << "read from a reset connection";
    } catch (const ETcpSocketError& error) {
        EXPECT_EQ(error.ErrorCode(), ConnectionReset) << error.what();
    }
#ifdef _WIN32
    catch (const ETcpClosedByPeer&) {
        // Windows reports the reset; Wine passes it on now and then (about one run in four) as
        // an end of stream, with no error in the close event either.
    }
#endif
}

// Bytes that tell their own position: a lost, doubled or misplaced byte shows.
std::vector<std::uint8_t> Pattern(std::size_t ASize)
{
    std::vector<std::uint8_t> bytes(ASize);
    for (std::size_t i = 0; i < ASize; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
    return bytes;
}

TEST_F(TcpClientTest, AReadAndAWriteThatWaitAtTheSameTimeBothGoOn)
{
    // Far more than the sockets' buffers hold: the write waits for room again and again while
    // another thread's read waits for bytes, and each must be woken by what concerns it.
    const std::vector<std::uint8_t> data = Pattern(std::size_t{32} << 20);
    FClient.SetReadTimeout(std::chrono::milliseconds(20000 * TestWaitScale()));
    std::string answer;
    std::thread reader([&] {
        try {
            answer = Text(FClient.ReadBytes(5));
        } catch (const ETcpError& error) {
            answer = error.what();
        }
    });
    std::vector<std::uint8_t> received;
    std::thread peer([&] {
        received.reserve(data.size());
        std::vector<std::uint8_t> buffer(std::size_t{256} << 10);
        while (
            received.size() < data.size() &&
            FPeer.Connection().WaitReadable(std::chrono::milliseconds(10000 * TestWaitScale()))) {
            const std::ptrdiff_t n = FPeer.Connection().Receive(buffer);
            if (n <= 0)
                break;
            received.insert(received.end(), buffer.begin(), buffer.begin() + n);
        }
        FPeer.Send("reply");
    });
    FClient.Write(data);
    peer.join();
    reader.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "the bytes came out of order";
    EXPECT_EQ(answer, "reply");
}

TEST_F(TcpClientTest, DisconnectFromAnotherThreadWakesAWriteThatWaitsForRoom)
{
    // The peer reads nothing: the write fills the sockets' buffers and waits for room.
    const std::vector<std::uint8_t> data(std::size_t{64} << 20, 0x5a);
    std::atomic<bool> cancelled{false};
    std::thread writer([&] {
        try {
            FClient.Write(data);
        } catch (const ETcpNotConnected&) {
            cancelled = true;
        } catch (const ETcpError&) {
        }
    });
    ASSERT_TRUE(FPeer.Connection().WaitReadable(std::chrono::milliseconds(5000 * TestWaitScale())));
    std::this_thread::sleep_for(50ms);
    FClient.Disconnect();
    writer.join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(FClient.Connected());
}

TEST_F(TcpClientTest, CheckForDisconnectHoldsAFastPeerBackAndSeesItsCloseOnceCaughtUp)
{
    // What CheckForDisconnect takes in while nothing is read: at most 1 MiB waiting unread, plus
    // one receive of 64 KiB.
    constexpr std::size_t bound = (std::size_t{1} << 20) + (std::size_t{64} << 10);
    const std::vector<std::uint8_t> data = Pattern(std::size_t{4} << 20);
    std::thread sender([&] {
        FPeer.Connection().SendAll(data);
        FPeer.CloseConnection();
    });
    EXPECT_TRUE(WaitUntil([&] {
        FClient.CheckForDisconnect();
        return FClient.InputBufferSize() >= (std::size_t{1} << 20);
    }));
    for (int i = 0; i < 50; ++i) {
        FClient.CheckForDisconnect();
        EXPECT_LE(FClient.InputBufferSize(), bound);
    }
    EXPECT_TRUE(FClient.Connected());

    // The reader catches up; then the close is seen, behind every byte.
    FClient.SetReadTimeout(std::chrono::milliseconds(10000 * TestWaitScale()));
    EXPECT_TRUE(FClient.ReadBytes(data.size()) == data);
    sender.join();
    EXPECT_TRUE(WaitUntil([&] {
        try {
            FClient.CheckForDisconnect();
            return false;
        } catch (const ETcpClosedByPeer&) {
            return true;
        }
    }));
    EXPECT_FALSE(FClient.Connected());
}

#include "KarvexTestPeer.h"
#include "LinkTestSupport.h"
#include "link/KarvexClientReceiveThread.h"
#include "link/KarvexClientThreads.h"
#include "link/KarvexCommandQueue.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const TAESDataBlock PreSharedKey = {0xA5, 0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                    0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
const TAESDataBlock FirstSessionKey = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 0, 1, 2};
const TAESDataBlock SecondSessionKey = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};

void QueueRequest(TKarvexClientCommandQueue& AQueue, std::uint32_t ACode, std::int32_t AJobID)
{
    std::vector<std::uint8_t> payload(4);
    WritePayloadInteger(payload, 0, AJobID);
    auto command = std::make_unique<TKarvexClientCommand>();
    command->SetCommandHeader({ClientPacketMagic, ACode, 4, 4});
    command->SetData(std::move(payload));
    ASSERT_TRUE(AQueue.Push(command));
}

void ExpectRequest(TKarvexTestPeer& APeer, std::uint32_t ACode, std::int32_t AJobID)
{
    const TTestPeerPacket packet = APeer.ReceivePacket();
    EXPECT_EQ(packet.Header.Command, ACode);
    EXPECT_EQ(ReadPayloadInteger(packet.Payload, 0), AJobID);
}

} // namespace

// The receive and send threads wired to each other the way the server interface wires them:
// the negotiated key goes to the send thread before the session is marked up, and a loss clears
// the mark under the connection write lock.
TEST(LinkSessionTest, RequestsQueuedWhileDownLeaveInOrderAfterEachLoginUnderItsKey)
{
    TKarvexTestPeer peer;
    TTcpClient client;
    client.SetHost(u"127.0.0.1");
    client.SetPort(peer.Port());
    client.SetConnectTimeout(std::chrono::milliseconds(2000));
    TKarvexClientCommandQueue receiveQueue(1000, 250ms, 100ms);
    TKarvexClientCommandQueue sendQueue(100, 250ms, 100ms);
    TEventRecorder events;

    TKarvexClientSendThread sendThread(client, sendQueue);
    TKarvexClientReceiveThread receiveThread(client, receiveQueue, PreSharedKey, u"alice", u"WS-07",
                                             KarvexDefaultGreeting, {300ms, 100ms, 300ms, 20ms});
    receiveThread.OnKeyNegotiated = [&](const TAESDataBlock& AKey) {
        sendThread.SetSessionKey(AKey);
    };
    receiveThread.OnConnectionEstablished = [&] {
        sendThread.SetConnected(true);
        events.Add("up");
    };
    receiveThread.OnConnectionRestored = receiveThread.OnConnectionEstablished;
    receiveThread.OnConnectionLost = [&] {
        sendThread.SetConnected(false);
        events.Add("lost");
    };

    QueueRequest(sendQueue, 3, 101);
    QueueRequest(sendQueue, 10, 102);
    receiveThread.Start();
    sendThread.Start();

    ASSERT_TRUE(peer.Accept());
    const TTestPeerLogin login =
        peer.ServeLogin(PreSharedKey, KarvexDefaultGreeting, FirstSessionKey);
    EXPECT_EQ(login.UserName, u"alice");
    EXPECT_EQ(login.ComputerName, u"WS-07");
    ExpectRequest(peer, 3, 101);
    ExpectRequest(peer, 10, 102);

    peer.CloseConnection();
    ASSERT_TRUE(events.WaitFor("lost"));
    QueueRequest(sendQueue, 8, 103);
    QueueRequest(sendQueue, 3, 104);
    ASSERT_TRUE(peer.Accept());
    peer.ServeLogin(PreSharedKey, KarvexDefaultGreeting, SecondSessionKey);
    ExpectRequest(peer, 8, 103);
    ExpectRequest(peer, 3, 104);
    // The send thread wakes as soon as it is marked up, so the requests can arrive before the
    // handler that marked it has recorded its event.
    ASSERT_TRUE(events.WaitFor("up", 2));
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"up", "lost", "up"}));

    receiveThread.Terminate();
    sendThread.Terminate();
}

/*
 * Runs a simulated server on a loopback port and drives it with TSimTestClient peers, checking
 * what the server reports through the lines collected by TSimLineCollector. Each peer goes through
 * greeting, session key, greeting proof and login. The server sends built commands to one or every
 * logged-in client, logs each command it sends or receives, and closes peers on bad handshakes,
 * broken framing, timeouts or dropped logins. Further tests cover drop, go-away, stop and answers
 * from an optional TSimAccount. Tests that need other settings reset the fixture's server first,
 * and client numbers start again at 1 for each new server.
 */
#include "KarvexSimServer.h"

#include "SimTestClient.h"
#include "link/KarvexWireCodec.h"

#include <algorithm>
#include <ctime>
#include <gtest/gtest.h>
#include <poll.h>

namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;

class SimServerTest : public ::testing::Test
{
protected:
    // Port 0 lets the system pick a free port; tests read it back through Port().
    void StartServer(std::chrono::milliseconds AHandshakeTimeout = 10s, bool ADropLogins = false)
    {
        TSimServerSettings settings;
        settings.Port = 0;
        settings.PreSharedKey = SimTestKey;
        settings.HandshakeTimeout = AHandshakeTimeout;
        settings.DropLogins = ADropLogins;
        FServer = std::make_unique<TSimServer>(settings, FLines.Event());
        FServer->Start();
    }

    void SetUp() override { StartServer(); }

    // std::nullopt starts a server that holds no account and answers nothing by itself.
    void StartServerWithAccount(std::optional<TSimAccount> AAccount)
    {
        // The server from SetUp is destroyed before the new one is built, so no two servers run at
        // once.
        FServer.reset();
        TSimServerSettings settings;
        settings.Port = 0;
        settings.PreSharedKey = SimTestKey;
        settings.Account = std::move(AAccount);
        FServer = std::make_unique<TSimServer>(settings, FLines.Event());
        FServer->Start();
    }

    // FLines is declared before FServer, so it is destroyed after it and still exists while the
    // server shuts down and reports lines through its event.
    TSimLineCollector FLines;
    std::unique_ptr<TSimServer> FServer;
};

TEST_F(SimServerTest, ClientLogsInAndReceivesAPrintCode)
{
    EXPECT_EQ(FServer->ListenAddress(), "127.0.0.1:" + std::to_string(FServer->Port()));
    TSimTestClient client(FServer->Port());
    client.LogIn(u"PC1", u"bob");
    ASSERT_TRUE(FLines.WaitFor("client 1 login computer=\"PC1\" user=\"bob\""))
        << testing::PrintToString(FLines.Lines());
    EXPECT_TRUE(FLines.WaitFor("client 1 connected from 127.0.0.1:"));
    EXPECT_EQ(FServer->LoggedInCount(), 1u);
    // The login-change handle is a descriptor that is readable once a login has happened; polling
    // with timeout 0 returns 1 without blocking.
    pollfd changed{FServer->LoginChangeHandle(), POLLIN, 0};
    EXPECT_EQ(poll(&changed, 1, 0), 1);

    // Client 0 means every logged-in client, and the return value is the number of clients sent
    // to.
    EXPECT_EQ(
        FServer->Send(0, BuildJobCode(7, u"C:\\docs\\report.docx", u"123456", 3, u"0.20 EUR")), 1u);
    const TSimPacket packet = client.ReceivePacket();
    // Size counts the header and payload bytes: 20 + 38 + 12 + 16 = 86, which the "sent" line
    // repeats.
    EXPECT_EQ(packet.Header,
              (TKarvexClientPacketHeader{ClientPacketMagic, 1011, 20 + 38 + 12 + 16, 20}));
    EXPECT_EQ(packet.Payload.size(), 96u);
    EXPECT_EQ(ReadPayloadInteger(packet.Payload, 0), 7);
    EXPECT_EQ(ReadPayloadText(packet.Payload, 20, 38), u"C:\\docs\\report.docx");
    EXPECT_EQ(ReadPayloadText(packet.Payload, 58, 12), u"123456");
    EXPECT_EQ(ReadPayloadInteger(packet.Payload, 12), 3);
    EXPECT_EQ(ReadPayloadText(packet.Payload, 70, 16), u"0.20 EUR");
    EXPECT_TRUE(FLines.WaitFor("client 1 sent 1011 JobCode size=86"));

    const auto clients = FServer->Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_TRUE(clients[0].LoggedIn);
    EXPECT_EQ(clients[0].UserName, u"bob");
}

// Nanoseconds on CLOCK_MONOTONIC, the clock the stamp lines are compared against.
std::int64_t MonotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The moment of a "stamp ... at NS" line.
std::int64_t StampOf(const std::optional<std::string>& ALine)
{
    // A missing line gives -1, so the range checks below fail instead of std::stoll throwing.
    if (!ALine)
        return -1;
    // The moment is the number after the last space in the line.
    return std::stoll(ALine->substr(ALine->rfind(' ') + 1));
}

// With StampLines a command written or read in full gets a line with its moment on
// CLOCK_MONOTONIC, the clock a benchmark stamps its own side with; without it there is none.
TEST(SimServerStampTest, CommandsWrittenAndReadAreStampedOnTheMonotonicClock)
{
    for (const bool stamp : {false, true}) {
        SCOPED_TRACE(stamp ? "stamped" : "not stamped");
        TSimLineCollector lines;
        TSimServerSettings settings;
        settings.Port = 0;
        settings.PreSharedKey = SimTestKey;
        settings.StampLines = stamp;
        TSimServer server(settings, lines.Event());
        server.Start();
        TSimTestClient client(server.Port());
        client.LogIn();
        ASSERT_TRUE(lines.WaitFor("client 1 login "));

        // The send is bracketed by two readings, so its stamp must fall between them.
        const std::int64_t beforeSend = MonotonicNow();
        ASSERT_EQ(server.Send(0, BuildJobCode(7, u"a.docx", u"123456", 1, u"0.20 EUR")), 1u);
        const std::int64_t afterSend = MonotonicNow();
        client.ReceivePacket();
        const std::int64_t beforeCommand = MonotonicNow();
        client.SendCommand(11, 0, {});
        ASSERT_TRUE(lines.WaitFor("client 1 received 11 KeepAlive"));
        // A second command: its line comes after any stamp of the first.
        client.SendCommand(12, 0, {});
        ASSERT_TRUE(lines.WaitFor("client 1 received 12 GetCustomerInfo"));
        const std::int64_t afterCommand = MonotonicNow();

        if (!stamp) {
            for (const std::string& line : lines.Lines())
                EXPECT_NE(line.rfind("stamp", 0), 0u) << line;
            continue;
        }
        const std::int64_t wrote = StampOf(lines.WaitFor("stamp client 1 wrote 1011 at "));
        EXPECT_GE(wrote, beforeSend);
        EXPECT_LE(wrote, afterSend);
        const std::int64_t read = StampOf(lines.WaitFor("stamp client 1 read 11 at "));
        EXPECT_GE(read, beforeCommand);
        EXPECT_LE(read, afterCommand);
        const std::vector<std::string> all = lines.Lines();
        // Returns the index of the first line that starts with the prefix, or the line count if
        // there is none.
        const auto at = [&all](const std::string& AStart) {
            return std::find_if(
                       all.begin(), all.end(),
                       [&](const std::string& ALine) { return ALine.rfind(AStart, 0) == 0; }) -
                   all.begin();
        };
        // Each stamp right behind the line of its command.
        EXPECT_EQ(at("stamp client 1 wrote 1011 "), at("client 1 sent 1011 ") + 1);
        EXPECT_EQ(at("stamp client 1 read 11 "), at("client 1 received 11 ") + 1);
    }
}

TEST_F(SimServerTest, ReceivedCommandsAreReportedWithTheTagPasswordMasked)
{
    TSimTestClient client(FServer->Port());
    client.LogIn();
    // SendCommand takes the command code, the header size and the payload. 16 is the header size
    // the SetUserDetails layout needs, so the 12 below is reported as bad.
    client.SendCommand(9, 16, SetUserDetailsPayload(8, u"1234", u"secret", false));
    client.SendCommand(11, 0, {});
    // Broken layout: the line says so and the connection stays.
    client.SendCommand(9, 12, SetUserDetailsPayload(8, u"1234", u"secret", false));
    // Neither the bad layout nor the unknown code 99 closes the connection: the last command is
    // still received, and the client stays logged in.
    client.SendCommand(99, 0, {});
    client.SendCommand(9, 16, SetUserDetailsPayload(9, u"", u"", true));

    EXPECT_TRUE(FLines.WaitFor("client 1 received 9 SetUserDetails job=8 tag-data=\"1234\" "
                               "tag-password=*** cancel=false"));
    EXPECT_TRUE(FLines.WaitFor("client 1 received 11 KeepAlive"));
    EXPECT_TRUE(FLines.WaitFor("client 1 received a bad command: 9 SetUserDetails: HeaderSize 12"));
    EXPECT_TRUE(FLines.WaitFor("client 1 received a bad command: unknown command 99"));
    EXPECT_TRUE(FLines.WaitFor("client 1 received 9 SetUserDetails job=9 tag-data=\"\" "
                               "tag-password=*** cancel=true"));
    // The password never reaches any line, not even in the report of the broken-layout command.
    for (const std::string& line : FLines.Lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(FServer->LoggedInCount(), 1u);
}

TEST_F(SimServerTest, ClientWithoutTheRightGreetingOrKeyIsClosed)
{
    // A key of sixteen 9s, so the proof the peer encrypts cannot match the server's.
    const TAESDataBlock wrongKey = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    const TSimGreeting wrongGreeting = {'W', 'R', 'O', 'N', 'G', 'G', 'R', 'T'};
    struct TCase
    {
        const char* Name;
        TSimGreeting Greeting;
        TAESDataBlock Key;
        TSimGreeting Proof;
        const char* Line;
    };
    const TCase cases[] = {
        {"wrong pre-shared key", KarvexDefaultGreeting, wrongKey, KarvexDefaultGreeting,
         "closed: wrong greeting proof (the pre-shared key or the greeting differ)"},
        {"proof of another greeting", KarvexDefaultGreeting, SimTestKey, wrongGreeting,
         "closed: wrong greeting proof"},
        {"wrong greeting in clear", wrongGreeting, SimTestKey, wrongGreeting,
         "closed: wrong greeting"},
    };
    std::uint32_t number = 0;
    // Each case opens a new connection, so the expected client number rises by one per case.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string client = "client " + std::to_string(++number) + " ";
        TSimTestClient peer(FServer->Port());
        peer.SendGreeting(c.Greeting);
        // With a wrong greeting in clear the server closes before any key exchange, so the key and
        // proof steps are only taken for the right greeting.
        if (c.Greeting == KarvexDefaultGreeting) {
            peer.ReceiveSessionKey(c.Key);
            peer.SendGreetingProof(c.Proof);
        }
        EXPECT_TRUE(peer.WaitForClose());
        const auto line = FLines.WaitFor(client + c.Line);
        EXPECT_TRUE(line) << "no line " << client << c.Line;
        EXPECT_EQ(FServer->LoggedInCount(), 0u);
    }
    for (const std::string& line : FLines.Lines())
        EXPECT_EQ(line.find(" login "), std::string::npos) << line;
}

TEST_F(SimServerTest, BrokenFramingAfterTheProofClosesTheClient)
{
    struct TCase
    {
        const char* Name;
        bool LogInFirst;
        TKarvexClientPacketHeader Header;
        const char* Line;
    };
    // Before a login, the first command must be the login (code 1) with a valid layout. After it,
    // a wrong magic or a Size above the 1048576-byte limit closes the connection. 0x7FFFFFF0 is
    // 2147483632, and magic 0xFFFFFFFE is printed as -2.
    const TCase cases[] = {
        {"first command not a login",
         false,
         {ClientPacketMagic, 11, 0, 0},
         "closed: the first command is 11, not the login"},
        {"login with a broken layout", false, {ClientPacketMagic, 1, 12, 8}, "closed: bad login:"},
        {"wrong magic", true, {0xFFFFFFFE, 11, 0, 0}, "closed: packet with a wrong magic (-2)"},
        {"huge size",
         true,
         {ClientPacketMagic, 9, 0x7FFFFFF0, 16},
         "closed: packet of 2147483632 bytes, more than the 1048576 allowed"},
    };
    std::uint32_t number = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string client = "client " + std::to_string(++number) + " ";
        TSimTestClient peer(FServer->Port());
        if (c.LogInFirst) {
            peer.LogIn();
            ASSERT_TRUE(FLines.WaitFor(client + "login"));
        } else {
            peer.SendGreeting(KarvexDefaultGreeting);
            peer.ReceiveSessionKey(SimTestKey);
            peer.SendGreetingProof(KarvexDefaultGreeting);
        }
        // At most 16 payload bytes are written, so the huge-size case is refused from its header
        // alone.
        peer.SendPacket(c.Header, TBytes(std::min<std::uint32_t>(c.Header.Size, 16), 0));
        EXPECT_TRUE(peer.WaitForClose());
        EXPECT_TRUE(FLines.WaitFor(client + c.Line)) << c.Line;
        EXPECT_EQ(FServer->LoggedInCount(), 0u);
    }
}

TEST_F(SimServerTest, ClientThatNeverCompletesTheLoginIsClosedAfterTheHandshakeTimeOut)
{
    FServer.reset();
    // Long enough for a login under the sanitizers on a busy machine.
    StartServer(1s);
    TSimTestClient silent(FServer->Port());
    EXPECT_TRUE(silent.WaitForClose());
    EXPECT_TRUE(FLines.WaitFor("client 1 closed: no complete login within 1000 ms"));

    // A logged-in client is not subject to it.
    TSimTestClient client(FServer->Port());
    client.LogIn();
    ASSERT_TRUE(FLines.WaitFor("client 2 login"));
    // The logged-in client stays open past the 1 s timeout, so the timeout only applies until the
    // login.
    EXPECT_FALSE(client.WaitForClose(1500ms));
}

TEST_F(SimServerTest, DropLoginsClosesEveryClientWhenItsLoginArrives)
{
    FServer.reset();
    StartServer(10s, true);
    for (int number = 1; number <= 2; ++number) {
        TSimTestClient client(FServer->Port());
        client.LogIn();
        // With DropLogins the peer completes the handshake and is closed when its login arrives.
        // No login line is written, as the loop below checks.
        EXPECT_TRUE(client.WaitForClose());
        EXPECT_TRUE(FLines
                        .WaitFor("client " + std::to_string(number) +
                                 " closed: login dropped (--drop-logins)")
                        .has_value());
    }
    EXPECT_EQ(FServer->LoggedInCount(), 0u);
    for (const auto& line : FLines.Lines())
        EXPECT_EQ(line.find(" login computer="), std::string::npos) << line;
}

// A restart drops every client at once and refuses connects until the server is back on the same
// port; clients that come then log in as before.
TEST_F(SimServerTest, GoingAwayDropsEveryClientAndRefusesConnectsUntilTheServerIsBack)
{
    TSimTestClient first(FServer->Port());
    first.LogIn();
    TSimTestClient second(FServer->Port());
    second.LogIn();
    ASSERT_TRUE(FLines.WaitFor("client 2 login computer="));

    // GoAway returns the number of clients it dropped and stops listening for the given time, so a
    // connect in between is refused.
    EXPECT_EQ(FServer->GoAway(10s), 2u);
    EXPECT_TRUE(first.WaitForClose());
    EXPECT_TRUE(second.WaitForClose());
    EXPECT_FALSE(FServer->Listening());
    EXPECT_EQ(FServer->LoggedInCount(), 0u);
    EXPECT_THROW(TSimTestClient refused(FServer->Port()), std::exception);
    EXPECT_TRUE(FLines.WaitFor("not listening for 10000 ms; 2 clients dropped"));

    // A second call moves the return forward.
    EXPECT_EQ(FServer->GoAway(0ms), 0u);
    ASSERT_TRUE(FLines.WaitFor("listening again on " + FServer->ListenAddress()));
    EXPECT_TRUE(FServer->Listening());
    // Client numbers go on from before the outage, so this peer is client 3.
    TSimTestClient back(FServer->Port());
    back.LogIn();
    EXPECT_TRUE(FLines.WaitFor("client 3 login computer="));
    EXPECT_EQ(FServer->LoggedInCount(), 1u);
}

TEST_F(SimServerTest, CommandsGoToOneClientOrToEveryLoggedInClient)
{
    TSimTestClient first(FServer->Port());
    first.LogIn(u"PC1", u"ann");
    TSimTestClient second(FServer->Port());
    second.LogIn(u"PC2", u"bob");
    ASSERT_TRUE(FLines.WaitFor("client 2 login"));
    // Connected, but not logged in: never sent to.
    TSimTestClient third(FServer->Port());
    third.SendGreeting(KarvexDefaultGreeting);
    // Client 3 has only sent its greeting, so it is connected but not logged in.
    ASSERT_TRUE(FLines.WaitFor("client 3 connected"));

    EXPECT_EQ(FServer->Send(2, BuildPrintJobDetailsRequired(1)), 1u);
    // The broadcast reaches the two logged-in clients and skips client 3, so it returns 2.
    EXPECT_EQ(FServer->Send(0, BuildPrintJobDetailsRequired(2)), 2u);
    // The first client's first packet is the one for everybody: it never saw the one for 2.
    EXPECT_EQ(ReadPayloadInteger(first.ReceivePacket().Payload, 0), 2);
    EXPECT_EQ(ReadPayloadInteger(second.ReceivePacket().Payload, 0), 1);
    EXPECT_EQ(ReadPayloadInteger(second.ReceivePacket().Payload, 0), 2);

    try {
        FServer->Send(9, BuildPrintJobDetailsRequired(3));
        ADD_FAILURE() << "sent to a client that is not there";
    } catch (const ESimServerError& e) {
        EXPECT_STREQ(e.what(), "client 9 is not connected");
    }
    try {
        FServer->Send(3, BuildPrintJobDetailsRequired(3));
        ADD_FAILURE() << "sent to a client that has not logged in";
    } catch (const ESimServerError& e) {
        EXPECT_STREQ(e.what(), "client 3 has not logged in yet");
    }

    // Drop returns how many connections it closed, and dropping the same client again throws.
    EXPECT_EQ(FServer->Drop(1), 1u);
    EXPECT_TRUE(first.WaitForClose());
    EXPECT_TRUE(FLines.WaitFor("client 1 dropped"));
    EXPECT_EQ(FServer->LoggedInCount(), 1u);
    EXPECT_THROW(FServer->Drop(1), ESimServerError);

    // Drop(0) closes every connection, including the one that never logged in.
    EXPECT_EQ(FServer->Drop(0), 2u);
    EXPECT_TRUE(second.WaitForClose());
    EXPECT_TRUE(third.WaitForClose());
    EXPECT_EQ(FServer->LoggedInCount(), 0u);
    // A broadcast with nobody logged in returns 0 instead of throwing.
    EXPECT_EQ(FServer->Send(0, BuildPrintJobDetailsRequired(4)), 0u);
}

TEST_F(SimServerTest, ClientThatClosesIsReportedOnceItsLastCommandIsOut)
{
    auto client = std::make_unique<TSimTestClient>(FServer->Port());
    client->LogIn();
    // The command is sent and the peer closed right away, so the server must still report command
    // 7 before it reports the disconnect.
    client->SendCommand(7, 0, {});
    client.reset();
    EXPECT_TRUE(FLines.WaitFor("client 1 disconnected"));
    const auto lines = FLines.Lines();
    const auto received =
        std::find(lines.begin(), lines.end(), "client 1 received 7 GetCustomization");
    const auto closed = std::find(lines.begin(), lines.end(), "client 1 disconnected");
    EXPECT_LT(received, closed);
    EXPECT_EQ(FServer->LoggedInCount(), 0u);
}

TEST_F(SimServerTest, StoppedServerRefusesRequestsAndClosesItsClients)
{
    TSimTestClient client(FServer->Port());
    client.LogIn();
    ASSERT_TRUE(FLines.WaitFor("client 1 login"));
    // Stop closes every client with a reason line, and later sends throw ESimServerError.
    FServer->Stop();
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_TRUE(FLines.WaitFor("client 1 closed: the simulator stops"));
    EXPECT_THROW(FServer->Send(0, BuildPrintJobDetailsRequired(1)), ESimServerError);
}

// The client's request, as its own encoder lays it out.
void SendRequest(TSimTestClient& AClient, const TKarvexClientCommand& ACommand)
{
    // Header and data come from the client-side encoder, so the server is tested against the
    // client's own layout.
    AClient.SendPacket(ACommand.CommandHeader(), ACommand.Data());
}

// The next command the client receives, decoded as the client decodes it.
TKarvexServerCommand NextCommand(TSimTestClient& AClient)
{
    const TSimPacket packet = AClient.ReceivePacket();
    // The packet is decoded as the client would decode it; a malformed decode is reported with the
    // command code.
    const TKarvexDecodedCommand decoded = DecodeServerCommand(packet.Header, packet.Payload);
    EXPECT_FALSE(decoded.Malformed) << packet.Header.Command;
    return decoded.Command;
}

// An account for customer 31 with cost centers 2 and 3 and jobs 8 and 9, named "job 8" and "job
// 9".
TSimAccount TwoJobAccount()
{
    TSimAccount account;
    account.Customer = {31, 2, u"7.25 EUR", u"100.00 EUR", u"de"};
    account.SetCostCenter(2, u"Marketing");
    account.SetCostCenter(3, u"Research");
    for (const std::int32_t id : {8, 9}) {
        TSimJob job;
        job.PrintJobID = id;
        // The name is built from one digit character, which works because the IDs are single
        // digits.
        job.DocumentName = u"job " + std::u16string(1, static_cast<char16_t>(u'0' + id));
        account.AddJob(job);
    }
    return account;
}

TEST_F(SimServerTest, AccountAnswersTheClientAndEveryAnswerIsRecorded)
{
    StartServerWithAccount(TwoJobAccount());
    TSimTestClient client(FServer->Port());
    client.LogIn();

    // Only requests that ask for data get an answer. Delete, set-details and message reactions
    // only change the account, so they are not followed by a NextCommand.
    SendRequest(client, EncodeGetCustomerInfo());
    EXPECT_EQ(std::get<TKarvexCustomerInfo>(NextCommand(client)),
              (TKarvexCustomerInfo{31, 2, u"7.25 EUR", u"100.00 EUR", u"de"}));
    SendRequest(client, EncodeGetPrintJobDetails(9));
    EXPECT_EQ(std::get<TKarvexPrintJobDetails>(NextCommand(client)).DocumentName, u"job 9");
    SendRequest(client, EncodeGetPrintJobPreview(9));
    EXPECT_EQ(std::get<TKarvexPreview>(NextCommand(client)).Preview, JobPreview(9, spfBmp));

    // Deleted, then listed: gone. A message answered with a cost center, as the client sends it.
    SendRequest(client, EncodeDeletePrintJob(8));
    SendRequest(client, EncodeGetPrintJobList());
    EXPECT_EQ(std::get<TKarvexPrintJobList>(NextCommand(client)).PrintJobIDs,
              (TKarvexClientJobIDList{9}));
    SendRequest(client, EncodeSetPrintJobDetails(9, 3));
    SendRequest(client, EncodePrintJobMessageReaction(9, 3));
    SendRequest(client, EncodePrintJobMessageReaction(9, 1));
    SendRequest(client, EncodeGetPrintJobDetails(9));
    EXPECT_EQ(std::get<TKarvexPrintJobDetails>(NextCommand(client)).CostCenterID, 3);

    // A job the account does not hold: a line, and no answer (the next answer is the list's).
    SendRequest(client, EncodeGetPrintJobDetails(99));
    SendRequest(client, EncodeGetCostCenters());
    EXPECT_EQ(std::get<TKarvexCostCenterList>(NextCommand(client)).CostCenters.size(), 2u);

    ASSERT_TRUE(FLines.WaitFor("client 1 sent 1004"));
    // Sizes are header plus payload. CustomerInfo is 20 + 16 ("7.25 EUR") + 20 ("100.00 EUR") + 4
    // ("de"), and PrintJobDetails is 32 + 10 for "job 9". The cost center list is 4 bytes plus 34
    // per cost center.
    const std::vector<std::string> expected = {
        "client 1 received 12 GetCustomerInfo",
        "client 1 sent 1012 CustomerInfo size=" + std::to_string(20 + 16 + 20 + 4),
        "client 1 received 3 GetPrintJobDetails job=9",
        "client 1 sent 1003 PrintJobDetails size=" + std::to_string(32 + 10),
        "client 1 received 8 GetPrintJobPreview job=9",
        "client 1 sent 1008 Preview size=" + std::to_string(4 + JobPreview(9, spfBmp).size()),
        "client 1 received 10 DeletePrintJob job=8",
        "client 1 received 6 GetPrintJobList",
        "client 1 sent 1006 PrintJobList size=8",
        "client 1 received 5 SetPrintJobDetails job=9 cost-center=3",
        "client 1 received 2 PrintJobMessageReaction job=9 reaction=3 (pmrCostCenter)",
        "client 1 received 2 PrintJobMessageReaction job=9 reaction=1 (pmrAccept)",
        "client 1 received 3 GetPrintJobDetails job=9",
        "client 1 sent 1003 PrintJobDetails size=" + std::to_string(32 + 10),
        "client 1 received 3 GetPrintJobDetails job=99",
        "client 1 no answer to 3 GetPrintJobDetails: the account holds no job 99",
        "client 1 received 4 GetCostCenters",
        "client 1 sent 1004 CostCenterList size=" + std::to_string(4 + 2 * 34),
    };
    auto lines = FLines.Lines();
    const auto first = std::find(lines.begin(), lines.end(), expected.front());
    ASSERT_NE(first, lines.end()) << testing::PrintToString(lines);
    // Everything from the first expected line to the end must match, so any extra line after it
    // fails the test.
    EXPECT_EQ(std::vector<std::string>(first, lines.end()), expected);
}

TEST_F(SimServerTest, WithAnswersOffOrWithoutAccountRequestsGoUnanswered)
{
    StartServerWithAccount(TwoJobAccount());
    TSimTestClient client(FServer->Port());
    client.LogIn();
    // With answering off, requests are still received and logged, but nothing is answered and the
    // account does not change.
    FServer->SetAnswering(false);
    SendRequest(client, EncodeGetPrintJobList());
    SendRequest(client, EncodeDeletePrintJob(8));
    ASSERT_TRUE(FLines.WaitFor("client 1 received 10 DeletePrintJob job=8"));
    FServer->SetAnswering(true);
    // The first answer is the one asked for now; the delete asked for while silent changed
    // nothing.
    SendRequest(client, EncodeGetPrintJobList());
    EXPECT_EQ(std::get<TKarvexPrintJobList>(NextCommand(client)).PrintJobIDs,
              (TKarvexClientJobIDList{8, 9}));

    // No account: nothing is answered, as a server that only sends what it is told to.
    StartServerWithAccount(std::nullopt);
    TSimTestClient plain(FServer->Port());
    plain.LogIn();
    SendRequest(plain, EncodeGetPrintJobList());
    SendRequest(plain, EncodeGetCustomerInfo());
    // (The first server never received a 12.)
    ASSERT_TRUE(FLines.WaitFor("client 1 received 12 GetCustomerInfo"));
    // Without an account, the only way to reach the client is an explicit Send.
    FServer->Send(1, BuildPrintJobDetailsRequired(4));
    EXPECT_EQ(std::get<TKarvexPrintJobDetailsRequired>(NextCommand(plain)).PrintJobID, 4);

    // Only the customer's info may start an account; from then on the account answers.
    EXPECT_THROW(
        FServer->EditAccount([](TSimAccount& AAccount) { AAccount.AddGeneratedJobs(1); }, false),
        ESimServerError);
    FServer->EditAccount([](TSimAccount& AAccount) { AAccount.Customer.CustomerID = 5; }, true);
    FServer->EditAccount([](TSimAccount& AAccount) { AAccount.AddGeneratedJobs(3); }, false);
    // Errors of the account itself reach the caller as ESimAccountError.
    EXPECT_THROW(FServer->EditAccount([](TSimAccount& AAccount) { AAccount.RemoveJob(99); }, false),
                 ESimAccountError);
    SendRequest(plain, EncodeGetPrintJobList());
    // The jobs generated into the new account get the IDs 1 to 3.
    EXPECT_EQ(std::get<TKarvexPrintJobList>(NextCommand(plain)).PrintJobIDs,
              (TKarvexClientJobIDList{1, 2, 3}));
}

TEST(SimServerListenTest, AddressInUseIsReported)
{
    TSimLineCollector lines;
    TSimServerSettings settings;
    settings.Port = 0;
    // The constructor already listens: the port is known without Start, and a second server on it
    // fails in its constructor.
    TSimServer first(settings, lines.Event());
    settings.Port = first.Port();
    try {
        TSimServer second(settings, lines.Event());
        ADD_FAILURE() << "a second server listens on the same port";
    } catch (const ESimServerError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1 port " +
                                             std::to_string(first.Port())),
                  std::string::npos)
            << e.what();
    }
}

} // namespace

/*
 * Runs the print job action manager against a local test peer that accepts the client's
 * connection, serves its login and sends server commands. The fixture writes the machine settings
 * file, starts the manager, and checks the customization and customer-info requests the client
 * sends after each login. Tests then send commands with payloads built by the helpers here, and
 * check the actions that appear in the list and the packets the client sends back. The window is
 * simulated by holding the list's lock, filling in an answer and marking the action answered,
 * which wakes the reaction handler to send it. Barrier uses the in-order handling of commands to
 * know that everything sent earlier has been dealt with.
 */
#include "actions/PrintJobActionManager.h"

#include "FileRights.h"
#include "KarvexTestPeer.h"
#include "LinkTestKeys.h"
#include "LinkTestSupport.h"
#include "TempDataFolder.h"
#include "TestPayload.h"
#include "WaitUntil.h"
#include "log/KarvexLog.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"

#include <functional>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;

namespace {

// A key of 32 hexadecimal digits and a greeting with an even number of hexadecimal digits, which
// Start accepts. The installation test breaks each of them by length or by a non-hexadecimal
// digit.
const char PreSharedKeyText[] = "1032547698BADCFE0123456789ABCDEF";
const char GreetingText[] = "7465737467726574";
// The session key the peer hands out when it serves a login.
const TAESDataBlock SessionKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Field order on the wire: job ID, document-name length, job-code length, page count, price
// length, then the three texts. Lengths are in bytes, two per UTF-16 code unit, so u"Report.pdf"
// gives 20. The five integers are the 20-byte fixed part passed with command 1011.
TBytes JobCodePayload(std::int32_t APrintJobID, const std::u16string& ADocumentName,
                      const std::u16string& AJobCode, const std::u16string& APrice,
                      std::int32_t APages)
{
    return TTestPayload()
        .Int(APrintJobID)
        .Int(static_cast<std::int32_t>(ADocumentName.size() * 2))
        .Int(static_cast<std::int32_t>(AJobCode.size() * 2))
        .Int(APages)
        .Int(static_cast<std::int32_t>(APrice.size() * 2))
        .Text(ADocumentName)
        .Text(AJobCode)
        .Text(APrice)
        .Bytes();
}

// Job ID and document-name length (the 8-byte fixed part sent with command 1009), then the name.
TBytes UserDetailsRequiredPayload(std::int32_t APrintJobID, const std::u16string& ADocumentName)
{
    return TTestPayload()
        .Int(APrintJobID)
        .Int(static_cast<std::int32_t>(ADocumentName.size() * 2))
        .Text(ADocumentName)
        .Bytes();
}

// Job ID, wire message type and text length, which make the 12-byte fixed part of command 1002,
// then the text.
TBytes MessageActionPayload(std::int32_t APrintJobID, std::int32_t AMessageType,
                            const std::u16string& AMessage)
{
    return TTestPayload()
        .Int(APrintJobID)
        .Int(AMessageType)
        .Int(static_cast<std::int32_t>(AMessage.size() * 2))
        .Text(AMessage)
        .Bytes();
}

// Customer ID, the lengths of the three texts, and the default cost center form the 20-byte fixed
// part of command 1012. The personal balance, budget balance and language code follow in that
// order.
TBytes CustomerInfoPayload(std::int32_t ACustomerID, std::int32_t ADefaultCostCenterID,
                           const std::u16string& APersonal, const std::u16string& ABudget,
                           const std::u16string& ALanguage)
{
    return TTestPayload()
        .Int(ACustomerID)
        .Int(static_cast<std::int32_t>(APersonal.size() * 2))
        .Int(static_cast<std::int32_t>(ABudget.size() * 2))
        .Int(static_cast<std::int32_t>(ALanguage.size() * 2))
        .Int(ADefaultCostCenterID)
        .Text(APersonal)
        .Text(ABudget)
        .Text(ALanguage)
        .Bytes();
}

// A cost center record with the 15 code units of its short name exactly as given.
struct TRawCostCenter
{
    // May be negative or exceed 31 bits as a signed value; it is sent as its four raw bytes.
    std::int32_t ID;
    std::u16string ShortName;
};

// A count, then for each record 4 ID bytes and 15 UTF-16 code units, which is 34 bytes per record.
// Only the 4-byte count is the fixed part given with command 1004.
TBytes CostCenterListPayload(const std::vector<TRawCostCenter>& ACostCenters)
{
    TTestPayload payload;
    payload.Int(static_cast<std::int32_t>(ACostCenters.size()));
    for (const auto& costCenter : ACostCenters) {
        const auto id = static_cast<std::uint32_t>(costCenter.ID);
        // Little-endian, low byte first, so 0x01020304 goes out as 04 03 02 01.
        payload.Raw({static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                     static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)});
        std::u16string name = costCenter.ShortName;
        // Pads the name with NULs, or cuts it, to exactly 15 code units, so every record has the
        // same length whatever name the test passes.
        name.resize(15, u'\0');
        payload.Text(name);
    }
    return payload.Bytes();
}

// Job ID, cost center ID, one byte length per text, then the texts. With six texts that is eight
// integers, the 32-byte fixed part used with command 1003.
TBytes PrintJobDetailsPayload(std::int32_t APrintJobID, std::int32_t ACostCenterID,
                              const std::vector<std::u16string>& ATexts)
{
    TTestPayload payload;
    payload.Int(APrintJobID).Int(ACostCenterID);
    for (const auto& text : ATexts)
        payload.Int(static_cast<std::int32_t>(text.size() * 2));
    for (const auto& text : ATexts)
        payload.Text(text);
    return payload.Bytes();
}

// A plain run of 32-bit integers, as in the client's answers such as {job, reaction}.
TBytes Ints(std::initializer_list<std::int32_t> AValues)
{
    TTestPayload payload;
    for (const auto value : AValues)
        payload.Int(value);
    return payload.Bytes();
}

std::int32_t CountOf(TPrintJobActions& AActions)
{
    return AActions.Count();
}

// Reads a packet and checks its header and the payload's Size bytes.
void ExpectPacket(TKarvexTestPeer& APeer, std::uint32_t ACommand, const TBytes& APayload,
                  std::uint32_t AHeaderSize)
{
    // Blocks in the peer until the client sends its next packet, so the packets are checked
    // strictly in the order they were sent.
    const TTestPeerPacket packet = APeer.ReceivePacket();
    const auto size = static_cast<std::uint32_t>(APayload.size());
    // The header must carry the client magic, the command, the expected payload size and the
    // fixed-part size. The size field is compared with APayload's length, not with the number of
    // bytes received.
    EXPECT_EQ(packet.Header,
              (TKarvexClientPacketHeader{ClientPacketMagic, ACommand, size, AHeaderSize}));
    // Only the first Size bytes of the received payload are compared. Any bytes beyond them are
    // not checked.
    ASSERT_GE(packet.Payload.size(), APayload.size());
    EXPECT_EQ(TBytes(packet.Payload.begin(), packet.Payload.begin() + size), APayload)
        << "command " << ACommand;
}

// Job ID, tag length, password length and the cancel flag as 0 or 1 make the 16-byte fixed part of
// packet 9. The tag data and the password follow as UTF-16 text.
TBytes UserDetailsPayload(std::int32_t APrintJobID, const std::u16string& ATagData,
                          const std::u16string& ATagPassword, bool ACancel)
{
    return TTestPayload()
        .Int(APrintJobID)
        .Int(static_cast<std::int32_t>(ATagData.size() * 2))
        .Int(static_cast<std::int32_t>(ATagPassword.size() * 2))
        .Int(ACancel ? 1 : 0)
        .Text(ATagData)
        .Text(ATagPassword)
        .Bytes();
}

// Identity and time of a file, to tell whether anything wrote it.
struct TFileStamp
{
    // Compared as a whole with the defaulted ==, so a difference in identity, write time or
    // contents fails the equality check.
    std::uint64_t Identity = 0;
    std::filesystem::file_time_type Modified{};
    std::string Bytes;
    bool operator==(const TFileStamp&) const = default;
};

TFileStamp Stamp(const std::filesystem::path& AFileName)
{
    TFileStamp stamp;
    stamp.Identity = FileIdentity(AFileName);
    std::error_code missing;
    // The error_code overload throws no exception for a missing file; on error it gives
    // file_time_type::min().
    stamp.Modified = std::filesystem::last_write_time(AFileName, missing);
    stamp.Bytes = ReadFileBytes(AFileName);
    return stamp;
}

// Link options for a client that connects to the peer's port on the local machine.
TBusinessServerInterfaceOptions LinkOptions(std::uint16_t APort)
{
    TBusinessServerInterfaceOptions options;
    options.Port = APort;
    options.ConnectTimeout = 2s;
    // A long handshake wait: the client keeps its first attempt open until the peer serves it.
    options.ReceiveTimings = {5s, 100ms, 300ms, 20ms};
    // The link thread's wait on its outgoing queue, kept short for the tests.
    options.QueuePopTimeout = 50ms;
    return options;
}

// A fresh data folder per test with the machine file written by the test, and the settings
// loaded anew from it.
class ActionManagerTest : public ::testing::Test
{
protected:
    ActionManagerTest()
    {
        // The log manager keeps the folder it finds first: the process's, not this test's.
        LogManager();
        // Created after LogManager() has run, so the logger is already tied to the process's
        // folder and not to this temporary one.
        FFolder = std::make_unique<TTempDataFolder>();
    }
    ~ActionManagerTest() override
    {
        // The manager goes first, then the settings that were loaded for it.
        FManager.reset();
        FreeClientSettings();
    }

    // The machine-wide settings file inside the temporary data folder. Each test writes this file.
    std::filesystem::path MachineFile() const
    {
        return FFolder->DataPath() / "ini" / "karvexclient.ini";
    }
    std::filesystem::path UserFile() const
    {
        // The per-user settings file under the temporary configuration home. The address test
        // expects it to exist once the manager is made.
        return FFolder->ConfigHome() / "karvex" / "ini" / "karvexclient.ini";
    }
    void WriteMachineFile(const std::string& APreSharedKey, const std::string& AGreeting)
    {
        // Each call rewrites the whole file, so a test that loops over installations starts every
        // round from its own values.
        std::filesystem::create_directories(MachineFile().parent_path());
        WriteFileBytes(MachineFile(), "[connection]\r\nserver address=127.0.0.1\r\n"
                                      "pre-shared key=" +
                                          APreSharedKey + "\r\ngreeting=" + AGreeting +
                                          "\r\nreconnect window (ms)=0\r\n");
    }
    // The reaction handler's pause is longer than any test: an answer reaches the server only
    // because it wakes the handler.
    void CreateManager(
        std::chrono::milliseconds APassPause = 1h,
        std::int32_t AMaxPendingActions = TPrintJobActionManagerOptions{}.MaxPendingActions)
    {
        // CostCenterListTimeout is read from the fixture field, so a test sets that field before
        // calling StartSession.
        TPrintJobActionManagerOptions options;
        options.Link = LinkOptions(FPeer.Port());
        options.ReactionPassPause = APassPause;
        options.MaxPendingActions = AMaxPendingActions;
        // The print-code limit is set equal to the limit for other actions. The limit tests with 3
        // therefore get three of each kind.
        options.MaxPendingPrintCodes = AMaxPendingActions;
        options.CostCenterListTimeout = FCostCenterListTimeout;
        FManager = std::make_unique<TPrintJobActionManager>(options);
    }
    // Starts the manager against the peer and serves the first login.
    void StartSession(
        std::chrono::milliseconds APassPause = 1h,
        std::int32_t AMaxPendingActions = TPrintJobActionManagerOptions{}.MaxPendingActions)
    {
        WriteMachineFile(PreSharedKeyText, GreetingText);
        CreateManager(APassPause, AMaxPendingActions);
        // Connection events are recorded by name, so tests can wait for them with FEvents.WaitFor.
        FManager->OnConnectionEstablished = [this] { FEvents.Add("established"); };
        FManager->OnConnectionRestored = [this] { FEvents.Add("restored"); };
        FManager->OnConnectionLost = [this] { FEvents.Add("lost"); };
        // The customization is recorded as "customization", then link text, URL, custom text, logo
        // size in bytes, and two booleans, separated by single spaces.
        FManager->OnCustomization = [this](const std::u16string& ALinkText,
                                           const std::u16string& ALinkURL,
                                           const std::u16string& ACustomText,
                                           std::span<const std::uint8_t> ALogo, bool AAlwaysShow,
                                           bool AShowBalance) {
            FEvents.Add("customization " + Utf16ToUtf8(ALinkText) + " " + Utf16ToUtf8(ALinkURL) +
                        " " + Utf16ToUtf8(ACustomText) + " " + std::to_string(ALogo.size()) +
                        (AAlwaysShow ? " true" : " false") + (AShowBalance ? " true" : " false"));
        };
        // Start connects on its own; the peer then accepts and serves the login, and only after
        // that is "established" awaited.
        FManager->Start();
        ASSERT_TRUE(FPeer.Accept());
        FPeer.ServeLogin(PreSharedKey, Greeting, SessionKey);
        ASSERT_TRUE(FEvents.WaitFor("established"));
        // The customization first, as ever, then the customer info.
        ExpectPacket(FPeer, 7, {}, 0);
        // Customer info (12) follows the customization (7) after each login, both with empty
        // payloads.
        ExpectPacket(FPeer, 12, {}, 0);
    }
    // The consumer deals with commands in order: once this customization is through, every
    // command sent before it is too.
    void Barrier()
    {
        // Six zero integers make the 24-byte fixed part of command 1007 with empty texts and no
        // logo.
        FPeer.SendCommand(1007, 24,
                          TTestPayload().Int(0).Int(0).Int(0).Int(0).Int(0).Int(0).Bytes());
        // Empty texts leave four spaces before the logo size of 0. The counter makes each barrier
        // wait for one more occurrence of that same event than the barrier before it.
        ASSERT_TRUE(FEvents.WaitFor("customization    0 false false", ++FBarriers));
    }
    TPrintJobActions& Actions() { return FManager->PrintJobActions(); }
    // The action at the index is there and may be shown (the consumer completes it under the
    // list's lock).
    bool IsComplete(std::int32_t AIndex)
    {
        // Hold returns a guard that keeps the list locked until the end of the scope.
        const auto hold = Actions().Hold();
        // The index is checked against Count before Items is called, so an index past the end
        // gives false.
        return AIndex < Actions().Count() && Actions().Items(AIndex)->DetailsComplete();
    }
    // Answers the action of a print job as the window does: fields, then Handled, in one step.
    void Answer(std::int32_t APrintJobID, const std::function<void(TPrintJobAction&)>& AAnswer)
    {
        // The lock is held from the lookup through MarkAnswered, so the reaction handler cannot
        // see the answer half filled in.
        const auto hold = Actions().Hold();
        TPrintJobAction* action = Actions().FindByPrintJobID(APrintJobID);
        // An ASSERT inside this void helper only leaves the helper; the calling test goes on after
        // the failure is recorded.
        ASSERT_NE(action, nullptr);
        AAnswer(*action);
        // MarkAnswered wakes the reaction handler, which sends the answer and removes the action.
        // With the one-hour pass pause, nothing else sends it.
        Actions().MarkAnswered(action);
    }
    // Nothing else was sent: the next packet the peer sees is this request.
    void ExpectNextPacketIsCustomerInfo()
    {
        // The request is queued now. If anything had been queued before it, that packet would
        // arrive first and the check would fail.
        FManager->BusinessServerInterface().GetCustomerInfo();
        ExpectPacket(FPeer, 12, {}, 0);
    }

    TKarvexTestPeer FPeer;
    TEventRecorder FEvents;
    std::size_t FBarriers = 0;
    // By default a cost-center choice waits an hour for its list. Tests that need the timeout set
    // a shorter value before StartSession.
    std::chrono::milliseconds FCostCenterListTimeout = 1h;
    std::unique_ptr<TTempDataFolder> FFolder;
    std::unique_ptr<TPrintJobActionManager> FManager;
};

} // namespace

// Only the first action for a job is kept while it is pending. Trace: job 7's print code is added,
// job 7's credential request and second code are dropped, job 8's request is added, job 8's code
// is dropped, and job 9's code is added. That leaves three actions: 7, 8 and 9.
TEST_F(ActionManagerTest, ServerCommandsBecomeActionsAndAPendingJobTakesNoSecond)
{
    StartSession();
    FPeer.SendCommand(1011, 20, JobCodePayload(7, u"Report.pdf", u"A1B2C3", u"1,25", 3));
    // The fixed part is 8 bytes: the job ID and the name length.
    FPeer.SendCommand(1009, 8, UserDetailsRequiredPayload(7, u"Other.pdf"));
    FPeer.SendCommand(1011, 20, JobCodePayload(7, u"Again.pdf", u"ZZZZZZ", u"9,99", 9));
    FPeer.SendCommand(1009, 8, UserDetailsRequiredPayload(8, u"Letter.doc"));
    FPeer.SendCommand(1011, 20, JobCodePayload(8, u"Letter.doc", u"QQQQQQ", u"0,10", 1));
    FPeer.SendCommand(1011, 20, JobCodePayload(9, u"Last.pdf", u"X", u"0", 1));
    // WaitUntil polls the count without taking the list's lock.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 3; }));

    // The lock is held for the rest of the test, so the reads below see one consistent list.
    const auto hold = Actions().Hold();
    const TPrintJobAction& code = *Actions().Items(0);
    EXPECT_EQ(code.PrintJobID(), 7);
    EXPECT_EQ(code.MessageType(), pmtJobCode);
    EXPECT_EQ(code.JobCode(), u"A1B2C3");
    EXPECT_EQ(code.DocumentName(), u"Report.pdf");
    EXPECT_EQ(code.Price(), u"1,25");
    EXPECT_EQ(code.NumberOfPages(), 3);
    // A print code needs no further data: it is complete as soon as it is added, and its answer
    // starts at pmrOk.
    EXPECT_TRUE(code.Mandatory());
    EXPECT_TRUE(code.DetailsComplete());
    EXPECT_FALSE(code.Handled());
    EXPECT_FALSE(code.OnceShown());
    EXPECT_EQ(code.Answer(), pmrOk);
    EXPECT_TRUE(code.MessageText().empty());

    const TPrintJobAction& details = *Actions().Items(1);
    EXPECT_EQ(details.PrintJobID(), 8);
    EXPECT_EQ(details.MessageType(), pmtEnterUserDetails);
    // The credential request carries no text from the server, so the action holds a fixed prompt.
    EXPECT_EQ(details.MessageText(), u"Please provide user details");
    EXPECT_EQ(details.DocumentName(), u"Letter.doc");
    EXPECT_TRUE(details.Mandatory());
    EXPECT_TRUE(details.DetailsComplete());
    EXPECT_TRUE(details.JobCode().empty());

    EXPECT_EQ(Actions().Items(2)->PrintJobID(), 9);
}

// The same flow runs twice: job 7 answered with OK and job 8 cancelled. Each time the list must be
// empty again before the next round.
TEST_F(ActionManagerTest, AnAnsweredCredentialRequestIsSentOnceWithItsCancelFlagAndRemoved)
{
    StartSession();
    // Captures the log lines for the whole loop, so the check at the end covers both rounds.
    TLogCapture log;
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "Cancel" : "OK");
        const std::int32_t job = cancel ? 8 : 7;
        FPeer.SendCommand(1009, 8, UserDetailsRequiredPayload(job, u"Report.pdf"));
        ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 1; }));
        Answer(job, [&](TPrintJobAction& AAction) {
            AAction.SetTagData(u"tag-7");
            AAction.SetTagPassword(TSecretText(u"pw-\u00E9-secret"));
            AAction.SetAnswer(pmrUserDetails);
            AAction.SetCancel(cancel);
        });
        // The password goes to the server as UTF-16 text, é included, and the cancel flag is set
        // to match the round.
        ExpectPacket(FPeer, 9, UserDetailsPayload(job, u"tag-7", u"pw-\u00E9-secret", cancel), 16);
        ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 0; }));
        // After the credentials, the next packet is the test's own request, so nothing else was
        // sent.
        ExpectNextPacketIsCustomerInfo();
    }
    // "secret" appears only in the password, so no log line may contain it. The pre-shared key's
    // text must not appear either.
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find(PreSharedKeyText), std::string::npos) << line;
    }
}

// A print code's answer is only a confirmation that it was seen. The handler removes it and sends
// nothing.
TEST_F(ActionManagerTest, AConfirmedPrintCodeIsRemovedAndNothingIsSent)
{
    StartSession();
    FPeer.SendCommand(1011, 20, JobCodePayload(7, u"Report.pdf", u"A1B2C3", u"1,25", 3));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 1; }));
    // An empty answer: the default pmrOk is kept and the action is only marked answered.
    Answer(7, [](TPrintJobAction&) {});
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 0; }));
    // Once the action is gone, the same job ID is accepted again with its new code.
    ExpectNextPacketIsCustomerInfo();

    // Once answered and gone, the same job may come again.
    FPeer.SendCommand(1011, 20, JobCodePayload(7, u"Report.pdf", u"D4E5F6", u"1,25", 3));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 1; }));
    const auto hold = Actions().Hold();
    EXPECT_EQ(Actions().Items(0)->JobCode(), u"D4E5F6");
}

// Six integers give the lengths 4, 4, 3 and 2 bytes and the flags 1 and 0. The bytes that follow
// are split as "ab" for the link text, "cd" for the URL, 3 logo bytes and "x" for the custom text.
TEST_F(ActionManagerTest, TheCustomizationReachesTheManagersListenerUnchanged)
{
    StartSession();
    FPeer.SendCommand(1007, 24,
                      TTestPayload()
                          .Int(4)
                          .Int(4)
                          .Int(3)
                          .Int(2)
                          .Int(1)
                          .Int(0)
                          .Text(u"abcd")
                          .Raw({1, 2, 3})
                          .Text(u"x")
                          .Bytes());
    // Each part reaches the listener exactly as cut from the payload, with the logo's 3 bytes and
    // always-show true.
    EXPECT_TRUE(FEvents.WaitFor("customization ab cd x 3 true false"));
}

// The manager is created but never started, so only the settings are involved.
TEST_F(ActionManagerTest, AnEmptyServerAddressTouchesNoFileAndAHostNameIsStored)
{
    WriteMachineFile(PreSharedKeyText, GreetingText);
    CreateManager();
    // Stamps taken before any change, to prove the empty address leaves both files alone.
    const TFileStamp machine = Stamp(MachineFile());
    const TFileStamp user = Stamp(UserFile());
    // Both files exist and have contents once the manager has been made.
    ASSERT_FALSE(machine.Bytes.empty());
    ASSERT_FALSE(user.Bytes.empty());

    // An empty address is ignored: neither file is touched, and the address from the machine file
    // stays in the manager and in its interface.
    FManager->SetServerAddress(u"");
    EXPECT_EQ(Stamp(MachineFile()), machine);
    EXPECT_EQ(Stamp(UserFile()), user);
    EXPECT_EQ(FManager->ServerAddress(), u"127.0.0.1");
    EXPECT_EQ(FManager->BusinessServerInterface().ServerAddress(), u"127.0.0.1");

    // A host name is stored in the client settings, written into the machine file and passed to
    // the interface.
    FManager->SetServerAddress(u"printserver.example");
    EXPECT_EQ(FManager->ServerAddress(), u"printserver.example");
    EXPECT_EQ(ClientSettings().ServerAddress(), u"printserver.example");
    EXPECT_EQ(FManager->BusinessServerInterface().ServerAddress(), u"printserver.example");
    EXPECT_NE(Stamp(MachineFile()).Bytes.find("server address=printserver.example"),
              std::string::npos);
    // The per-user file changes as well.
    EXPECT_NE(Stamp(UserFile()), user);
}

struct TInstallationCase
{
    const char* Name;
    std::string PreSharedKey;
    std::string Greeting;
    std::string Says;
};

// Each invalid installation gives exactly one ERR line naming the problem, and no connection. The
// key is never logged. A 16-digit key is too short, a 32-character key ending in G is not
// hexadecimal, and a 15-digit greeting is malformed.
TEST_F(ActionManagerTest, WithoutValidInstallationValuesStartLogsOneLineAndDoesNotConnect)
{
    const std::vector<TInstallationCase> cases = {
        {"key missing", "", GreetingText, "the pre-shared key is missing."},
        {"key too short", "0123456789ABCDEF", GreetingText, "the pre-shared key is malformed."},
        {"key not hexadecimal", "1032547698BADCFE0123456789ABCDEG", GreetingText,
         "the pre-shared key is malformed."},
        {"greeting malformed", PreSharedKeyText, "746573746772657", "the greeting is malformed."},
    };
    for (const auto& installation : cases) {
        SCOPED_TRACE(installation.Name);
        // The same folder is reused in every round; WriteMachineFile replaces the previous round's
        // file.
        WriteMachineFile(installation.PreSharedKey, installation.Greeting);
        CreateManager();
        TLogCapture log;
        FManager->Start();
        const auto lines = log.Lines();
        // Start logs exactly one line in each case.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("ERR 00000| TPrintJobActionManager --> No connection to the "
                                "BusinessServer: " +
                                installation.Says),
                  std::string::npos)
            << lines[0];
        // The empty key has nothing to search for, so the check is skipped for it.
        if (!installation.PreSharedKey.empty()) {
            EXPECT_EQ(lines[0].find(installation.PreSharedKey), std::string::npos) << lines[0];
        }
        // The peer waits 200 ms without seeing a connection attempt.
        EXPECT_FALSE(FPeer.Accept(200ms));
        EXPECT_FALSE(FManager->BusinessServerInterface().IsConnected());
        // The manager and settings are freed in each round, so the next CreateManager reads the
        // file anew.
        FManager.reset();
        FreeClientSettings();
    }
}

// PrintJobActionManager() makes the global instance on first use and returns the same one
// afterwards. Freeing it twice is allowed, and the next call makes a fresh instance with an empty
// list.
TEST_F(ActionManagerTest, TheGlobalManagerIsMadeOnceAndFreedBeforeTheSettings)
{
    WriteMachineFile(PreSharedKeyText, GreetingText);
    TPrintJobActionManager& first = PrintJobActionManager();
    EXPECT_EQ(&PrintJobActionManager(), &first);
    // The global instance reads the machine file the test wrote.
    EXPECT_EQ(first.ServerAddress(), u"127.0.0.1");
    FreePrintJobActionManager();
    FreePrintJobActionManager();
    // A new instance after the free.
    TPrintJobActionManager& second = PrintJobActionManager();
    EXPECT_EQ(second.PrintJobActions().Count(), 0);
    FreePrintJobActionManager();
}

// What the server sent and the user did, one step each, with a limit of three pending print
// codes and three other pending actions.
struct TCapCase
{
    // Also used as the test's name suffix.
    const char* Name;
    // c<n>: print code for job n; r<n>: credential request; m<n>: message to accept; i0: an
    // informational popup (no job); s<n>: job n on screen; h<n>: answered.
    std::vector<std::string> Steps;
    // The job IDs left in the list at the end, in list order.
    std::vector<std::int32_t> Kept;
    // The job named in the error line, or 0 when nothing is dropped.
    std::int32_t Dropped;
    // What the error line says instead, when it names no job.
    const char* DroppedLine = nullptr;
};

class PendingActionLimitTest : public ActionManagerTest,
                               public ::testing::WithParamInterface<TCapCase>
{
};

// Each step's letter picks what the peer sends or what the test does to the list, and the rest of
// the step is the job ID. "c1" is a print code for job 1; "i0" carries 0.
TEST_P(PendingActionLimitTest, TheOldestUnshownOfItsKindMakesRoomElseTheNewOneIsRefused)
{
    const TCapCase& row = GetParam();
    // Answered actions stay in the list for the whole test: they must not count.
    StartSession(std::chrono::hours(1), 3);
    TLogCapture log;
    // Long document names: what the list holds is what the limit bounds.
    const std::u16string name(2000, u'n');
    for (const std::string& step : row.Steps) {
        const std::int32_t job = std::stoi(step.substr(1));
        if (step[0] == 'c') {
            FPeer.SendCommand(1011, 20, JobCodePayload(job, name, u"123456", u"0,10", 1));
        } else if (step[0] == 'r') {
            FPeer.SendCommand(1009, 8, UserDetailsRequiredPayload(job, name));
        } else if (step[0] == 'm') {
            FPeer.SendCommand(1002, 12, MessageActionPayload(job, pmtAccept, name));
        } else if (step[0] == 'i') {
            // After what the server sent so far, as a window would add it.
            Barrier();
            // Called from the test thread after the barrier, so it lands behind everything the
            // peer has sent so far.
            FManager->AddInformation(name);
        } else {
            // Waits until the action is in the list, because the command may still be on its way.
            ASSERT_TRUE(WaitUntil([&] {
                const auto hold = Actions().Hold();
                return Actions().FindByPrintJobID(job) != nullptr;
            }));
            const auto hold = Actions().Hold();
            TPrintJobAction* action = Actions().FindByPrintJobID(job);
            // The flags are set directly, without MarkAnswered, so the handler is not woken and a
            // handled action stays in the list.
            if (step[0] == 's')
                action->SetOnceShown(true); // as the window's GetAction does
            else
                action->SetHandled(true);
        }
    }
    // Everything sent has been dealt with before the list is read.
    Barrier();

    std::vector<std::int32_t> kept;
    {
        const auto hold = Actions().Hold();
        for (std::int32_t i = 0; i < Actions().Count(); ++i)
            kept.push_back(Actions().Items(i)->PrintJobID());
    }
    // The list must hold exactly these jobs, in this order.
    EXPECT_EQ(kept, row.Kept);
    // The refusal or drop, if any, is logged as one line containing "actions are pending".
    const auto lines = log.LinesWith("actions are pending");
    if (row.DroppedLine != nullptr) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(row.DroppedLine), std::string::npos) << lines[0];
    } else if (row.Dropped == 0) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("for job " + std::to_string(row.Dropped) + " is dropped"),
                  std::string::npos)
            << lines[0];
    }
}

// Traces with a limit of three per kind. In OldestPrintCodeGoes, c4 drops c1, the oldest unshown
// code. In APrintCodeOnScreenStays, s1 protects job 1, so job 2 goes. In
// RequestsNeverDropAPrintCode, r4 to r6 fill the other kind and r7 is refused. In
// RequestsAndOneOnScreenRefuseANewRequest, r1 and r3 wait and m2 is on screen, so r4 is refused.
// In AnUnshownInformationMakesRoomForARequest, the information gives way to r4.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendingActionLimitTest,
    ::testing::Values(
        TCapCase{"BelowTheLimit", {"c1", "r2", "c3"}, {1, 2, 3}, 0},
        TCapCase{"OldestPrintCodeGoes", {"c1", "c2", "c3", "c4"}, {2, 3, 4}, 1},
        TCapCase{"APrintCodeOnScreenStays", {"c1", "s1", "c2", "c3", "c4"}, {1, 3, 4}, 2},
        TCapCase{"AnsweredActionsDoNotCount", {"c1", "h1", "c2", "c3", "c4"}, {1, 2, 3, 4}, 0},
        // Print codes have room of their own: what waits for an answer cannot take it.
        TCapCase{"MessagesLeavePrintCodesTheirRoom", {"m1", "m2", "m3", "c4"}, {1, 2, 3, 4}, 0},
        TCapCase{"CredentialRequestsLeavePrintCodesTheirRoom",
                 {"r1", "r2", "r3", "c4", "c5"},
                 {1, 2, 3, 4, 5},
                 0},
        // ... nor do they ever make room by dropping a print code.
        TCapCase{"RequestsNeverDropAPrintCode",
                 {"c1", "c2", "c3", "r4", "r5", "r6", "r7"},
                 {1, 2, 3, 4, 5, 6},
                 7},
        TCapCase{"MessageActionsWaitForTheirAnswerAndAreNeverDropped",
                 {"m1", "m2", "m3", "m4"},
                 {1, 2, 3},
                 4},
        TCapCase{"RequestsAndOneOnScreenRefuseANewRequest",
                 {"r1", "m2", "s2", "r3", "r4"},
                 {1, 2, 3},
                 4},
        TCapCase{"AnUnshownInformationMakesRoomForARequest",
                 {"i0", "r2", "r3", "r4"},
                 {2, 3, 4},
                 0,
                 "the information is dropped to make room for job 4"},
        TCapCase{"AFullListRefusesAnInformation",
                 {"r1", "r2", "m3", "i0"},
                 {1, 2, 3},
                 0,
                 ": the information is dropped"}),
    [](const ::testing::TestParamInfo<TCapCase>& AInfo) { return std::string(AInfo.param.Name); });

// A flood of messages the server waits an answer for, then a print code: with the product's
// limits the print code is still taken in, and it is the popup shown next.
TEST_F(ActionManagerTest, AFloodOfMessagesDoesNotStarveTheNextPrintCode)
{
    // With the product's limits, the flood fills the room for messages; the print code then uses
    // the separate room for print codes.
    StartSession();
    TLogCapture log;
    const std::int32_t limit = TPrintJobActionManagerOptions{}.MaxPendingActions;
    // Fifty messages more than the limit, each needing a reaction. Jobs 1 to limit are kept and
    // the rest are refused.
    for (std::int32_t job = 1; job <= limit + 50; ++job)
        FPeer.SendCommand(1002, 12, MessageActionPayload(job, pmtAccceptDecline, u"Colour?"));
    // Job 9999 matches none of the flood's job IDs.
    FPeer.SendCommand(1011, 20, JobCodePayload(9999, u"Report.pdf", u"A1B2C3", u"1,25", 3));
    Barrier();
    // The full room of messages plus the one print code.
    EXPECT_EQ(CountOf(Actions()), limit + 1);
    const auto hold = Actions().Hold();
    // The action the window would show next: the newest one, which is the print code.
    TPrintJobAction* next = Actions().GetAction();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->PrintJobID(), 9999);
    EXPECT_EQ(next->MessageType(), pmtJobCode);
    // Each message refused is named, with the reason.
    const auto lines = log.LinesWith("actions are pending");
    // One line for each of the 50 messages refused.
    ASSERT_EQ(lines.size(), 50u);
    // The first refusal names job 101, and the count in the line is the default limit.
    EXPECT_TRUE(lines[0].ends_with("ERR 00000| TPrintJobActionManager --> 100 actions are pending: "
                                   "the message for job 101 is dropped"))
        << lines[0];
}

// What the server sends for one job while an action of the job is pending: c print code, r
// credential request, m message to accept or decline (each with a text of its own), M the first
// message again, d details request.
struct TSameJobCase
{
    const char* Name;
    std::string Sent;
    // The job's actions in the order the window shows them, one answered after the other.
    std::string Shown;
    // The informational line about what was dropped, if anything was.
    const char* DroppedLine;
};

class SameJobTest : public ActionManagerTest, public ::testing::WithParamInterface<TSameJobCase>
{
};

TEST_P(SameJobTest, MessagesQueueBehindThePendingActionAndEveryDropIsLogged)
{
    const TSameJobCase& row = GetParam();
    // A details request then completes at once instead of waiting for a list that is never sent.
    FCostCenterListTimeout = 0ms; // a details request is shown without waiting for cost centers
    StartSession();
    TLogCapture log;
    const std::int32_t job = 7;
    // Numbers each new message's text, so 'm' gives "Colour? 1", "Colour? 2" and so on. 'M'
    // repeats the first text exactly.
    int messages = 0;
    // Any letter other than c, r, m and M sends a details request (1005) for the job.
    for (const char kind : row.Sent) {
        if (kind == 'c')
            FPeer.SendCommand(1011, 20, JobCodePayload(job, u"Report.pdf", u"A1B2C3", u"1,25", 3));
        else if (kind == 'r')
            FPeer.SendCommand(1009, 8, UserDetailsRequiredPayload(job, u"Report.pdf"));
        else if (kind == 'm' || kind == 'M')
            FPeer.SendCommand(
                1002, 12,
                MessageActionPayload(
                    job, pmtAccceptDecline,
                    u"Colour? " + Utf8ToUtf16(std::to_string(kind == 'm' ? ++messages : 1))));
        else
            FPeer.SendCommand(1005, 4, TTestPayload().Int(job).Bytes());
    }
    Barrier();
    // Maps each action back to a letter of Sent. Every other message type counts as 'm'.
    const auto kindOf = [](const TPrintJobAction& AAction) {
        switch (AAction.MessageType()) {
        case pmtJobCode:
            return 'c';
        case pmtEnterUserDetails:
            return 'r';
        case pmtCostCenter:
            return 'd';
        default:
            return 'm';
        }
    };
    std::string shown;
    // Runs one round past the expected count. In that last round the wait ends at once, and any
    // action still offered would show up as an extra letter.
    for (std::size_t i = 0; i < row.Shown.size() + 1; ++i) {
        TPrintJobAction* action = nullptr;
        ASSERT_TRUE(WaitUntil([&] {
            const auto hold = Actions().Hold();
            action = Actions().GetAction();
            // In the expected rounds, GetAction is polled until it offers an action.
            return action != nullptr || i == row.Shown.size();
        }));
        // A null action in the extra round means no further action of the job is offered.
        if (action == nullptr)
            break;
        // Nothing else of the job comes up while this one is on screen.
        {
            const auto hold = Actions().Hold();
            // Asked again while the first is still unanswered, GetAction offers nothing, so only
            // one action of a job is on screen at a time.
            EXPECT_EQ(Actions().GetAction(), nullptr);
        }
        shown += kindOf(*action);
        const auto hold = Actions().Hold();
        // Credential requests get pmrUserDetails and actions that expect a reaction get pmrAccept.
        // Print codes keep their default answer.
        if (action->MessageType() == pmtEnterUserDetails)
            action->SetAnswer(pmrUserDetails);
        else if (action->ReactionExpected())
            action->SetAnswer(pmrAccept);
        // Answering lets the handler remove the action, and only then does the job's next action
        // come up.
        Actions().MarkAnswered(action);
    }
    EXPECT_EQ(shown, row.Shown);
    // Drops because of a pending action of the same job are logged with "is pending" in the line.
    const auto lines = log.LinesWith("is pending");
    if (row.DroppedLine == nullptr) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        // These drops are logged at MSG level, not ERR like the limit refusals above.
        EXPECT_NE(lines[0].find("MSG"), std::string::npos) << lines[0];
        EXPECT_TRUE(
            lines[0].ends_with(std::string("| TPrintJobActionManager --> ") + row.DroppedLine))
            << lines[0];
    }
}

// Traces: in "cm" and "mm" the later action queues behind the first. "mmM" drops the repeat of the
// first text. "cc" drops the second code. "cr" drops the request behind the pending code. "mcm"
// drops the code behind the message, and the second message still queues.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameJobTest,
    ::testing::Values(
        TSameJobCase{"AMessageAfterAPrintCode", "cm", "cm", nullptr},
        TSameJobCase{"TwoMessages", "mm", "mm", nullptr},
        TSameJobCase{"ARepeatedMessage", "mmM", "mm",
                     "the message for job 7 is dropped: the message for job 7 is pending"},
        TSameJobCase{"ADetailsRequestAfterACredentialRequest", "rd", "rd", nullptr},
        TSameJobCase{"ARepeatedPrintCode", "cc", "c",
                     "the print code for job 7 is dropped: the print code for job 7 is pending"},
        TSameJobCase{"ACredentialRequestAfterAPrintCode", "cr", "c",
                     "the credential request for job 7 is dropped: the print code for job 7 is "
                     "pending"},
        TSameJobCase{"APrintCodeAfterAMessage", "mcm", "mm",
                     "the print code for job 7 is dropped: the message for job 7 is pending"}),
    [](const ::testing::TestParamInfo<TSameJobCase>& AInfo) {
        return std::string(AInfo.param.Name);
    });

// The reaction handler on its own, with a pass pause far longer than the test: whatever it does,
// it does in its first pass.
class ReactionHandlerTest : public ::testing::Test
{
protected:
    // The handler is tested on a bare interface that gets the keys and address directly instead of
    // from a settings file.
    ReactionHandlerTest()
    {
        // The same link options the manager tests use, pointed at this peer.
        auto options = LinkOptions(FPeer.Port());
        options.PreSharedKey = PreSharedKey;
        options.Greeting = Greeting;
        FInterface = std::make_unique<TBusinessServerInterface>(options);
        FInterface->SetServerAddress(u"127.0.0.1");
        MakeHandler(1h);
    }
    // The answer callback holds the handler's raw pointer. It is cleared before the handler, which
    // is destroyed before the list, goes away.
    ~ReactionHandlerTest() override { FActions.SetOnActionAnswered(nullptr); }
    void MakeHandler(std::chrono::milliseconds APassPause)
    {
        // Cleared before the old handler is replaced, for the same reason.
        FActions.SetOnActionAnswered(nullptr);
        FHandler = std::make_unique<TPrintJobReactionHandler>(APassPause);
        FHandler->SetBusinessServerInterface(FInterface.get());
        FHandler->SetPrintJobActions(&FActions);
    }
    // As the manager wires them: every answer in the list wakes the handler.
    void WireAnswers()
    {
        // Wakes the handler for every action marked answered.
        FActions.SetOnActionAnswered([handler = FHandler.get()] { handler->Wake(); });
    }
    void Login()
    {
        ASSERT_TRUE(FInterface->Connect());
        ASSERT_TRUE(FPeer.Accept());
        FPeer.ServeLogin(PreSharedKey, Greeting, SessionKey);
        ExpectPacket(FPeer, 7, {}, 0);
    }
    // Sets the answer and the handled flag directly, without MarkAnswered, so adding an action
    // never wakes the handler.
    void Add(std::int32_t APrintJobID, bool AHandled, TPopupMessageReactionType AAnswer)
    {
        auto action = std::make_unique<TPrintJobAction>();
        action->SetPrintJobID(APrintJobID);
        // Tag data "t" plus the job number, for example "t3". No password is set, so the password
        // field is sent empty.
        action->SetTagData(u"t" + Utf8ToUtf16(std::to_string(APrintJobID)));
        action->SetAnswer(AAnswer);
        // An action added with AHandled true counts as answered for the handler's next pass.
        action->SetHandled(AHandled);
        FActions.Add(std::move(action));
    }

    TKarvexTestPeer FPeer;
    TPrintJobActions FActions;
    std::unique_ptr<TBusinessServerInterface> FInterface;
    std::unique_ptr<TPrintJobReactionHandler> FHandler;
};

// The list is filled before Start, so the first pass finds all five actions.
TEST_F(ReactionHandlerTest, OnePassSendsAndRemovesEveryAnsweredActionInListOrder)
{
    ASSERT_TRUE(FInterface->Connect());
    ASSERT_TRUE(FPeer.Accept());
    FPeer.ServeLogin(PreSharedKey, Greeting, SessionKey);
    ExpectPacket(FPeer, 7, {}, 0);

    // Jobs 1 to 3 are handled credential requests, and each one is sent as a packet 9 in list
    // order.
    Add(1, true, pmrUserDetails);
    Add(2, true, pmrUserDetails);
    Add(3, true, pmrUserDetails);
    // Job 4 is not handled, so it stays in the list.
    Add(4, false, pmrUserDetails);
    // Handled with pmrOk: removed in the pass with nothing sent, which the customer-info check
    // below confirms.
    Add(5, true, pmrOk);
    FHandler->Start();

    // The packets come in the order 1, 2, 3, with empty passwords and the cancel flag off.
    for (const std::int32_t job : {1, 2, 3}) {
        const std::u16string tagData = u"t" + Utf8ToUtf16(std::to_string(job));
        ExpectPacket(FPeer, 9, UserDetailsPayload(job, tagData, u"", false), 16);
    }
    // After the pass, only job 4 is left.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(FActions) == 1; }));
    EXPECT_EQ(FActions.Items(0)->PrintJobID(), 4);
    // The next packet is this request, so job 5 sent nothing.
    FInterface->GetCustomerInfo();
    ExpectPacket(FPeer, 12, {}, 0);

    // The handler now sleeps for an hour; ending it does not wait for that.
    const auto started = std::chrono::steady_clock::now();
    // Destroying the handler must interrupt its one-hour sleep instead of waiting it out.
    FHandler.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// After the first pass the handler waits with no deadline at all; each answer must wake it by
// itself.
TEST_F(ReactionHandlerTest, AnAnswerWakesTheSleepingHandlerAndTheRequestLeavesAtOnce)
{
    Login();
    WireAnswers();
    FHandler->Start();
    // Nothing answered: after its first pass the handler waits with no deadline at all.
    ASSERT_TRUE(WaitUntil([&] { return FHandler->WaitsForWork(); }));
    // Added without waking the handler, since neither action is handled yet.
    Add(1, false, pmrOk);
    Add(2, false, pmrOk);
    // Job 2 is answered first and cancelled, then job 1, so each packet follows only from its own
    // answer.
    for (const auto& [job, cancel] : {std::pair{2, true}, std::pair{1, false}}) {
        SCOPED_TRACE(job);
        {
            const auto hold = FActions.Hold();
            TPrintJobAction* action = FActions.FindByPrintJobID(job);
            action->SetTagPassword(TSecretText(u"pw"));
            action->SetCancel(cancel);
            action->SetAnswer(pmrUserDetails);
            FActions.MarkAnswered(action);
        }
        // The pass pause is an hour: only the wake-up can have sent it.
        const std::u16string tagData = u"t" + Utf8ToUtf16(std::to_string(job));
        // The password is "pw", and the cancel flag matches the round.
        ExpectPacket(FPeer, 9, UserDetailsPayload(job, tagData, u"pw", cancel), 16);
        // clang before 16 cannot capture a structured binding itself.
        ASSERT_TRUE(WaitUntil([&, id = job] {
            const auto hold = FActions.Hold();
            return FActions.FindByPrintJobID(id) == nullptr;
        }));
    }
    // Both actions were removed after they were sent.
    EXPECT_EQ(FActions.Count(), 0);
    // The handler goes back to waiting without a deadline.
    ASSERT_TRUE(WaitUntil([&] { return FHandler->WaitsForWork(); }));
}

TEST_F(ReactionHandlerTest, AnIdleHandlerMakesNoPassesUntilWoken)
{
    // With a pause this short, a handler that polled would pass dozens of times below.
    MakeHandler(1ms);
    // Answers are wired to wake the handler, as in the manager.
    WireAnswers();
    // Not handled, so the first pass leaves it where it is.
    Add(1, false, pmrOk); // a print code on screen, not answered
    FHandler->Start();
    ASSERT_TRUE(WaitUntil([&] { return FHandler->WaitsForWork(); }));
    // The pass count once the handler has settled into waiting.
    const std::uint64_t passes = FHandler->Passes();
    std::this_thread::sleep_for(50ms);
    // No pass in 50 ms, although the pause is only 1 ms.
    EXPECT_EQ(FHandler->Passes(), passes);
    EXPECT_TRUE(FHandler->WaitsForWork());

    // An answered print code is removed by the pass its answer wakes, with nothing sent.
    {
        const auto hold = FActions.Hold();
        // Item 0 is the job-1 print code added above. Marking it answered is the only thing that
        // can start a new pass.
        FActions.MarkAnswered(FActions.Items(0));
    }
    ASSERT_TRUE(WaitUntil([&] { return FActions.Count() == 0; }));
    // At least one more pass ran, and it removed the code without sending anything.
    EXPECT_GT(FHandler->Passes(), passes);
}

// Runs without a link and without actions; only the deadlines wake the handler.
TEST_F(ReactionHandlerTest, ADeadlineEndsTheWaitWithoutAnAnswerAndEachRunsOnce)
{
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> calls;
    // Records the time of each deadline call under its own lock.
    FHandler->OnDeadline = [&] {
        std::lock_guard hold(lock);
        calls.push_back(std::chrono::steady_clock::now());
    };
    FHandler->Start();
    ASSERT_TRUE(WaitUntil([&] { return FHandler->WaitsForWork(); }));
    // Asked for out of order: the later one must not hide the earlier one, nor the other way.
    const auto asked = std::chrono::steady_clock::now();
    // The later deadline is asked for first.
    FHandler->WakeAt(asked + 300ms);
    // The earlier one, asked for second, must still fire first.
    FHandler->WakeAt(asked + 50ms);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard hold(lock);
        return calls.size() == 2;
    }));
    ASSERT_TRUE(WaitUntil([&] { return FHandler->WaitsForWork(); }));
    std::lock_guard hold(lock);
    ASSERT_EQ(calls.size(), 2u);
    // Neither call comes before its own deadline, and they come in deadline order.
    EXPECT_GE(calls[0], asked + 50ms);
    EXPECT_GE(calls[1], asked + 300ms);
}

// CostCenterChoices cuts each 15-unit short name at its first NUL, then removes trailing blanks.
// Leading blanks are kept, and the IDs pass through unchanged.
TEST(CostCenterChoicesTest, ShortNamesEndAtTheFirstNulAndLoseTheirTrailingBlanks)
{
    struct TRow
    {
        std::u16string Wire; // 15 code units
        std::u16string Offered;
    };
    // Rows with NULs inside are built with an explicit length, because building from a plain
    // literal stops at the first NUL. "Sales   \0garbag" gives "Sales", fifteen blanks give an
    // empty name, and so do fifteen NULs.
    const std::vector<TRow> rows = {
        {std::u16string(u"Sales\0\0\0\0\0\0\0\0\0\0", 15), u"Sales"},
        {std::u16string(u"Sales   \0garbag", 15), u"Sales"},
        {u"Marketing & PR ", u"Marketing & PR"},
        {u"ABCDEFGHIJKLMNO", u"ABCDEFGHIJKLMNO"},
        {u"  Lab 2        ", u"  Lab 2"},
        {u"               ", u""},
        {std::u16string(15, u'\0'), u""},
        {std::u16string(u"\u00C9tude\0", 6) + std::u16string(9, u'x'), u"\u00C9tude"},
    };
    TKarvexClientCostCenters wire;
    std::vector<TCostCenterChoice> expected;
    // IDs -1, 6, 13 and so on, including a negative one, must come through as they are.
    std::int32_t id = -1;
    for (const auto& row : rows) {
        // Every wire name is exactly 15 code units, as in the record.
        ASSERT_EQ(row.Wire.size(), 15u);
        TKarvexClientCostcenter costCenter{};
        costCenter.CostCenterID = id;
        std::copy(row.Wire.begin(), row.Wire.end(), costCenter.ShortName.begin());
        wire.push_back(costCenter);
        expected.push_back({id, row.Offered});
        id += 7;
    }
    EXPECT_EQ(CostCenterChoices(wire), expected);
    // An empty list gives no choices.
    EXPECT_TRUE(CostCenterChoices({}).empty());
}

namespace {

// How the window would answer a popup: the reaction, and the cost center chosen, if any.
struct TMessageCase
{
    // Also printed by the scoped trace.
    const char* Name;
    std::int32_t WireType;
    TPopupMessageType ShownAs;
    bool ReactionExpected;
    // The reaction the window would choose.
    TPopupMessageReactionType Answer;
    // What reaches the server: command and payload.
    std::uint32_t Command;
    TBytes Payload;
    std::uint32_t HeaderSize;
};

} // namespace

// The wire type decides how the message is shown. Inform (0), accept (1) and accept-or-decline (2)
// show as they are. 5 and 200 show as inform. 257 = 256 + 1 shows as accept, the same as its low
// byte 1. The 4 gives a credential request. Reactions go back as packet 2 {job, code} with OK 0,
// Accept 1 and Decline 2.
TEST_F(ActionManagerTest, AMessageActionShowsItsKindAndTheButtonPressedReachesTheServer)
{
    // The credential request row expects packet 9 and its 16-byte fixed part instead of a
    // reaction.
    const std::vector<TMessageCase> cases = {
        {"inform, OK", 0, pmtInform, true, pmrOk, 2, Ints({10, 0}), 8},
        {"accept, Accept", 1, pmtAccept, true, pmrAccept, 2, Ints({11, 1}), 8},
        {"accept or decline, Accept", 2, pmtAccceptDecline, true, pmrAccept, 2, Ints({12, 1}), 8},
        {"accept or decline, Decline", 2, pmtAccceptDecline, true, pmrDecline, 2, Ints({13, 2}), 8},
        // No print code comes with a message: the message is read and its OK sent back.
        {"print code kind, OK", 5, pmtInform, true, pmrOk, 2, Ints({14, 0}), 8},
        {"unknown kind, OK", 200, pmtInform, true, pmrOk, 2, Ints({15, 0}), 8},
        {"unknown kind beyond the lowest byte", 256 + 1, pmtAccept, true, pmrAccept, 2,
         Ints({16, 1}), 8},
        // A credential request: the credentials go back, also when cancelled, and no reaction.
        {"credential request", 4, pmtEnterUserDetails, false, pmrUserDetails, 9,
         UserDetailsPayload(17, u"tag", u"pw", false), 16},
    };
    // One session serves all the rows; each row must leave the list empty before the next one
    // starts.
    StartSession();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TMessageCase& row = cases[i];
        SCOPED_TRACE(row.Name);
        // Each row has its own job ID, from 10 upwards.
        const std::int32_t job = 10 + static_cast<std::int32_t>(i);
        FPeer.SendCommand(1002, 12, MessageActionPayload(job, row.WireType, u"Print in colour?"));
        ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 1; }));
        {
            const auto hold = Actions().Hold();
            TPrintJobAction* action = Actions().GetAction();
            ASSERT_NE(action, nullptr);
            EXPECT_EQ(action->PrintJobID(), job);
            EXPECT_EQ(action->MessageType(), row.ShownAs);
            EXPECT_EQ(action->ReactionExpected(), row.ReactionExpected);
            EXPECT_TRUE(action->Mandatory());
            // A credential request shows the fixed prompt instead of the server's text.
            EXPECT_EQ(action->MessageText(), row.ShownAs == pmtEnterUserDetails
                                                 ? u"Please provide user details"
                                                 : u"Print in colour?");
            // A message carries no document and no cost centers.
            EXPECT_TRUE(action->DocumentName().empty());
            EXPECT_TRUE(action->CostCenters().empty());
        }
        // Tag and password are set in every row, but only the credential request sends them.
        Answer(job, [&](TPrintJobAction& AAction) {
            AAction.SetAnswer(row.Answer);
            AAction.SetTagData(u"tag");
            AAction.SetTagPassword(TSecretText(u"pw"));
        });
        // Each answer produces exactly one packet, checked by command, payload and fixed-part
        // size.
        ExpectPacket(FPeer, row.Command, row.Payload, row.HeaderSize);
        ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 0; }));
    }
    ExpectNextPacketIsCustomerInfo();
}

// Default cost center 22 comes from the customer info. Message type 3 becomes a cost-center
// choice, which asks for the list with packet 4. The choice stays incomplete, and is not offered,
// until a well-formed list arrives.
TEST_F(ActionManagerTest, ACostCenterChoiceOffersTheServersListAndTheDefaultAndSendsFiveThenTwo)
{
    StartSession();
    std::vector<std::string> added;
    // Locked both where the callback appends to the list and where the test reads it.
    std::mutex addedLock;
    // As the window listens: each time an action may have become showable.
    Actions().SetOnActionAdded([&] {
        std::lock_guard hold(addedLock);
        const TPrintJobAction* last = Actions().FindByPrintJobID(30);
        added.emplace_back(last != nullptr && last->DetailsComplete() ? "complete" : "waiting");
    });
    // Sent before the message, so the default 22 is known when the choice is made.
    FPeer.SendCommand(1012, 20, CustomerInfoPayload(4711, 22, u"12,50", u"100,00", u"de"));
    FPeer.SendCommand(1002, 12, MessageActionPayload(30, 3, u"Charge to?"));
    // The list request goes out as soon as the choice is added.
    ExpectPacket(FPeer, 4, {}, 0);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 1; }));
    {
        const auto hold = Actions().Hold();
        const TPrintJobAction* action = Actions().Items(0);
        // Wire type 3 makes the choice.
        EXPECT_EQ(action->MessageType(), pmtCostCenter);
        EXPECT_EQ(action->MessageText(), u"Charge to?");
        // The default from the customer info is preselected.
        EXPECT_EQ(action->CostCenterID(), 22);
        EXPECT_TRUE(action->ReactionExpected());
        EXPECT_TRUE(action->Mandatory());
        // Not yet shown: without its list the choice is incomplete and GetAction passes it by.
        EXPECT_FALSE(action->DetailsComplete());
        EXPECT_EQ(Actions().GetAction(), nullptr);
    }
    // A list that claims more records than it holds is dropped: the choice keeps waiting.
    FPeer.SendCommand(1004, 4, TTestPayload().Int(3).Record(21, u"Sales").Bytes());
    // After the barrier, the list that claims 3 records but holds one has been dealt with and
    // dropped, and the choice is still incomplete.
    Barrier();
    EXPECT_FALSE(IsComplete(0));

    // Names padded, cut at a NUL and full length, and an ID that uses all four bytes.
    FPeer.SendCommand(1004, 4,
                      CostCenterListPayload({{21, std::u16string(u"Sales  \0zzzzzzz", 15)},
                                             {22, u"Marketing & PR "},
                                             {0x01020304, u"ABCDEFGHIJKLMNO"}}));
    ASSERT_TRUE(WaitUntil([&] { return IsComplete(0); }));
    {
        std::lock_guard hold(addedLock);
        // The callback fired twice: once when the choice was added and once when it became
        // complete.
        EXPECT_EQ(added, (std::vector<std::string>{"waiting", "complete"}));
    }
    {
        const auto hold = Actions().Hold();
        TPrintJobAction* action = Actions().GetAction();
        ASSERT_NE(action, nullptr);
        // The names are cleaned as by CostCenterChoices, and the IDs are unchanged.
        EXPECT_EQ(action->CostCenters(),
                  (std::vector<TCostCenterChoice>{
                      {21, u"Sales"}, {22, u"Marketing & PR"}, {0x01020304, u"ABCDEFGHIJKLMNO"}}));
        EXPECT_EQ(action->CostCenterID(), 22);
    }
    Answer(30, [](TPrintJobAction& AAction) {
        // A choice other than the default is sent as given.
        AAction.SetCostCenterID(0x01020304);
        AAction.SetAnswer(pmrCostCenter);
    });
    // First the cost center, packet 5 {job, ID}.
    ExpectPacket(FPeer, 5, Ints({30, 0x01020304}), 8);
    // Then the reaction, packet 2 with code 3 for a cost-center answer.
    ExpectPacket(FPeer, 2, Ints({30, 3}), 8);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 0; }));
    ExpectNextPacketIsCustomerInfo();
    // Cleared because the callback captures local variables of this test by reference.
    Actions().SetOnActionAdded(nullptr);
}

// A details request (1005) makes a cost-center choice for the job. The client sends packet 3 {job}
// and a list request. The details and the customer info fill the choice until it is shown; after
// that, later values leave it as the user sees it.
TEST_F(ActionManagerTest, ADetailsRequestAsksForTheJobAndItsCostCentersAndIsAnsweredTheSameWay)
{
    StartSession();
    FManager->OnPrintJobDetails = [this](const TKarvexPrintJobDetails& ADetails) {
        FEvents.Add("details " + std::to_string(ADetails.PrintJobID) + " " +
                    std::to_string(ADetails.CostCenterID) + " " +
                    Utf16ToUtf8(ADetails.DocumentName) + " " + Utf16ToUtf8(ADetails.Price));
    };
    // No customer info yet: no cost center to preselect.
    FPeer.SendCommand(1005, 4, Ints({40}));
    // The details request, then the list request.
    ExpectPacket(FPeer, 3, Ints({40}), 4);
    ExpectPacket(FPeer, 4, {}, 0);
    // A second request for the pending job asks for nothing more.
    FPeer.SendCommand(1005, 4, Ints({40}));
    // After the barrier, the second request for the same job has sent nothing more.
    Barrier();
    ExpectNextPacketIsCustomerInfo();
    ASSERT_EQ(CountOf(Actions()), 1);
    // No customer info has arrived yet, so nothing is preselected.
    EXPECT_EQ(Actions().Items(0)->CostCenterID(), 0);

    // The customer info that comes meanwhile gives the choice its default.
    FPeer.SendCommand(1012, 20, CustomerInfoPayload(4711, 31, u"1,00", u"", u"fr"));
    // Two IDs plus six lengths make the 32-byte fixed part. The details name cost center 9, but
    // the preselection below comes from the customer info's 31.
    FPeer.SendCommand(
        1003, 32,
        PrintJobDetailsPayload(
            40, 9, {u"Thesis.pdf", u"Floor 2", u"Held", u"14.12.2026 17:00", u"3,20", u"12 x A4"}));
    // The details are also passed to the listener unchanged.
    ASSERT_TRUE(FEvents.WaitFor("details 40 9 Thesis.pdf 3,20"));
    FPeer.SendCommand(1004, 4, CostCenterListPayload({{31, u"Research"}, {32, u"Teaching"}}));
    ASSERT_TRUE(WaitUntil([&] { return IsComplete(0); }));
    ASSERT_TRUE(FManager->CustomerInfo().has_value());
    // The manager keeps the last customer info it received.
    EXPECT_EQ(FManager->CustomerInfo()->DefaultCostCenterID, 31);
    {
        const auto hold = Actions().Hold();
        TPrintJobAction* action = Actions().GetAction();
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->MessageType(), pmtCostCenter);
        EXPECT_TRUE(action->MessageText().empty());
        EXPECT_TRUE(action->ReactionExpected());
        // The default from the customer info wins over the 9 carried by the details.
        EXPECT_EQ(action->CostCenterID(), 31);
        EXPECT_EQ(action->DocumentName(), u"Thesis.pdf");
        EXPECT_EQ(action->PrinterName(), u"Floor 2");
        EXPECT_EQ(action->Status(), u"Held");
        EXPECT_EQ(action->Submitted(), u"14.12.2026 17:00");
        EXPECT_EQ(action->Price(), u"3,20");
        EXPECT_EQ(action->PaperItems(), u"12 x A4");
        EXPECT_EQ(action->CostCenters(),
                  (std::vector<TCostCenterChoice>{{31, u"Research"}, {32, u"Teaching"}}));
    }
    // Shown now: a later customer info or details leave it as the user sees it.
    FPeer.SendCommand(1012, 20, CustomerInfoPayload(4711, 32, u"1,00", u"", u"fr"));
    // New details and a new customer info arrive after the choice was shown.
    FPeer.SendCommand(1003, 32, PrintJobDetailsPayload(40, 9, {u"Other", u"", u"", u"", u"", u""}));
    ASSERT_TRUE(FEvents.WaitFor("details 40 9 Other "));
    // The choice keeps 31 and "Thesis.pdf", as it was shown.
    EXPECT_EQ(Actions().Items(0)->CostCenterID(), 31);
    EXPECT_EQ(Actions().Items(0)->DocumentName(), u"Thesis.pdf");

    Answer(40, [](TPrintJobAction& AAction) { AAction.SetAnswer(pmrCostCenter); });
    // The preselected 31 is sent, since the answer did not change it.
    ExpectPacket(FPeer, 5, Ints({40, 31}), 8);
    // Reaction code 3 for a cost-center answer.
    ExpectPacket(FPeer, 2, Ints({40, 3}), 8);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 0; }));
    ExpectNextPacketIsCustomerInfo();
}

// With a 200 ms timeout, choices that get no list become complete with no cost centers, and one
// log line names how many choices that affected.
TEST_F(ActionManagerTest, WithoutACostCenterListInTimeEveryWaitingChoiceIsShownWithNone)
{
    // Set before StartSession, which reads it into the options.
    FCostCenterListTimeout = 200ms;
    StartSession();
    TLogCapture log;
    FPeer.SendCommand(1002, 12, MessageActionPayload(50, 3, u"Charge to?"));
    FPeer.SendCommand(1005, 4, Ints({51}));
    // One list request serves both choices.
    ExpectPacket(FPeer, 4, {}, 0);
    // Only the message's choice sent a list request. The details request's choice uses the same
    // pending request.
    ExpectPacket(FPeer, 3, Ints({51}), 4);
    // After the barrier, the customer-info check below proves that no second list request was
    // sent.
    Barrier();
    ExpectNextPacketIsCustomerInfo();
    ASSERT_TRUE(WaitUntil([&] {
        const auto hold = Actions().Hold();
        return CountOf(Actions()) == 2 && Actions().Items(0)->DetailsComplete() &&
               Actions().Items(1)->DetailsComplete();
    }));
    EXPECT_TRUE(Actions().Items(0)->CostCenters().empty());
    EXPECT_TRUE(Actions().Items(1)->CostCenters().empty());
    // One line for both choices.
    const auto lines = log.LinesWith("sent no cost centers");
    ASSERT_EQ(lines.size(), 1u);
    // The line gives the timeout in milliseconds and the number of choices that timed out.
    EXPECT_NE(lines[0].find("within 200 ms: 2 cost-center choices"), std::string::npos) << lines[0];
    // Without a list the window offers only OK.
    Answer(50, [](TPrintJobAction& AAction) { AAction.SetAnswer(pmrOk); });
    Answer(51, [](TPrintJobAction& AAction) { AAction.SetAnswer(pmrOk); });
    // OK goes back as reaction 0, in the order the answers were given.
    ExpectPacket(FPeer, 2, Ints({50, 0}), 8);
    ExpectPacket(FPeer, 2, Ints({51, 0}), 8);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 0; }));

    // The wait over, the next choice asks again. Its list comes at once; the choice after it
    // asks anew, and the earlier request's deadline, still due, neither completes it early
    // nor takes its own time-out away.
    FPeer.SendCommand(1002, 12, MessageActionPayload(52, 3, u""));
    // The earlier wait is over, so a new choice sends a new list request.
    ExpectPacket(FPeer, 4, {}, 0);
    FPeer.SendCommand(1004, 4, CostCenterListPayload({{1, u"A"}}));
    ASSERT_TRUE(WaitUntil([&] { return IsComplete(0); }));
    // This choice asks anew, even though the list for job 52 has just arrived.
    FPeer.SendCommand(1002, 12, MessageActionPayload(53, 3, u""));
    ExpectPacket(FPeer, 4, {}, 0);
    ASSERT_TRUE(WaitUntil([&] {
        const auto hold = Actions().Hold();
        return CountOf(Actions()) == 2 && Actions().Items(1)->DetailsComplete();
    }));
    EXPECT_EQ(Actions().Items(0)->CostCenters(), (std::vector<TCostCenterChoice>{{1, u"A"}}));
    // Job 52 has its list, and job 53 timed out on its own request with no cost centers.
    EXPECT_TRUE(Actions().Items(1)->CostCenters().empty());
}

// Every login, the first one and every one after a reconnect, sends the customization request and
// then the customer-info request.
TEST_F(ActionManagerTest, EveryLoginAsksForTheCustomerInfoRightBehindTheCustomization)
{
    StartSession();
    FManager->OnCustomerInfo = [this](const TKarvexCustomerInfo& A) {
        FEvents.Add("customerinfo " + std::to_string(A.CustomerID) + " " +
                    std::to_string(A.DefaultCostCenterID) + " " + Utf16ToUtf8(A.PersonalBalance) +
                    " " + Utf16ToUtf8(A.BudgetBalance) + " " + Utf16ToUtf8(A.LanguageCode));
    };
    // Nothing is stored before the server answers.
    EXPECT_FALSE(FManager->CustomerInfo().has_value());
    FPeer.CloseConnection();
    ASSERT_TRUE(FEvents.WaitFor("lost"));
    ASSERT_TRUE(FPeer.Accept());
    FPeer.ServeLogin(PreSharedKey, Greeting, SessionKey);
    ASSERT_TRUE(FEvents.WaitFor("restored"));
    // The restored session repeats the same two requests in the same order.
    ExpectPacket(FPeer, 7, {}, 0);
    ExpectPacket(FPeer, 12, {}, 0);
    ExpectNextPacketIsCustomerInfo();

    // A negative balance with a euro sign, an empty-free budget, and a language code, all passed
    // through as text.
    FPeer.SendCommand(1012, 20, CustomerInfoPayload(4711, 5, u"-3,10 \u20AC", u"20,00", u"nl"));
    ASSERT_TRUE(FEvents.WaitFor("customerinfo 4711 5 -3,10 \u20AC 20,00 nl"));
    // The stored customer info equals what the server sent, field by field.
    EXPECT_EQ(FManager->CustomerInfo(), (TKarvexCustomerInfo{.CustomerID = 4711,
                                                             .DefaultCostCenterID = 5,
                                                             .PersonalBalance = u"-3,10 \u20AC",
                                                             .BudgetBalance = u"20,00",
                                                             .LanguageCode = u"nl"}));
}

// Answers given while the link is down leave the list at once. They are sent after the next login,
// ahead of that login's customization and customer-info requests.
TEST_F(ActionManagerTest, AnswersGivenWhileTheLinkIsDownLeaveAfterTheReconnect)
{
    StartSession();
    FPeer.SendCommand(1002, 12, MessageActionPayload(60, 2, u"Print 200 pages?"));
    FPeer.SendCommand(1002, 12, MessageActionPayload(61, 3, u"Charge to?"));
    ExpectPacket(FPeer, 4, {}, 0);
    FPeer.SendCommand(1004, 4, CostCenterListPayload({{7, u"Print room"}}));
    ASSERT_TRUE(WaitUntil([&] {
        const auto hold = Actions().Hold();
        return CountOf(Actions()) == 2 && Actions().Items(1)->DetailsComplete();
    }));

    FPeer.CloseConnection();
    ASSERT_TRUE(FEvents.WaitFor("lost"));
    ASSERT_FALSE(FManager->BusinessServerInterface().IsConnected());
    // Decline, which goes out as reaction code 2.
    Answer(60, [](TPrintJobAction& AAction) { AAction.SetAnswer(pmrDecline); });
    Answer(61, [](TPrintJobAction& AAction) {
        AAction.SetCostCenterID(7);
        AAction.SetAnswer(pmrCostCenter);
    });
    // Handed to the link and gone from the list while no session is up.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 0; }));
    // The list is already empty and there is still no session.
    EXPECT_FALSE(FManager->BusinessServerInterface().IsConnected());

    ASSERT_TRUE(FPeer.Accept());
    FPeer.ServeLogin(PreSharedKey, Greeting, SessionKey);
    // The queued answers arrive in the order they were given: the decline, then the cost center 7,
    // then its reaction code 3.
    ExpectPacket(FPeer, 2, Ints({60, 2}), 8);
    ExpectPacket(FPeer, 5, Ints({61, 7}), 8);
    ExpectPacket(FPeer, 2, Ints({61, 3}), 8);
    // The login requests come only after the queued answers.
    ExpectPacket(FPeer, 7, {}, 0);
    ExpectPacket(FPeer, 12, {}, 0);
    ExpectNextPacketIsCustomerInfo();
}

// Commands that make no action are passed to the listeners as they are. The preview event shows
// the byte count and the first byte, or -1 when the preview is empty.
TEST_F(ActionManagerTest, TheServersOtherAnswersArePassedOnUnchanged)
{
    StartSession();
    FManager->OnSimplePopup = [this](const std::u16string& AMessage) {
        FEvents.Add("popup " + Utf16ToUtf8(AMessage));
    };
    FManager->OnPrintJobList = [this](const TKarvexClientJobIDList& AIDs) {
        std::string event = "list";
        for (const auto id : AIDs)
            event += " " + std::to_string(id);
        FEvents.Add(event);
    };
    FManager->OnPreview = [this](std::span<const std::uint8_t> APreview) {
        FEvents.Add("preview " + std::to_string(APreview.size()) + " " +
                    std::to_string(APreview.empty() ? -1 : APreview.front()));
    };
    FManager->OnPrintJobDetails = [this](const TKarvexPrintJobDetails& A) {
        FEvents.Add("details " + std::to_string(A.PrintJobID) + " " +
                    std::to_string(A.CostCenterID) + " " +
                    Utf16ToUtf8(A.DocumentName + u"|" + A.PrinterName + u"|" + A.Status + u"|" +
                                A.Submitted + u"|" + A.Price + u"|" + A.PaperItems));
    };
    struct TRow
    {
        std::uint32_t Command;
        std::uint32_t HeaderSize;
        TBytes Payload;
        std::string Event;
    };
    // 1001 carries a 10-byte text, which is "Hello". 1006 carries a count and then that many IDs,
    // and a count of 0 gives "list". 1008 carries three raw bytes, the first of which is 0x42, or
    // 66.
    const std::vector<TRow> rows = {
        {1001, 4, TTestPayload().Int(10).Text(u"Hello").Bytes(), "popup Hello"},
        {1006, 4, Ints({3, 5, -1, 0x7FFFFFFF}), "list 5 -1 2147483647"},
        {1006, 4, Ints({0}), "list"},
        {1003, 32, PrintJobDetailsPayload(8, 2, {u"a.pdf", u"P1", u"Held", u"now", u"1", u"A4"}),
         "details 8 2 a.pdf|P1|Held|now|1|A4"},
        {1008, 4, TTestPayload().Int(3).Raw({0x42, 0x4D, 0}).Bytes(), "preview 3 66"},
        // A details answer for a job without an action is passed on all the same.
    };
    // Each row is sent and its event awaited before the next row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Event);
        FPeer.SendCommand(row.Command, row.HeaderSize, row.Payload);
        EXPECT_TRUE(FEvents.WaitFor(row.Event));
    }
    // None of these commands added an action.
    EXPECT_EQ(CountOf(Actions()), 0);
}

// Informations carry job ID 0 but do not count as an action of the server's job 0.
TEST_F(ActionManagerTest, AnInformationBelongsToNoJobAndNeitherKeepsOutTheServersJobZero)
{
    StartSession();
    // Added before anything from the server, so it is item 0.
    FManager->AddInformation(u"The print room closes at 18:00.");
    // Job 0's message is still accepted although the information also carries job 0.
    FPeer.SendCommand(1002, 12, MessageActionPayload(0, 1, u"Accept the terms?"));
    Barrier();
    FManager->AddInformation(u"Second notice.");
    // Job 0 of the server has its action: a print code for it waits until that is answered.
    FPeer.SendCommand(1011, 20, JobCodePayload(0, u"x.pdf", u"123", u"0", 1));
    // The print code for job 0 has been dealt with; the count below shows it was not added.
    Barrier();
    // Two informations and job 0's message.
    ASSERT_EQ(CountOf(Actions()), 3);
    {
        const auto hold = Actions().Hold();
        for (const std::int32_t index : {0, 2}) {
            const TPrintJobAction* information = Actions().Items(index);
            EXPECT_EQ(information->MessageType(), pmtInform);
            // An information is not mandatory, expects no reaction, and is complete at once.
            EXPECT_EQ(information->PrintJobID(), 0);
            EXPECT_FALSE(information->Mandatory());
            EXPECT_FALSE(information->ReactionExpected());
            EXPECT_TRUE(information->DetailsComplete());
        }
        EXPECT_EQ(Actions().Items(0)->MessageText(), u"The print room closes at 18:00.");
        EXPECT_EQ(Actions().Items(1)->MessageType(), pmtAccept);
        EXPECT_EQ(Actions().Items(2)->MessageText(), u"Second notice.");
        // Newest first, as for every popup.
        EXPECT_EQ(Actions().GetAction(), Actions().Items(2));
    }
    // Informations answered go without a word to the server; the job's answer goes back.
    {
        // Held across all three: the handler removes answered ones as they come.
        const auto hold = Actions().Hold();
        // Answered out of list order under one lock. The handler removes them only after the lock
        // is released.
        for (const std::int32_t index : {2, 0, 1}) {
            TPrintJobAction* action = Actions().Items(index);
            // Only item 1, the server's message, needs Accept; the informations take OK.
            action->SetAnswer(index == 1 ? pmrAccept : pmrOk);
            Actions().MarkAnswered(action);
        }
    }
    // Only job 0's accept, reaction 1, reaches the server. The informations send nothing.
    ExpectPacket(FPeer, 2, Ints({0, 1}), 8);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 0; }));
    ExpectNextPacketIsCustomerInfo();
}

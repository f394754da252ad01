#include "actions/PrintJobActionManager.h"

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
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;

namespace {

const char PreSharedKeyText[] = "1032547698BADCFE0123456789ABCDEF";
const char GreetingText[] = "7465737467726574";
const TAESDataBlock SessionKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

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

TBytes UserDetailsRequiredPayload(std::int32_t APrintJobID, const std::u16string& ADocumentName)
{
    return TTestPayload()
        .Int(APrintJobID)
        .Int(static_cast<std::int32_t>(ADocumentName.size() * 2))
        .Text(ADocumentName)
        .Bytes();
}

std::int32_t CountOf(TPrintJobActions& AActions)
{
    return AActions.Count();
}

// Reads a packet and checks its header and the payload's Size bytes.
void ExpectPacket(TKarvexTestPeer& APeer, std::uint32_t ACommand, const TBytes& APayload,
                  std::uint32_t AHeaderSize)
{
    const TTestPeerPacket packet = APeer.ReceivePacket();
    const auto size = static_cast<std::uint32_t>(APayload.size());
    EXPECT_EQ(packet.Header,
              (TKarvexClientPacketHeader{ClientPacketMagic, ACommand, size, AHeaderSize}));
    ASSERT_GE(packet.Payload.size(), APayload.size());
    EXPECT_EQ(TBytes(packet.Payload.begin(), packet.Payload.begin() + size), APayload)
        << "command " << ACommand;
}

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
    ino_t Inode = 0;
    std::int64_t ModifiedNs = 0;
    std::string Bytes;
    bool operator==(const TFileStamp&) const = default;
};

TFileStamp Stamp(const std::filesystem::path& AFileName)
{
    TFileStamp stamp;
    struct stat info
    {
    };
    if (stat(AFileName.c_str(), &info) == 0) {
        stamp.Inode = info.st_ino;
        stamp.ModifiedNs = std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    }
    stamp.Bytes = ReadFileBytes(AFileName);
    return stamp;
}

TBusinessServerInterfaceOptions LinkOptions(std::uint16_t APort)
{
    TBusinessServerInterfaceOptions options;
    options.Port = APort;
    options.ConnectTimeout = 2s;
    // A long handshake wait: the client keeps its first attempt open until the peer serves it.
    options.ReceiveTimings = {5s, 100ms, 300ms, 20ms};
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
        FFolder = std::make_unique<TTempDataFolder>();
    }
    ~ActionManagerTest() override
    {
        FManager.reset();
        FreeClientSettings();
    }

    std::filesystem::path MachineFile() const
    {
        return FFolder->DataPath() / "ini" / "karvexclient.ini";
    }
    std::filesystem::path UserFile() const
    {
        return FFolder->ConfigHome() / "karvex" / "ini" / "karvexclient.ini";
    }
    void WriteMachineFile(const std::string& APreSharedKey, const std::string& AGreeting)
    {
        std::filesystem::create_directories(MachineFile().parent_path());
        WriteFileBytes(MachineFile(), "[connection]\r\nserver address=127.0.0.1\r\n"
                                      "pre-shared key=" +
                                          APreSharedKey + "\r\ngreeting=" + AGreeting + "\r\n");
    }
    // The reaction handler's pause is longer than any test: an answer reaches the server only
    // because it wakes the handler.
    void CreateManager(
        std::chrono::milliseconds APassPause = 1h,
        std::int32_t AMaxPendingActions = TPrintJobActionManagerOptions{}.MaxPendingActions)
    {
        TPrintJobActionManagerOptions options;
        options.Link = LinkOptions(FPeer.Port());
        options.ReactionPassPause = APassPause;
        options.MaxPendingActions = AMaxPendingActions;
        FManager = std::make_unique<TPrintJobActionManager>(options);
    }
    // Starts the manager against the peer and serves the first login.
    void StartSession(
        std::chrono::milliseconds APassPause = 1h,
        std::int32_t AMaxPendingActions = TPrintJobActionManagerOptions{}.MaxPendingActions)
    {
        WriteMachineFile(PreSharedKeyText, GreetingText);
        CreateManager(APassPause, AMaxPendingActions);
        FManager->OnConnectionEstablished = [this] { FEvents.Add("established"); };
        FManager->OnCustomization = [this](const std::u16string& ALinkText,
                                           const std::u16string& ALinkURL,
                                           const std::u16string& ACustomText,
                                           std::span<const std::uint8_t> ALogo, bool AAlwaysShow,
                                           bool AShowBalance) {
            FEvents.Add("customization " + Utf16ToUtf8(ALinkText) + " " + Utf16ToUtf8(ALinkURL) +
                        " " + Utf16ToUtf8(ACustomText) + " " + std::to_string(ALogo.size()) +
                        (AAlwaysShow ? " true" : " false") + (AShowBalance ? " true" : " false"));
        };
        FManager->Start();
        ASSERT_TRUE(FPeer.Accept());
        FPeer.ServeLogin(PreSharedKey, Greeting, SessionKey);
        ASSERT_TRUE(FEvents.WaitFor("established"));
        ExpectPacket(FPeer, 7, {}, 0);
    }
    TPrintJobActions& Actions() { return FManager->PrintJobActions(); }
    // Answers the action of a print job as the window does: fields, then Handled, in one step.
    void Answer(std::int32_t APrintJobID, const std::function<void(TPrintJobAction&)>& AAnswer)
    {
        const auto hold = Actions().Hold();
        TPrintJobAction* action = Actions().FindByPrintJobID(APrintJobID);
        ASSERT_NE(action, nullptr);
        AAnswer(*action);
        Actions().MarkAnswered(action);
    }
    // Nothing else was sent: the next packet the peer sees is this request.
    void ExpectNextPacketIsCustomerInfo()
    {
        FManager->BusinessServerInterface().GetCustomerInfo();
        ExpectPacket(FPeer, 12, {}, 0);
    }

    TKarvexTestPeer FPeer;
    TEventRecorder FEvents;
    std::unique_ptr<TTempDataFolder> FFolder;
    std::unique_ptr<TPrintJobActionManager> FManager;
};

} // namespace

TEST_F(ActionManagerTest, ServerCommandsBecomeActionsAndAPendingJobTakesNoSecond)
{
    StartSession();
    FPeer.SendCommand(1011, 20, JobCodePayload(7, u"Report.pdf", u"A1B2C3", u"1,25", 3));
    FPeer.SendCommand(1009, 8, UserDetailsRequiredPayload(7, u"Other.pdf"));
    FPeer.SendCommand(1011, 20, JobCodePayload(7, u"Again.pdf", u"ZZZZZZ", u"9,99", 9));
    FPeer.SendCommand(1009, 8, UserDetailsRequiredPayload(8, u"Letter.doc"));
    FPeer.SendCommand(1011, 20, JobCodePayload(8, u"Letter.doc", u"QQQQQQ", u"0,10", 1));
    FPeer.SendCommand(1011, 20, JobCodePayload(9, u"Last.pdf", u"X", u"0", 1));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 3; }));

    const auto hold = Actions().Hold();
    const TPrintJobAction& code = *Actions().Items(0);
    EXPECT_EQ(code.PrintJobID(), 7);
    EXPECT_EQ(code.MessageType(), pmtJobCode);
    EXPECT_EQ(code.JobCode(), u"A1B2C3");
    EXPECT_EQ(code.DocumentName(), u"Report.pdf");
    EXPECT_EQ(code.Price(), u"1,25");
    EXPECT_EQ(code.NumberOfPages(), 3);
    EXPECT_TRUE(code.Mandatory());
    EXPECT_TRUE(code.DetailsComplete());
    EXPECT_FALSE(code.Handled());
    EXPECT_FALSE(code.OnceShown());
    EXPECT_EQ(code.Answer(), pmrOk);
    EXPECT_TRUE(code.MessageText().empty());

    const TPrintJobAction& details = *Actions().Items(1);
    EXPECT_EQ(details.PrintJobID(), 8);
    EXPECT_EQ(details.MessageType(), pmtEnterUserDetails);
    EXPECT_EQ(details.MessageText(), u"Please provide user details");
    EXPECT_EQ(details.DocumentName(), u"Letter.doc");
    EXPECT_TRUE(details.Mandatory());
    EXPECT_TRUE(details.DetailsComplete());
    EXPECT_TRUE(details.JobCode().empty());

    EXPECT_EQ(Actions().Items(2)->PrintJobID(), 9);
}

TEST_F(ActionManagerTest, AnAnsweredCredentialRequestIsSentOnceWithItsCancelFlagAndRemoved)
{
    StartSession();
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
        ExpectPacket(FPeer, 9, UserDetailsPayload(job, u"tag-7", u"pw-\u00E9-secret", cancel), 16);
        ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 0; }));
        ExpectNextPacketIsCustomerInfo();
    }
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find(PreSharedKeyText), std::string::npos) << line;
    }
}

TEST_F(ActionManagerTest, AConfirmedPrintCodeIsRemovedAndNothingIsSent)
{
    StartSession();
    FPeer.SendCommand(1011, 20, JobCodePayload(7, u"Report.pdf", u"A1B2C3", u"1,25", 3));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 1; }));
    Answer(7, [](TPrintJobAction&) {});
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 0; }));
    ExpectNextPacketIsCustomerInfo();

    // Once answered and gone, the same job may come again.
    FPeer.SendCommand(1011, 20, JobCodePayload(7, u"Report.pdf", u"D4E5F6", u"1,25", 3));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Actions()) == 1; }));
    const auto hold = Actions().Hold();
    EXPECT_EQ(Actions().Items(0)->JobCode(), u"D4E5F6");
}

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
    EXPECT_TRUE(FEvents.WaitFor("customization ab cd x 3 true false"));
}

TEST_F(ActionManagerTest, AnEmptyServerAddressTouchesNoFileAndAHostNameIsStored)
{
    WriteMachineFile(PreSharedKeyText, GreetingText);
    CreateManager();
    const TFileStamp machine = Stamp(MachineFile());
    const TFileStamp user = Stamp(UserFile());
    ASSERT_FALSE(machine.Bytes.empty());
    ASSERT_FALSE(user.Bytes.empty());

    FManager->SetServerAddress(u"");
    EXPECT_EQ(Stamp(MachineFile()), machine);
    EXPECT_EQ(Stamp(UserFile()), user);
    EXPECT_EQ(FManager->ServerAddress(), u"127.0.0.1");
    EXPECT_EQ(FManager->BusinessServerInterface().ServerAddress(), u"127.0.0.1");

    FManager->SetServerAddress(u"printserver.example");
    EXPECT_EQ(FManager->ServerAddress(), u"printserver.example");
    EXPECT_EQ(ClientSettings().ServerAddress(), u"printserver.example");
    EXPECT_EQ(FManager->BusinessServerInterface().ServerAddress(), u"printserver.example");
    EXPECT_NE(Stamp(MachineFile()).Bytes.find("server address=printserver.example"),
              std::string::npos);
    EXPECT_NE(Stamp(UserFile()), user);
}

struct TInstallationCase
{
    const char* Name;
    std::string PreSharedKey;
    std::string Greeting;
    std::string Says;
};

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
        WriteMachineFile(installation.PreSharedKey, installation.Greeting);
        CreateManager();
        TLogCapture log;
        FManager->Start();
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("ERR 00000| TPrintJobActionManager --> No connection to the "
                                "BusinessServer: " +
                                installation.Says),
                  std::string::npos)
            << lines[0];
        if (!installation.PreSharedKey.empty()) {
            EXPECT_EQ(lines[0].find(installation.PreSharedKey), std::string::npos) << lines[0];
        }
        EXPECT_FALSE(FPeer.Accept(200ms));
        EXPECT_FALSE(FManager->BusinessServerInterface().IsConnected());
        FManager.reset();
        FreeClientSettings();
    }
}

TEST_F(ActionManagerTest, TheGlobalManagerIsMadeOnceAndFreedBeforeTheSettings)
{
    WriteMachineFile(PreSharedKeyText, GreetingText);
    TPrintJobActionManager& first = PrintJobActionManager();
    EXPECT_EQ(&PrintJobActionManager(), &first);
    EXPECT_EQ(first.ServerAddress(), u"127.0.0.1");
    FreePrintJobActionManager();
    FreePrintJobActionManager();
    TPrintJobActionManager& second = PrintJobActionManager();
    EXPECT_EQ(second.PrintJobActions().Count(), 0);
    FreePrintJobActionManager();
}

// What the server sent and the user did, one step each, with a limit of three pending actions.
struct TCapCase
{
    const char* Name;
    // c<n>: print code for job n; r<n>: credential request; s<n>: job n on screen; h<n>: answered.
    std::vector<std::string> Steps;
    std::vector<std::int32_t> Kept;
    // The job named in the error line, or 0 when nothing is dropped.
    std::int32_t Dropped;
};

class PendingActionLimitTest : public ActionManagerTest,
                               public ::testing::WithParamInterface<TCapCase>
{
};

TEST_P(PendingActionLimitTest, TheOldestUnshownPrintCodeMakesRoomElseTheNewOneIsRefused)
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
        } else {
            ASSERT_TRUE(WaitUntil([&] {
                const auto hold = Actions().Hold();
                return Actions().FindByPrintJobID(job) != nullptr;
            }));
            const auto hold = Actions().Hold();
            TPrintJobAction* action = Actions().FindByPrintJobID(job);
            if (step[0] == 's')
                action->SetOnceShown(true); // as the window's GetAction does
            else
                action->SetHandled(true);
        }
    }
    // The consumer deals with commands in order: once this one is through, all of them are.
    FPeer.SendCommand(1007, 24, TTestPayload().Int(0).Int(0).Int(0).Int(0).Int(0).Int(0).Bytes());
    ASSERT_TRUE(FEvents.WaitFor("customization    0 false false"));

    std::vector<std::int32_t> kept;
    {
        const auto hold = Actions().Hold();
        for (std::int32_t i = 0; i < Actions().Count(); ++i)
            kept.push_back(Actions().Items(i)->PrintJobID());
    }
    EXPECT_EQ(kept, row.Kept);
    const auto lines = log.LinesWith("actions are pending");
    if (row.Dropped == 0) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("for job " + std::to_string(row.Dropped) + " is dropped"),
                  std::string::npos)
            << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PendingActionLimitTest,
    ::testing::Values(
        TCapCase{"BelowTheLimit", {"c1", "r2", "c3"}, {1, 2, 3}, 0},
        TCapCase{"OldestPrintCodeGoes", {"c1", "c2", "c3", "c4"}, {2, 3, 4}, 1},
        TCapCase{"CredentialRequestsAreSkipped", {"r1", "c2", "c3", "r4"}, {1, 3, 4}, 2},
        TCapCase{"APrintCodeOnScreenStays", {"c1", "s1", "c2", "r3", "c4"}, {1, 3, 4}, 2},
        TCapCase{"AnsweredActionsDoNotCount", {"c1", "h1", "c2", "c3", "c4"}, {1, 2, 3, 4}, 0},
        TCapCase{
            "OnlyCredentialRequestsRefuseANewPrintCode", {"r1", "r2", "r3", "c4"}, {1, 2, 3}, 4},
        TCapCase{"CredentialRequestsAndOneOnScreenRefuseANewRequest",
                 {"r1", "c2", "s2", "r3", "r4"},
                 {1, 2, 3},
                 4}),
    [](const ::testing::TestParamInfo<TCapCase>& AInfo) { return std::string(AInfo.param.Name); });

// The reaction handler on its own, with a pass pause far longer than the test: whatever it does,
// it does in its first pass.
class ReactionHandlerTest : public ::testing::Test
{
protected:
    ReactionHandlerTest()
    {
        auto options = LinkOptions(FPeer.Port());
        options.PreSharedKey = PreSharedKey;
        options.Greeting = Greeting;
        FInterface = std::make_unique<TBusinessServerInterface>(options);
        FInterface->SetServerAddress(u"127.0.0.1");
        MakeHandler(1h);
    }
    ~ReactionHandlerTest() override { FActions.SetOnActionAnswered(nullptr); }
    void MakeHandler(std::chrono::milliseconds APassPause)
    {
        FActions.SetOnActionAnswered(nullptr);
        FHandler = std::make_unique<TPrintJobReactionHandler>(APassPause);
        FHandler->SetBusinessServerInterface(FInterface.get());
        FHandler->SetPrintJobActions(&FActions);
    }
    // As the manager wires them: every answer in the list wakes the handler.
    void WireAnswers()
    {
        FActions.SetOnActionAnswered([handler = FHandler.get()] { handler->Wake(); });
    }
    void Login()
    {
        ASSERT_TRUE(FInterface->Connect());
        ASSERT_TRUE(FPeer.Accept());
        FPeer.ServeLogin(PreSharedKey, Greeting, SessionKey);
        ExpectPacket(FPeer, 7, {}, 0);
    }
    void Add(std::int32_t APrintJobID, bool AHandled, TPopupMessageReactionType AAnswer)
    {
        auto action = std::make_unique<TPrintJobAction>();
        action->SetPrintJobID(APrintJobID);
        action->SetTagData(u"t" + Utf8ToUtf16(std::to_string(APrintJobID)));
        action->SetAnswer(AAnswer);
        action->SetHandled(AHandled);
        FActions.Add(std::move(action));
    }

    TKarvexTestPeer FPeer;
    TPrintJobActions FActions;
    std::unique_ptr<TBusinessServerInterface> FInterface;
    std::unique_ptr<TPrintJobReactionHandler> FHandler;
};

TEST_F(ReactionHandlerTest, OnePassSendsAndRemovesEveryAnsweredActionInListOrder)
{
    ASSERT_TRUE(FInterface->Connect());
    ASSERT_TRUE(FPeer.Accept());
    FPeer.ServeLogin(PreSharedKey, Greeting, SessionKey);
    ExpectPacket(FPeer, 7, {}, 0);

    Add(1, true, pmrUserDetails);
    Add(2, true, pmrUserDetails);
    Add(3, true, pmrUserDetails);
    Add(4, false, pmrUserDetails);
    Add(5, true, pmrOk);
    FHandler->Start();

    for (const std::int32_t job : {1, 2, 3}) {
        const std::u16string tagData = u"t" + Utf8ToUtf16(std::to_string(job));
        ExpectPacket(FPeer, 9, UserDetailsPayload(job, tagData, u"", false), 16);
    }
    ASSERT_TRUE(WaitUntil([&] { return CountOf(FActions) == 1; }));
    EXPECT_EQ(FActions.Items(0)->PrintJobID(), 4);
    FInterface->GetCustomerInfo();
    ExpectPacket(FPeer, 12, {}, 0);

    // The handler now sleeps for an hour; ending it does not wait for that.
    const auto started = std::chrono::steady_clock::now();
    FHandler.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(ReactionHandlerTest, AnAnswerWakesTheSleepingHandlerAndTheRequestLeavesAtOnce)
{
    Login();
    WireAnswers();
    FHandler->Start();
    // Nothing answered: after its first pass the handler waits with no deadline at all.
    ASSERT_TRUE(WaitUntil([&] { return FHandler->WaitsForWork(); }));
    Add(1, false, pmrOk);
    Add(2, false, pmrOk);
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
        ExpectPacket(FPeer, 9, UserDetailsPayload(job, tagData, u"pw", cancel), 16);
        // clang before 16 cannot capture a structured binding itself.
        ASSERT_TRUE(WaitUntil([&, id = job] {
            const auto hold = FActions.Hold();
            return FActions.FindByPrintJobID(id) == nullptr;
        }));
    }
    EXPECT_EQ(FActions.Count(), 0);
    ASSERT_TRUE(WaitUntil([&] { return FHandler->WaitsForWork(); }));
}

TEST_F(ReactionHandlerTest, AnIdleHandlerMakesNoPassesUntilWoken)
{
    // With a pause this short, a handler that polled would pass dozens of times below.
    MakeHandler(1ms);
    WireAnswers();
    Add(1, false, pmrOk); // a print code on screen, not answered
    FHandler->Start();
    ASSERT_TRUE(WaitUntil([&] { return FHandler->WaitsForWork(); }));
    const std::uint64_t passes = FHandler->Passes();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(FHandler->Passes(), passes);
    EXPECT_TRUE(FHandler->WaitsForWork());

    // An answered print code is removed by the pass its answer wakes, with nothing sent.
    {
        const auto hold = FActions.Hold();
        FActions.MarkAnswered(FActions.Items(0));
    }
    ASSERT_TRUE(WaitUntil([&] { return FActions.Count() == 0; }));
    EXPECT_GT(FHandler->Passes(), passes);
}

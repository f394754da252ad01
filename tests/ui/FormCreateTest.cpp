// The start-up of the window: command-line switches, language, server address, errors.

#include "TempDataFolder.h"
#include "actions/PrintJobActionManager.h"
#include "actions/ServerLinkStart.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"
#include "ui/Image.h"
#include "ui/MainForm.h"
#include "ui/Translation.h"

#include <QCheckBox>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

namespace {

std::u16string MachineValue(const std::u16string& ASection, const std::u16string& AKey)
{
    return TIniFile(TKarvexClientSettings::GetMachineIniFileName())
        .ReadString(ASection, AKey, u"<absent>");
}

std::u16string ServerAddressOnDisk()
{
    return MachineValue(u"connection", u"server address");
}

} // namespace

class TFormCreateTest : public QObject
{
    Q_OBJECT

private:
    struct TMessage
    {
        bool IsError;
        QString Text;
    };

    std::unique_ptr<TTempDataFolder> FFolder;
    std::unique_ptr<TfrmMain> FWindow;
    std::vector<TMessage> FMessages;

    void Run(const std::vector<std::u16string>& AParams)
    {
        FWindow = std::make_unique<TfrmMain>();
        FWindow->SetMessageBox([this](bool AIsError, const QString& AText) {
            FMessages.push_back({AIsError, AText});
        });
        FWindow->FormCreate(AParams);
    }

private slots:
    void initTestCase()
    {
        // No session bus: a notification falls back at once, the same on every machine.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/karvex-test-bus");
    }

    void init()
    {
        FFolder = std::make_unique<TTempDataFolder>();
        FMessages.clear();
        TranslationFacility().Reset();
        TranslationFacility().TextDomain(QString::fromLatin1(KarvexTextDomain));
        // The tests' own environment must not pick a language.
        qputenv("LANG", "C");
    }

    void cleanup()
    {
        FreePrintJobActionManager();
        ServerLinkStart().Relay().Reset();
        FWindow.reset();
        FreeClientSettings();
        FFolder.reset();
    }

    void languageIsStoredAppliedAndBothFilesWritten()
    {
        Run({u"-language", u"de"});
        QCOMPARE(MachineValue(u"general", u"language"), std::u16string(u"de"));
        QVERIFY(std::filesystem::exists(Utf16ToUtf8(TKarvexClientSettings::GetUserIniFileName())));
        QCOMPARE(FWindow->cbKeepUserDetails->text(), QStringLiteral("Benutzerdetails bewahren"));
        QVERIFY(FWindow->tmrActions->isActive());
        QVERIFY(FMessages.empty());
    }

    void languageAsLastParameterStoresAnEmptyLanguage()
    {
        Run({u"-languagede"});
        QCOMPARE(MachineValue(u"general", u"language"), std::u16string(u"de"));
        cleanup();
        init();
        Run({u"-language"});
        QCOMPARE(MachineValue(u"general", u"language"), std::u16string());
        QCOMPARE(FWindow->cbKeepUserDetails->text(), QStringLiteral("keep user details"));
    }

    void serverSwitchForms_data()
    {
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<QString>("stored");
        QTest::newRow("colon") << QStringList{"-server:host1"} << "host1";
        QTest::newRow("slash, next parameter") << QStringList{"/SERVER", "host1"} << "host1";
        QTest::newRow("followed by a switch")
            << QStringList{"-server", "-language", "de"} << "127.0.0.1";
        QTest::newRow("absent") << QStringList{} << "127.0.0.1";
    }

    void serverSwitchForms()
    {
        QFETCH(QStringList, params);
        QFETCH(QString, stored);
        std::vector<std::u16string> args;
        for (const QString& param : params)
            args.push_back(param.toStdU16String());
        Run(args);
        QCOMPARE(ServerAddressOnDisk(), stored.toStdU16String());
        QCOMPARE(PrintJobActionManager().BusinessServerInterface().ServerAddress(),
                 stored.toStdU16String());
    }

    void allowDetailsStorageIsStored()
    {
        Run({u"/allowdetailsstorage"});
        QCOMPARE(MachineValue(u"general", u"allow user to store tag details"),
                 std::u16string(u"1"));
    }

    void helpIsShownAndTheOtherSwitchesStillApply()
    {
        Run({u"-?", u"-server", u"host1"});
        QCOMPARE(FMessages.size(), std::size_t(1));
        QVERIFY(!FMessages[0].IsError);
        QCOMPARE(FMessages[0].Text,
                 QStringLiteral("available switches: -language <languagecode>, "
                                "-allowdetailsstorage, -server <serveraddress>"));
        QCOMPARE(ServerAddressOnDisk(), std::u16string(u"host1"));
        QVERIFY(FWindow->tmrActions->isActive());
        // Then the client ends: once the message loop runs, it is asked to quit.
        QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(1); });
        QCOMPARE(QCoreApplication::exec(), 0);
    }

    // The entry starts the link before the window is built: a customization the link hands over
    // meanwhile reaches the window once it is made, and the link is not started twice.
    void customizationThatCameBeforeTheWindowReachesIt()
    {
        ServerLinkStart().StartEarly();
        TPrintJobActionManager& manager = PrintJobActionManager();
        QVERIFY(manager.OnCustomization);
        // As the link's command consumer thread does, while no window exists.
        std::thread consumer([&manager] {
            manager.OnCustomization(u"Our shop", u"https://shop.example/", u"custom", {}, false,
                                    false);
        });
        consumer.join();

        Run({});
        QCOMPARE(FWindow->imgLogo->toolTip(), QStringLiteral("Our shop"));
        QVERIFY(FWindow->tmrActions->isActive());
        QVERIFY(FMessages.empty());

        // From now on each one goes to the window (queued from the consumer thread).
        std::thread later(
            [&manager] { manager.OnCustomization(u"Renamed", u"", u"", {}, false, false); });
        later.join();
        QTRY_COMPARE(FWindow->imgLogo->toolTip(), QStringLiteral("Renamed"));
    }

    // What the link hands over before the window exists (the customer info, simple messages)
    // reaches it once it is made: the balance in the tray, in the server's language since no
    // language was chosen here, and a message the desktop could not show as a popup.
    void customerInfoAndMessagesThatCameBeforeTheWindowReachIt()
    {
        ServerLinkStart().StartEarly();
        TPrintJobActionManager& manager = PrintJobActionManager();
        std::thread consumer([&manager] {
            manager.OnCustomerInfo({.CustomerID = 7,
                                    .DefaultCostCenterID = 20,
                                    .PersonalBalance = u"\u20ac 3,00",
                                    .BudgetBalance = u"\u20ac 50,00",
                                    .LanguageCode = u"de-DE"});
            manager.OnSimplePopup(u"Paper is low on floor 2.");
        });
        consumer.join();

        Run({});
        QVERIFY(FMessages.empty());
        QTRY_VERIFY(FWindow->Trayicon->toolTip().contains(
            QStringLiteral("Pers\u00f6nliches Guthaben: \u20ac 3,00")));
        QCOMPARE(FWindow->PersonalBalance(), QStringLiteral("\u20ac 3,00"));
        TPrintJobActions& actions = manager.PrintJobActions();
        const auto information = [&actions]() -> const TPrintJobAction* {
            const auto hold = actions.Hold();
            return actions.Count() == 1 ? actions.Items(0) : nullptr;
        };
        QTRY_VERIFY(information() != nullptr);
        QCOMPARE(information()->MessageType(), pmtInform);
        QCOMPARE(information()->MessageText(), u"Paper is low on floor 2.");
        QVERIFY(!information()->Mandatory());
        QVERIFY(!information()->ReactionExpected());
    }

    // A language chosen on the command line holds over the server's.
    void aLanguageChosenHereHoldsOverTheServers()
    {
        Run({u"-language", u"en"});
        std::thread consumer([] {
            PrintJobActionManager().OnCustomerInfo({.CustomerID = 7,
                                                    .DefaultCostCenterID = 20,
                                                    .PersonalBalance = u"1,00",
                                                    .BudgetBalance = u"",
                                                    .LanguageCode = u"de"});
        });
        consumer.join();
        QTRY_VERIFY(
            FWindow->Trayicon->toolTip().contains(QStringLiteral("Personal balance: 1,00")));
        QCOMPARE(TranslationFacility().CurrentLanguage(), QStringLiteral("en"));
    }

    // The tray's menu asks the server for the customer info again, only once the link runs.
    void openingTheTrayMenuAsksForTheCustomerInfo_data()
    {
        QTest::addColumn<bool>("key");
        QTest::newRow("link started") << true;
        QTest::newRow("no pre-shared key: no link") << false;
    }

    void openingTheTrayMenuAsksForTheCustomerInfo()
    {
        QFETCH(bool, key);
        if (key) {
            std::filesystem::create_directories(
                std::filesystem::path(Utf16ToUtf8(TKarvexClientSettings::GetMachineIniFileName()))
                    .parent_path());
            TIniFile machine(TKarvexClientSettings::GetMachineIniFileName());
            machine.WriteString(u"connection", u"pre-shared key",
                                u"00112233445566778899AABBCCDDEEFF");
        }
        // Nothing listens there: what is asked waits in the send queue.
        Run({u"-server", u"127.0.0.1:1"});
        TBusinessServerInterface& link = PrintJobActionManager().BusinessServerInterface();
        QCOMPARE(link.HasPreSharedKey(), key);
        const std::size_t before = link.SendQueueCount();
        FWindow->pmSysTray->popup(QPoint(10, 10));
        FWindow->pmSysTray->hide();
        QCOMPARE(link.SendQueueCount(), before + (key ? 1 : 0));
    }

    // An early start that fails is left to the window's start-up, which meets the failure at its
    // own step and shows it.
    void anEarlyStartThatFailsIsShownByTheWindow()
    {
        std::filesystem::create_directories(
            Utf16ToUtf8(TKarvexClientSettings::GetMachineIniFileName()));
        ServerLinkStart().StartEarly();
        Run({});
        QCOMPARE(FMessages.size(), std::size_t(1));
        QVERIFY(FMessages[0].IsError);
        QVERIFY2(FMessages[0].Text.contains(QStringLiteral("karvexclient.ini")),
                 qPrintable(FMessages[0].Text));
        QVERIFY(!FWindow->tmrActions->isActive());
    }

    void failingStepIsShownAndEndsTheStartUp()
    {
        // A folder where the machine file should be: the settings cannot be written.
        std::filesystem::create_directories(
            Utf16ToUtf8(TKarvexClientSettings::GetMachineIniFileName()));
        Run({u"-language", u"de"});
        QCOMPARE(FMessages.size(), std::size_t(1));
        QVERIFY(FMessages[0].IsError);
        QVERIFY2(FMessages[0].Text.contains(QStringLiteral("karvexclient.ini")),
                 qPrintable(FMessages[0].Text));
        QVERIFY(!FWindow->tmrActions->isActive());
        QVERIFY(FWindow->isHidden());
    }
};

QTEST_MAIN(TFormCreateTest)
#include "FormCreateTest.moc"

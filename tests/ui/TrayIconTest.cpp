#include "ui/TrayIcon.h"

#include "PrivateNotificationBus.h"
#include "TempDataFolder.h"
#include "log/LogManager.h"
#include "platform/FileUtils.h"
#include "ui/DesktopNotifications.h"
#include "ui/Translation.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QtTest>
#include <memory>
#include <thread>

namespace {

const QString Product = QStringLiteral("Karvex Pravona mini client");
const QString NoTrayLine =
    QStringLiteral("No system tray found, the connection state is shown as notifications.");

} // namespace

class TTrayIconTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TTempDataFolder> FData;
    // Declared before the window: the bus goes after the window and the icon that use it.
    std::unique_ptr<TPrivateBus> FBus;
    std::unique_ptr<QWidget> FWindow;

    // A tray icon on a window; the desktop has a tray from try AFoundAt on (0: never).
    TTrayIcon* NewTray(int AFoundAt, int* ATries = nullptr,
                       std::optional<QDBusConnection> ABus = std::nullopt)
    {
        auto tries = std::make_shared<int>(0);
        TTrayIconOptions options;
        options.Tries = 3;
        options.RetryInterval = std::chrono::milliseconds(1);
        options.TrayAvailable = [tries, AFoundAt, ATries] {
            ++*tries;
            if (ATries)
                *ATries = *tries;
            return AFoundAt != 0 && *tries >= AFoundAt;
        };
        options.NotificationBus = std::move(ABus);
        return new TTrayIcon(FWindow.get(), std::move(options));
    }

    // The log of the whole run: once read, the process logs no more.
    static QByteArray FinalLogText()
    {
        const std::filesystem::path file(LogManager().LogFileName());
        // Writes everything queued.
        FreeLogManager();
        return QByteArray::fromStdString(ReadFileBytes(file));
    }

private slots:
    void initTestCase()
    {
        FData = std::make_unique<TTempDataFolder>();
        LogManager();
    }

    void cleanupTestCase()
    {
        FreeLogManager();
        FData.reset();
    }

    void init()
    {
        FWindow = std::make_unique<QWidget>();
        UseLanguage(QStringLiteral("en"));
    }

    void cleanup()
    {
        FWindow.reset();
        FBus.reset();
    }

    // The menu holds only what the user sees: the desktop's tray exports it on the session bus,
    // where any program of the user could choose a hidden item. Close is the window's own.
    void MenuHoldsTheStateAndAboutAndCloseStaysOutsideIt()
    {
        TTrayIcon* tray = NewTray(1);
        QCOMPARE(tray->Trayicon->contextMenu(), tray->pmSysTray);
        QCOMPARE(tray->pmSysTray->actions(),
                 (QList<QAction*>{tray->miState, tray->miAccountSeparator, tray->miPrintJobs,
                                  tray->miAbout}));
        for (QAction* item : tray->pmSysTray->actions())
            QVERIFY2(item->isVisible(), qPrintable(item->objectName()));
        QCOMPARE(tray->miState->text(), QStringLiteral("Not connected to the server"));
        QVERIFY(!tray->miState->isEnabled());
        QVERIFY(tray->miAccountSeparator->isSeparator());
        QCOMPARE(tray->miAbout->text(), QStringLiteral("About"));
        QVERIFY(tray->miAbout->isEnabled());
        QCOMPARE(tray->Close1->text(), QStringLiteral("Close"));
        QVERIFY(!tray->Close1->isVisible());
        QCOMPARE(tray->Trayicon->toolTip(), Product + "\nNot connected to the server");
        // No theme here has our names: our own 64 by 64 picture stands in.
        QVERIFY(!tray->Trayicon->icon().isNull());
        QCOMPARE(tray->Trayicon->icon().availableSizes().value(0), QSize(64, 64));

        QSignalSpy close(tray, &TTrayIcon::CloseRequested);
        tray->Close1->trigger();
        QCOMPARE(close.count(), 1);
    }

    // An event for an item that is hidden, disabled or not in the menu (as another program can
    // send one through the exported menu) does nothing.
    void ItemsTheUserCannotChooseDoNothing()
    {
        int opened = 0;
        TTrayIconOptions options;
        options.TrayAvailable = [] { return true; };
        options.OpenPrintJobs = [&opened] { ++opened; };
        auto* tray = new TTrayIcon(FWindow.get(), std::move(options));
        QSignalSpy jobs(tray, &TTrayIcon::PrintJobsRequested);
        tray->miAbout->setVisible(false);
        tray->miAbout->trigger();
        QVERIFY(!tray->AboutBox());
        tray->miPrintJobs->setEnabled(false);
        tray->miPrintJobs->activate(QAction::Trigger);
        tray->miPrintJobs->setEnabled(true);
        tray->pmSysTray->removeAction(tray->miPrintJobs);
        tray->miPrintJobs->trigger();
        QCOMPARE(jobs.count(), 0);
        tray->pmSysTray->insertAction(tray->miAbout, tray->miPrintJobs);
        tray->miPrintJobs->trigger();
        QCOMPARE(jobs.count(), 1);
        QCOMPARE(opened, 1);
        tray->miAbout->setVisible(true);
        tray->miAbout->trigger();
        QVERIFY(tray->AboutBox());
    }

    void StateShowsInTheHintAndTheMenu_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("about");
        QTest::newRow("en connected") << "en" << int(csConnected) << "Connected to the server"
                                      << "About";
        QTest::newRow("en connecting") << "en" << int(csConnecting) << "Connecting to the server"
                                       << "About";
        QTest::newRow("en lost") << "en" << int(csNotConnected) << "Not connected to the server"
                                 << "About";
        QTest::newRow("de connected") << "de" << int(csConnected) << "Mit dem Server verbunden"
                                      << "Über";
        QTest::newRow("nl lost") << "nl" << int(csNotConnected) << "Niet verbonden met de server"
                                 << "Over";
        QTest::newRow("es connecting") << "es" << int(csConnecting) << "Conectando con el servidor"
                                       << "Acerca de";
        QTest::newRow("pt connected") << "pt_BR" << int(csConnected) << "Ligado ao servidor"
                                      << "Sobre";
        QTest::newRow("fr stays English") << "fr" << int(csConnected) << "Connected to the server"
                                          << "About";
    }

    void StateShowsInTheHintAndTheMenu()
    {
        QFETCH(QString, language);
        QFETCH(int, state);
        QFETCH(QString, text);
        QFETCH(QString, about);
        TTrayIcon* tray = NewTray(1);
        UseLanguage(language);
        // From another state first, so that the change is one.
        tray->SetConnectionState(state == csConnected ? csConnecting : csConnected);
        tray->SetConnectionState(TConnectionState(state));
        QCOMPARE(tray->ConnectionState(), TConnectionState(state));
        QCOMPARE(tray->Trayicon->toolTip(), Product + "\n" + text);
        QCOMPARE(tray->miState->text(), text);
        QCOMPARE(tray->miAbout->text(), about);
    }

    // The balances as the server sent them: disabled rows at the top of the menu, above the
    // state, and lines in the hint; one that is empty is not shown.
    void BalanceShowsAtTheTopOfTheMenuAndInTheHint_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("personal");
        QTest::addColumn<QString>("budget");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("both") << "en"
                              << "\u20ac 12,50"
                              << "\u20ac 100,00"
                              << QStringList{"Personal balance: \u20ac 12,50",
                                             "Budget balance: \u20ac 100,00"};
        QTest::newRow("no budget") << "en"
                                   << "12.50 CHF"
                                   << "" << QStringList{"Personal balance: 12.50 CHF"};
        QTest::newRow("German") << "de"
                                << "12,50 \u20ac"
                                << "3 Seiten"
                                << QStringList{"Pers\u00f6nliches Guthaben: 12,50 \u20ac",
                                               "Budget-Guthaben: 3 Seiten"};
        QTest::newRow("as sent, markup and all")
            << "en"
            << "<b>R&D</b> %1"
            << "" << QStringList{"Personal balance: <b>R&D</b> %1"};
    }

    void BalanceShowsAtTheTopOfTheMenuAndInTheHint()
    {
        QFETCH(QString, language);
        QFETCH(QString, personal);
        QFETCH(QString, budget);
        QFETCH(QStringList, rows);
        UseLanguage(language);
        TTrayIcon* tray = NewTray(1);
        tray->SetConnectionState(csConnected);
        tray->SetBalance(personal, budget);
        const QList<QAction*> actions = tray->pmSysTray->actions();
        const qsizetype balances = actions.size() - 4;
        QCOMPARE(balances, rows.size());
        QCOMPARE(actions.mid(balances), (QList<QAction*>{tray->miState, tray->miAccountSeparator,
                                                         tray->miPrintJobs, tray->miAbout}));
        QStringList shown;
        for (QAction* row : actions.mid(0, balances)) {
            QVERIFY(row == tray->miPersonalBalance || row == tray->miBudgetBalance);
            QVERIFY(!row->isEnabled());
            QVERIFY(row->isVisible());
            // The menu draws "&&" as one "&".
            shown << row->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
        }
        QCOMPARE(shown, rows);
        QCOMPARE(tray->Trayicon->toolTip(),
                 (QStringList{Product, TTrayIcon::StateText(csConnected)} + rows).join('\n'));
        // A later one replaces it; an empty one leaves the menu rather than being hidden in it.
        tray->SetBalance(QStringLiteral("0,00"), QString());
        QCOMPARE(tray->pmSysTray->actions(),
                 (QList<QAction*>{tray->miPersonalBalance, tray->miState, tray->miAccountSeparator,
                                  tray->miPrintJobs, tray->miAbout}));
        QVERIFY(tray->Trayicon->toolTip().endsWith(TTrayIcon::PersonalBalanceText("0,00")));
        for (QAction* item : tray->pmSysTray->actions())
            QVERIFY2(item->isVisible(), qPrintable(item->objectName()));
    }

    // The first balance comes while the menu is open (it is asked for as the menu opens): the
    // menu grows by two rows, and one opened in the screen's corner stays on the screen.
    void MenuOpenInTheCornerStaysOnScreenWhenTheBalanceComes()
    {
        TTrayIcon* tray = NewTray(1);
        const QRect area = tray->pmSysTray->screen()->availableGeometry();
        tray->pmSysTray->popup(area.bottomRight());
        const QRect before = tray->pmSysTray->geometry();
        QVERIFY2(area.contains(before), "the menu opened off the screen");
        tray->SetBalance(QStringLiteral("12.50 EUR, and a long remark on the account"),
                         QStringLiteral("40.00 EUR"));
        const QRect after = tray->pmSysTray->geometry();
        QVERIFY2(after.height() > before.height() && after.width() > before.width(),
                 "the menu did not grow with the balance rows");
        QVERIFY2(area.contains(after), "the menu reaches past the screen's edge");
        tray->pmSysTray->hide();
    }

    // The menu tells when it opens, so that the balances can be asked for again.
    void OpeningTheMenuIsTold()
    {
        TTrayIcon* tray = NewTray(1);
        QSignalSpy opening(tray, &TTrayIcon::MenuAboutToShow);
        tray->pmSysTray->popup(QPoint(10, 10));
        QCOMPARE(opening.count(), 1);
        tray->pmSysTray->hide();
    }

    void AboutNamesTheProductAndItsVersion()
    {
        TTrayIcon* tray = NewTray(1);
        tray->miAbout->trigger();
        QMessageBox* box = tray->AboutBox();
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QCOMPARE(box->windowTitle(), Product);
        const QString version = QString::fromStdU16String(GetApplicationVersion());
        QVERIFY(!version.isEmpty());
        QCOMPARE(box->text(), Product + "\nVersion " + version);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        // A second click raises the same box.
        tray->miAbout->trigger();
        QCOMPARE(tray->AboutBox(), box);
        box->close();
        QTRY_VERIFY(!tray->AboutBox());
    }

    void ATrayThatComesLateIsTaken()
    {
        int tries = 0;
        TTrayIcon* tray = NewTray(2, &tries);
        tray->Show();
        QTRY_VERIFY(tray->Settled());
        QVERIFY(tray->HasTray());
        QCOMPARE(tries, 2);
        // The run's log has no line about a missing tray from this case (the last case counts).
    }

    void WithATrayTheStateStaysInTheHint()
    {
        FBus = std::make_unique<TPrivateBus>();
        TPrivateBus& bus = *FBus;
        QVERIFY2(bus.IsUp(), "no private bus");
        TFakeNotificationService service({QStringLiteral("body")});
        QDBusConnection serviceBus = bus.Connect(QStringLiteral("hint-service"));
        QVERIFY(service.Register(serviceBus, TDesktopNotifications::DefaultService));
        TTrayIcon* tray = NewTray(1, nullptr, bus.Connect(QStringLiteral("hint-client")));
        tray->Show();
        QVERIFY(tray->HasTray());
        tray->SetConnectionState(csConnected);
        tray->SetConnectionState(csNotConnected);
        // A notification sent now is the first the service sees.
        QSignalSpy settled(&tray->Notifications(), &TDesktopNotifications::Settled);
        tray->Notifications().Notify(QStringLiteral("probe"), Product, QStringLiteral("probe"));
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 1, 10000);
        QCOMPARE(service.Shown.size(), 1u);
        QCOMPARE(service.Shown[0].Body, QStringLiteral("probe"));
    }

    // The link's events come from its receive thread; the icon follows them on its own thread,
    // and once it is gone the relay calls nothing.
    void FollowsTheLinkThroughTheRelay()
    {
        TConnectionStateRelay relay;
        relay.Deliver(csConnecting);
        TTrayIcon* tray = NewTray(1);
        tray->AttachTo(relay);
        QTRY_COMPARE(tray->ConnectionState(), csConnecting);
        std::thread link([&relay] { relay.Deliver(csConnected); });
        link.join();
        QTRY_COMPARE(tray->ConnectionState(), csConnected);
        QCOMPARE(tray->miState->text(), QStringLiteral("Connected to the server"));
        delete tray;
        std::thread later([&relay] { relay.Deliver(csNotConnected); });
        later.join();
        QCoreApplication::processEvents();
    }

    // Without a tray the tries end, the log says so once, and the state goes out as notifications
    // of one topic: the connection state while the tray was looked for, then each change but
    // the start of a connection attempt.
    void WithoutATrayTheStateGoesOutAsNotifications()
    {
        FBus = std::make_unique<TPrivateBus>();
        TPrivateBus& bus = *FBus;
        QVERIFY2(bus.IsUp(), "no private bus");
        TFakeNotificationService service({QStringLiteral("body")});
        QDBusConnection serviceBus = bus.Connect(QStringLiteral("tray-service"));
        QVERIFY(service.Register(serviceBus, TDesktopNotifications::DefaultService));

        int tries = 0;
        TTrayIcon* tray = NewTray(0, &tries, bus.Connect(QStringLiteral("tray-client")));
        QSignalSpy settled(&tray->Notifications(), &TDesktopNotifications::Settled);
        tray->SetConnectionState(csConnecting);
        tray->Show();
        tray->SetConnectionState(csConnected);
        QTRY_VERIFY(tray->Settled());
        QVERIFY(!tray->HasTray());
        QCOMPARE(tries, 3);
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 1, 10000);

        tray->SetConnectionState(csNotConnected);
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 2, 10000);
        tray->SetConnectionState(csConnecting);
        tray->SetConnectionState(csConnected);
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 3, 10000);
        // Offered again (a panel restarted): still one line.
        tray->Show();
        QTRY_VERIFY(tries == 6);

        QStringList bodies;
        for (const TShownNotification& shown : service.Shown) {
            bodies << shown.Body;
            QCOMPARE(shown.Summary, Product);
        }
        QCOMPARE(bodies, (QStringList{QStringLiteral("Connected to the server"),
                                      QStringLiteral("Not connected to the server"),
                                      QStringLiteral("Connected to the server")}));
        QCOMPARE(service.Shown[0].ReplacesId, 0u);
        QCOMPARE(service.Shown[1].ReplacesId, service.Shown[0].Id);
        QCOMPARE(service.Shown[2].ReplacesId, service.Shown[0].Id);
        // One line for the whole run: the cases before found a tray, and a second search that
        // found none again says nothing new.
        QCOMPARE(FinalLogText().count(NoTrayLine.toUtf8()), 1);
    }
};

QTEST_MAIN(TTrayIconTest)
#include "TrayIconTest.moc"

/*
 * Tests TDesktopNotifications on a private D-Bus bus against three kinds of peer: a fake
 * notification service that records each call, a hung service that never answers, and no service
 * at all. Each case builds a fresh bus, connects the client under its own connection name,
 * installs a fallback callback, and drives the event loop until the Settled signal has fired once
 * per Notify call. Only then does it check the service's records and the client's counters
 * (Delivered, FellBack, Outstanding, Waiting). cleanup drops the bus after every case, so no
 * service or connection carries over.
 */
#include "ui/DesktopNotifications.h"

#include "PrivateNotificationBus.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>
#include <chrono>
#include <memory>

namespace {

// The well-known name that the fake and hung services register and that the client is pointed at.
const QString Service = QStringLiteral("org.freedesktop.Notifications");

} // namespace

class TDesktopNotificationsTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TPrivateBus> FBus;
    // Qt keeps named bus connections process-wide and hands back an existing one for a reused
    // name, so this counter gives every case's service connection a new name: service1, service2,
    // and so on.
    int FRun = 0;

    // A fresh bus for each case, with the service on it when ACapabilities is given.
    std::unique_ptr<TFakeNotificationService> StartBus(std::optional<QStringList> ACapabilities)
    {
        // The bus is always replaced first. Callers can check FBus->IsUp() to tell a bus that
        // failed from a case that asked for no service, since both return nullptr.
        FBus = std::make_unique<TPrivateBus>();
        if (!FBus->IsUp())
            return nullptr;
        if (!ACapabilities)
            return nullptr;
        auto service = std::make_unique<TFakeNotificationService>(*ACapabilities);
        QDBusConnection serviceBus = FBus->Connect(QStringLiteral("service%1").arg(++FRun));
        if (!service->Register(serviceBus, Service))
            return nullptr;
        return service;
    }

    // Settled is emitted once per notification handled. QTRY keeps the event loop running while it
    // polls, for up to 10 s, so bus replies and time-outs are processed.
    static void WaitSettled(QSignalSpy& ASpy, int ACount)
    {
        QTRY_COMPARE_WITH_TIMEOUT(ASpy.count(), ACount, 10000);
    }

private slots:
    // Runs after the test function has returned, so the client and service objects declared in the
    // case are already gone when the bus goes.
    void cleanup() { FBus.reset(); }

    // Worked case: two notifications under topic "connection", then one under "message". The
    // second must carry the first's Id as ReplacesId; the third must carry 0 and get a new Id.
    void TheServiceShowsItAndATopicReplacesItsLastOne()
    {
        auto service = StartBus(QStringList{QStringLiteral("body")});
        QVERIFY2(service, "no private bus with the service");
        TDesktopNotifications notifications(nullptr, Service,
                                            FBus->Connect(QStringLiteral("client-replace")));
        bool fellBack = false;
        notifications.SetFallback([&fellBack](const QString&, const QString&) {
            fellBack = true;
            return true;
        });
        QSignalSpy settled(&notifications, &TDesktopNotifications::Settled);

        notifications.Notify(QStringLiteral("connection"), QStringLiteral("Title"),
                             QStringLiteral("Connected"));
        WaitSettled(settled, 1);
        notifications.Notify(QStringLiteral("connection"), QStringLiteral("Title"),
                             QStringLiteral("Lost"));
        WaitSettled(settled, 2);
        notifications.Notify(QStringLiteral("message"), QStringLiteral("Title"),
                             QStringLiteral("Other"));
        WaitSettled(settled, 3);

        QVERIFY(!fellBack);
        QCOMPARE(notifications.Delivered(), 3);
        // The first argument of Settled is true when the service took the notification; the
        // fallback case below expects false.
        QCOMPARE(settled.at(0).at(0).toBool(), true);
        QCOMPARE(service->Shown.size(), 3u);
        const TShownNotification& first = service->Shown[0];
        QCOMPARE(first.AppName, QStringLiteral("Karvex Pravona mini client"));
        QCOMPARE(first.AppIcon, QStringLiteral("com.karvex.PravonaMiniClient"));
        QCOMPARE(first.Summary, QStringLiteral("Title"));
        QCOMPARE(first.Body, QStringLiteral("Connected"));
        QCOMPARE(first.ReplacesId, 0u);
        // Under the freedesktop notification spec, -1 lets the notification server choose how long
        // the bubble stays.
        QCOMPARE(first.ExpireTimeout, -1);
        QCOMPARE(first.Hints.value(QStringLiteral("desktop-entry")).toString(),
                 QStringLiteral("com.karvex.PravonaMiniClient"));
        // The same topic replaces the bubble on screen; another topic gets its own.
        QCOMPARE(service->Shown[1].ReplacesId, first.Id);
        QCOMPARE(service->Shown[1].Body, QStringLiteral("Lost"));
        QCOMPARE(service->Shown[2].ReplacesId, 0u);
        QVERIFY(service->Shown[2].Id != first.Id);
    }

    // With "body-markup" in the capabilities the body must arrive HTML-escaped, so "<b>" becomes
    // "&lt;b&gt;" and "&" becomes "&amp;". With only "body" it must arrive exactly as given.
    void BodyIsEscapedOnlyWhereTheServiceReadsMarkup_data()
    {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("expected");
        const QString body = QStringLiteral("<b>job</b> & \"more\"");
        QTest::newRow("markup") << QStringList{QStringLiteral("body"),
                                               QStringLiteral("body-markup")}
                                << body.toHtmlEscaped();
        QTest::newRow("plain") << QStringList{QStringLiteral("body")} << body;
    }

    void BodyIsEscapedOnlyWhereTheServiceReadsMarkup()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, expected);
        auto service = StartBus(capabilities);
        QVERIFY2(service, "no private bus with the service");
        TDesktopNotifications notifications(nullptr, Service,
                                            FBus->Connect(QStringLiteral("client-markup")));
        QSignalSpy settled(&notifications, &TDesktopNotifications::Settled);
        // Sent at once, before the capabilities are known: it waits for them.
        notifications.Notify(QStringLiteral("t"), QStringLiteral("Title"),
                             QStringLiteral("<b>job</b> & \"more\""));
        WaitSettled(settled, 1);
        QCOMPARE(service->Shown.size(), 1u);
        QCOMPARE(service->Shown[0].Body, expected);
    }

    void WithoutTheServiceTheFallbackShowsIt()
    {
        StartBus(std::nullopt);
        QVERIFY2(FBus->IsUp(), "no private bus");
        // Covers both ways of having no service: first a live bus where nothing owns the name,
        // then a connection to a socket path that does not exist, which never connects.
        for (const bool connected : {true, false}) {
            QDBusConnection bus =
                connected
                    ? FBus->Connect(QStringLiteral("client-none"))
                    : QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                    QStringLiteral("client-nowhere"));
            QCOMPARE(bus.isConnected(), connected);
            TDesktopNotifications notifications(nullptr, Service, bus);
            QStringList fallback;
            notifications.SetFallback([&fallback](const QString& ATitle, const QString& ABody) {
                fallback << ATitle << ABody;
                return true;
            });
            QSignalSpy settled(&notifications, &TDesktopNotifications::Settled);
            notifications.Notify(QStringLiteral("connection"), QStringLiteral("Title"),
                                 QStringLiteral("Not connected"));
            WaitSettled(settled, 1);
            QCOMPARE(settled.at(0).at(0).toBool(), false);
            QCOMPARE(fallback,
                     (QStringList{QStringLiteral("Title"), QStringLiteral("Not connected")}));
            QCOMPARE(notifications.FellBack(), 1);
            QCOMPARE(notifications.Delivered(), 0);
            // Removes the failed named connection so that name is not left registered for later
            // cases.
            if (!connected)
                QDBusConnection::disconnectFromBus(QStringLiteral("client-nowhere"));
        }
    }

    // A hung service holds no more than a few calls at a time, each given up after the call
    // time-out; what comes meanwhile waits in a bounded queue, merged, and every message still
    // reaches the fallback.
    void AHungServiceHoldsFewCallsAndNothingIsLost()
    {
        // The bus is built here rather than through StartBus because the service is THungService,
        // not the recording fake.
        FBus = std::make_unique<TPrivateBus>();
        QVERIFY2(FBus->IsUp(), "no private bus");
        THungService service;
        QDBusConnection serviceBus = FBus->Connect(QStringLiteral("hung-service"));
        QVERIFY(service.Register(serviceBus, Service));
        TNotificationLimits limits;
        limits.MaxOutstanding = 4;
        limits.MaxWaiting = 8;
        limits.MaxMergedBody = 400;
        limits.CallTimeout = std::chrono::milliseconds(300);
        TDesktopNotifications notifications(nullptr, Service,
                                            FBus->Connect(QStringLiteral("client-hung")), limits);
        QStringList shown;
        notifications.SetFallback([&shown](const QString&, const QString& ABody) {
            shown << ABody;
            return true;
        });
        QSignalSpy settled(&notifications, &TDesktopNotifications::Settled);

        // 2000 messages are far more than MaxOutstanding + MaxWaiting = 12 slots, so nearly all
        // must be merged into waiting entries.
        constexpr int Messages = 2000;
        for (int i = 0; i < Messages; ++i) {
            notifications.Notify(QString(), QStringLiteral("Message from the print server"),
                                 QStringLiteral("message %1").arg(i));
            // Checked right after each Notify, before any reply or time-out can run, so the limits
            // must hold at enqueue time.
            QVERIFY(notifications.Outstanding() <= limits.MaxOutstanding);
            QVERIFY(notifications.Waiting() <= limits.MaxWaiting);
        }
        // A topic waits once, its newest text replacing the older.
        notifications.Notify(QStringLiteral("connection"), QStringLiteral("Title"),
                             QStringLiteral("Lost"));
        notifications.Notify(QStringLiteral("connection"), QStringLiteral("Title"),
                             QStringLiteral("Connected"));
        // Both "connection" notifications count: a replaced one still settles, so the expected
        // total is 2002 settlements and 2002 fallbacks.
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), Messages + 2, 20000);
        QCOMPARE(notifications.Outstanding(), 0);
        QCOMPARE(notifications.Waiting(), 0);
        QCOMPARE(notifications.FellBack(), Messages + 2);
        // The capabilities, then one call per waiting notification: never one per message.
        QVERIFY2(service.Calls <= 1 + limits.MaxWaiting + 1,
                 qPrintable(QString::number(service.Calls)));

        QVERIFY(shown.contains(QStringLiteral("Connected")));
        QVERIFY(!shown.contains(QStringLiteral("Lost")));
        // Every message is there, in order, or counted where a merged body was full.
        int seen = 0;
        int counted = 0;
        int next = 0;
        static const QRegularExpression message(QStringLiteral("^message (\\d+)$"));
        static const QRegularExpression omitted(QStringLiteral("^\\(\\+(\\d+)\\)$"));
        for (const QString& body : shown) {
            for (const QString& line : body.split(QLatin1Char('\n'))) {
                if (const auto match = message.match(line); match.hasMatch()) {
                    // Gaps are allowed because left-out messages show up only in the counted
                    // total; a step backwards would mean reordering.
                    QVERIFY(match.captured(1).toInt() >= next);
                    next = match.captured(1).toInt() + 1;
                    ++seen;
                } else if (const auto more = omitted.match(line); more.hasMatch()) {
                    counted += more.captured(1).toInt();
                }
            }
        }
        QCOMPARE(seen + counted, Messages);
    }
};

QTEST_MAIN(TDesktopNotificationsTest)
#include "DesktopNotificationsTest.moc"

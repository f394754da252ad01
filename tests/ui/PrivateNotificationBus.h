#pragma once

// A private D-Bus daemon for one test, and a notification service on it that records what it is
// asked to show, the way a desktop's notification daemon would answer.

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <vector>

class TPrivateBus
{
public:
    TPrivateBus()
    {
        // The desktop's session bus set-up without its service directories: a name nobody
        // owns stays unowned instead of starting the machine's notification daemon.
        QFile session(QStringLiteral("/usr/share/dbus-1/session.conf"));
        const QString config = FFolder.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!session.open(QIODevice::ReadOnly) || !file.open(QIODevice::WriteOnly))
            return;
        for (const QByteArray& line : session.readAll().split('\n')) {
            if (!line.contains("servicedir"))
                file.write(line + '\n');
        }
        file.close();
        FDaemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                       QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        if (!FDaemon.waitForStarted(10000))
            return;
        while (!FDaemon.canReadLine() && FDaemon.waitForReadyRead(10000)) {
        }
        FAddress = QString::fromUtf8(FDaemon.readLine()).trimmed();
    }
    ~TPrivateBus()
    {
        for (const QString& name : FConnections)
            QDBusConnection::disconnectFromBus(name);
        FDaemon.kill();
        FDaemon.waitForFinished(5000);
    }
    TPrivateBus(const TPrivateBus&) = delete;
    TPrivateBus& operator=(const TPrivateBus&) = delete;

    bool IsUp() const { return !FAddress.isEmpty(); }
    QString Address() const { return FAddress; }
    // A new connection to the bus under its own name.
    QDBusConnection Connect(const QString& AName)
    {
        FConnections << AName;
        return QDBusConnection::connectToBus(FAddress, AName);
    }

private:
    QTemporaryDir FFolder;
    QProcess FDaemon;
    QString FAddress;
    QStringList FConnections;
};

struct TShownNotification
{
    QString AppName;
    uint ReplacesId = 0;
    QString AppIcon;
    QString Summary;
    QString Body;
    QVariantMap Hints;
    int ExpireTimeout = 0;
    uint Id = 0;
};

class TFakeNotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit TFakeNotificationService(QStringList ACapabilities)
        : FCapabilities(std::move(ACapabilities))
    {
    }

    // Registers the service on ABus under AService.
    bool Register(QDBusConnection& ABus, const QString& AService)
    {
        return ABus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                   QDBusConnection::ExportAllSlots) &&
               ABus.registerService(AService);
    }

    std::vector<TShownNotification> Shown;

public slots:
    QStringList GetCapabilities() { return FCapabilities; }
    uint Notify(const QString& AAppName, uint AReplacesId, const QString& AAppIcon,
                const QString& ASummary, const QString& ABody, const QStringList&,
                const QVariantMap& AHints, int AExpireTimeout)
    {
        const uint id = AReplacesId != 0 ? AReplacesId : ++FLastId;
        Shown.push_back(
            {AAppName, AReplacesId, AAppIcon, ASummary, ABody, AHints, AExpireTimeout, id});
        return id;
    }

private:
    QStringList FCapabilities;
    uint FLastId = 0;
};

// A desktop service that owns its name and never answers: every call to it waits until the
// caller gives up, as with a daemon that hangs.
class THungService : public QDBusVirtualObject
{
public:
    bool Register(QDBusConnection& ABus, const QString& AService)
    {
        return ABus.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath) &&
               ABus.registerService(AService);
    }
    // Calls that reached the service.
    int Calls = 0;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override
    {
        ++Calls;
        return true; // taken, and never answered
    }
};

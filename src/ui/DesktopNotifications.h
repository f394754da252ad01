#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <vector>

// Desktop notifications through the freedesktop notification service on the session bus. Each
// notification has a topic: a new one of the same topic replaces the one still on screen, so a
// link that goes up and down leaves one bubble, not a pile. Where the service does not answer
// (none on the bus, or an error), the fallback shows it, e.g. as the tray icon's message.
// Calls never block: the service's answers arrive on the user-interface thread's loop.
class TDesktopNotifications : public QObject
{
    Q_OBJECT

public:
    static const QString DefaultService;

    // Returns whether it could show the notification.
    using TFallback = std::function<bool(const QString& ATitle, const QString& ABody)>;

    explicit TDesktopNotifications(QObject* AParent = nullptr,
                                   const QString& AService = DefaultService,
                                   const QDBusConnection& ABus = QDBusConnection::sessionBus());

    void SetFallback(TFallback AFallback) { FFallback = std::move(AFallback); }

    // ABody is plain text; it is escaped where the service reads markup. An empty topic never
    // replaces another notification. AFallback, when given, stands in for the common fallback
    // for this one notification.
    void Notify(const QString& ATopic, const QString& ATitle, const QString& ABody,
                TFallback AFallback = {});

    // Notifications the service took, and those that went to the fallback (shown or not).
    int Delivered() const { return FDelivered; }
    int FellBack() const { return FFellBack; }

signals:
    // After each Notify, once it is settled: by the service (AByService) or by the fallback.
    void Settled(bool AByService);

private:
    void AskCapabilities();
    // Sends what waited for the capabilities.
    void CapabilitiesKnown(bool ABodyMarkup);
    void Send(const QString& ATopic, const QString& ATitle, const QString& ABody,
              const TFallback& AFallback);

    QString FService;
    QDBusConnection FBus;
    TFallback FFallback;
    QHash<QString, uint> FShown;
    // Whether the service renders markup in a body: then "<" and "&" must be escaped.
    bool FBodyMarkup = false;
    bool FCapabilitiesKnown = false;
    // Notifications that wait for the service's capabilities.
    struct TPending
    {
        QString Topic, Title, Body;
        TFallback Fallback;
    };
    std::vector<TPending> FPending;
    int FDelivered = 0;
    int FFellBack = 0;
};

#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>

// Desktop notifications through the freedesktop notification service on the session bus. Each
// notification has a topic: a new one of the same topic replaces the one still on screen, so a
// link that goes up and down leaves one bubble, not a pile. Where the service does not answer
// (none on the bus, or an error), the fallback shows it, e.g. as the tray icon's message.
// Calls never block: the service's answers arrive on the user-interface thread's loop.
//
// A service that is slow or hung costs bounded memory and time: at most MaxOutstanding calls are
// on the way at once, each given up after CallTimeout (then the fallback shows it); what comes
// meanwhile waits, a newer one of a topic replacing the older, and beyond MaxWaiting the bodies
// of the same title are merged into one notification (up to MaxMergedBody characters, the rest
// counted as "(+N)").
struct TNotificationLimits
{
    int MaxOutstanding = 4;
    int MaxWaiting = 16;
    int MaxMergedBody = 4000;
    std::chrono::milliseconds CallTimeout{3000};
};

class TDesktopNotifications : public QObject
{
    Q_OBJECT

public:
    static const QString DefaultService;

    // Returns whether it could show the notification.
    using TFallback = std::function<bool(const QString& ATitle, const QString& ABody)>;

    explicit TDesktopNotifications(QObject* AParent = nullptr,
                                   const QString& AService = DefaultService,
                                   const QDBusConnection& ABus = QDBusConnection::sessionBus(),
                                   TNotificationLimits ALimits = {});

    void SetFallback(TFallback AFallback) { FFallback = std::move(AFallback); }

    // ABody is plain text; it is escaped where the service reads markup. An empty topic never
    // replaces another notification. AFallback, when given, stands in for the common fallback
    // for this one notification.
    void Notify(const QString& ATopic, const QString& ATitle, const QString& ABody,
                TFallback AFallback = {});

    // Notifications the service took, and those that went to the fallback (shown or not).
    int Delivered() const { return FDelivered; }
    int FellBack() const { return FFellBack; }
    // Calls to the service on the way, and notifications that wait for one.
    int Outstanding() const { return FOutstanding; }
    int Waiting() const { return static_cast<int>(FWaiting.size()); }

signals:
    // After each Notify, once it is settled: by the service (AByService) or by the fallback (a
    // notification merged into another or replaced by a newer one of its topic settles with it).
    void Settled(bool AByService);

private:
    struct TPending
    {
        QString Topic, Title, Body;
        TFallback Fallback;
        // Notify calls that this one stands for (merged or replaced ones).
        int Count = 1;
        // Bodies merged beyond MaxMergedBody, counted only.
        int Omitted = 0;
    };

    void AskCapabilities();
    void CapabilitiesKnown(bool ABodyMarkup);
    // Sends waiting notifications while there is room for calls.
    void Pump();
    void Send(TPending APending);

    QString FService;
    QDBusConnection FBus;
    TNotificationLimits FLimits;
    TFallback FFallback;
    QHash<QString, uint> FShown;
    // Whether the service renders markup in a body: then "<" and "&" must be escaped.
    bool FBodyMarkup = false;
    bool FCapabilitiesKnown = false;
    bool FAskingCapabilities = false;
    std::deque<TPending> FWaiting;
    int FOutstanding = 0;
    int FDelivered = 0;
    int FFellBack = 0;
};

#include "DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <utility>

const QString TDesktopNotifications::DefaultService =
    QStringLiteral("org.freedesktop.Notifications");

namespace {

const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString NotificationsInterface = QStringLiteral("org.freedesktop.Notifications");
const QString AppName = QStringLiteral("Karvex Pravona mini client");
const QString AppId = QStringLiteral("com.karvex.PravonaMiniClient");
// The service's own default time on screen.
constexpr int DefaultExpiry = -1;

} // namespace

TDesktopNotifications::TDesktopNotifications(QObject* AParent, const QString& AService,
                                             const QDBusConnection& ABus)
    : QObject(AParent), FService(AService), FBus(ABus)
{
}

void TDesktopNotifications::AskCapabilities()
{
    if (!FBus.isConnected()) {
        CapabilitiesKnown(false);
        return;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(
        FService, NotificationsPath, NotificationsInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* AWatcher) {
                AWatcher->deleteLater();
                const QDBusPendingReply<QStringList> reply = *AWatcher;
                CapabilitiesKnown(!reply.isError() &&
                                  reply.value().contains(QStringLiteral("body-markup")));
            });
}

void TDesktopNotifications::CapabilitiesKnown(bool ABodyMarkup)
{
    FBodyMarkup = ABodyMarkup;
    FCapabilitiesKnown = true;
    for (const TPending& pending : std::exchange(FPending, {}))
        Send(pending.Topic, pending.Title, pending.Body, pending.Fallback);
}

void TDesktopNotifications::Notify(const QString& ATopic, const QString& ATitle,
                                   const QString& ABody, TFallback AFallback)
{
    if (!FCapabilitiesKnown) {
        // Asked at the first notification: a client that never notifies leaves the bus alone
        // (and starts no notification daemon there).
        FPending.push_back({ATopic, ATitle, ABody, std::move(AFallback)});
        if (FPending.size() == 1)
            AskCapabilities();
        return;
    }
    Send(ATopic, ATitle, ABody, AFallback);
}

void TDesktopNotifications::Send(const QString& ATopic, const QString& ATitle, const QString& ABody,
                                 const TFallback& AFallback)
{
    const auto fallBack = [this, ATitle, ABody, AFallback] {
        ++FFellBack;
        if (const TFallback& fallback = AFallback ? AFallback : FFallback)
            fallback(ATitle, ABody);
        emit Settled(false);
    };
    if (!FBus.isConnected()) {
        fallBack();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        FService, NotificationsPath, NotificationsInterface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), AppId},
                            {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
    call << AppName << FShown.value(ATopic, 0u) << AppId << ATitle
         << (FBodyMarkup ? ABody.toHtmlEscaped() : ABody) << QStringList() << hints
         << DefaultExpiry;
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, ATopic, fallBack](QDBusPendingCallWatcher* AWatcher) {
                AWatcher->deleteLater();
                const QDBusPendingReply<uint> reply = *AWatcher;
                if (reply.isError()) {
                    fallBack();
                    return;
                }
                if (!ATopic.isEmpty())
                    FShown.insert(ATopic, reply.value());
                ++FDelivered;
                emit Settled(true);
            });
}

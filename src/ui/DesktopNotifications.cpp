/*
 * Shows desktop notifications through asynchronous calls to the freedesktop notification service,
 * with a fallback callback whenever the bus is disconnected or a call fails. Notify queues each
 * request in FWaiting: a request folds into a waiting one of the same topic, or, once the queue is
 * full, into the newest waiting topicless one of the same title. The first Notify asks the
 * service's capabilities, and CapabilitiesKnown then starts Pump. Pump hands queued requests to
 * Send, oldest first, while FOutstanding is below MaxOutstanding, and each reply frees a slot and
 * pumps again. Every request that went into the queue ends in one Settled signal.
 */
#include "DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <algorithm>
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
                                             const QDBusConnection& ABus,
                                             TNotificationLimits ALimits)
    : QObject(AParent), FService(AService), FBus(ABus), FLimits(ALimits)
{
    // At least one call and one waiting slot: with MaxOutstanding 0, Pump's test FOutstanding < 0
    // would never hold and nothing would ever be sent.
    FLimits.MaxOutstanding = std::max(FLimits.MaxOutstanding, 1);
    FLimits.MaxWaiting = std::max(FLimits.MaxWaiting, 1);
}

void TDesktopNotifications::AskCapabilities()
{
    if (!FBus.isConnected()) {
        // With no bus, bodies are taken as plain text and the queue is pumped at once; Send then
        // sends each one to the fallback.
        CapabilitiesKnown(false);
        return;
    }
    FAskingCapabilities = true;
    // The capabilities call counts as outstanding, so Outstanding() reports it and it takes one of
    // the MaxOutstanding slots.
    ++FOutstanding;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        FService, NotificationsPath, NotificationsInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(
        FBus.asyncCall(call, static_cast<int>(FLimits.CallTimeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* AWatcher) {
                AWatcher->deleteLater();
                --FOutstanding;
                FAskingCapabilities = false;
                const QDBusPendingReply<QStringList> reply = *AWatcher;
                // A failed or timed-out reply is treated as no markup, so bodies go out unescaped.
                CapabilitiesKnown(!reply.isError() &&
                                  reply.value().contains(QStringLiteral("body-markup")));
            });
}

void TDesktopNotifications::CapabilitiesKnown(bool ABodyMarkup)
{
    FBodyMarkup = ABodyMarkup;
    FCapabilitiesKnown = true;
    Pump();
}

void TDesktopNotifications::Notify(const QString& ATopic, const QString& ATitle,
                                   const QString& ABody, TFallback AFallback)
{
    // A newer notification of a topic replaces the one that still waits.
    if (!ATopic.isEmpty()) {
        for (TPending& waiting : FWaiting) {
            if (waiting.Topic == ATopic) {
                waiting.Title = ATitle;
                waiting.Body = ABody;
                waiting.Fallback = std::move(AFallback);
                ++waiting.Count;
                return;
            }
        }
    }
    // Only topicless notifications merge. When no waiting one has the same title, the new one is
    // appended below, so the queue may grow past MaxWaiting.
    if (ATopic.isEmpty() && static_cast<int>(FWaiting.size()) >= FLimits.MaxWaiting) {
        // Too many wait: merged into the newest waiting one of the same title.
        for (auto waiting = FWaiting.rbegin(); waiting != FWaiting.rend(); ++waiting) {
            if (!waiting->Topic.isEmpty() || waiting->Title != ATitle)
                continue;
            ++waiting->Count;
            // With MaxMergedBody 4000 and a waiting body of 3990 characters, a 9-character body
            // fits (3990 + 9 + 1 = 4000); a 10-character body is only counted in Omitted.
            if (waiting->Body.size() + ABody.size() + 1 <= FLimits.MaxMergedBody)
                waiting->Body += QLatin1Char('\n') + ABody;
            else
                ++waiting->Omitted;
            return;
        }
    }
    FWaiting.push_back({ATopic, ATitle, ABody, std::move(AFallback)});
    // The capabilities are asked at the first notification: a client that never notifies leaves
    // the bus alone (and starts no notification daemon there).
    if (!FCapabilitiesKnown) {
        if (!FAskingCapabilities)
            AskCapabilities();
        return;
    }
    Pump();
}

void TDesktopNotifications::Pump()
{
    while (FCapabilitiesKnown && FOutstanding < FLimits.MaxOutstanding && !FWaiting.empty()) {
        // Oldest first, so notifications reach the service in the order they were made.
        TPending next = std::move(FWaiting.front());
        FWaiting.pop_front();
        Send(std::move(next));
    }
}

void TDesktopNotifications::Send(TPending APending)
{
    // For example, Omitted 3 adds a last line "(+3)".
    if (APending.Omitted > 0)
        APending.Body += QStringLiteral("\n(+%1)").arg(APending.Omitted);
    // Copies, not references, because APending ends with this call while the reply handler runs
    // later. The per-notification fallback wins over FFallback; with neither, nothing is shown,
    // but the notification still counts in FFellBack and settles once for each Notify it stands
    // for.
    const auto fallBack = [this, title = APending.Title, body = APending.Body,
                           fallback = APending.Fallback, count = APending.Count] {
        FFellBack += count;
        if (const TFallback& chosen = fallback ? fallback : FFallback)
            chosen(title, body);
        for (int i = 0; i < count; ++i)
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
    // Arguments in the service's Notify order: application name, id to replace, icon, summary,
    // body, actions, hints, timeout. An unknown or empty topic gives id 0, which asks for a new
    // notification.
    call << AppName << FShown.value(APending.Topic, 0u) << AppId << APending.Title
         << (FBodyMarkup ? APending.Body.toHtmlEscaped() : APending.Body) << QStringList() << hints
         << DefaultExpiry;
    // Raised before the call and lowered in the handler. A call that times out after CallTimeout
    // ends there with an error, so its slot is always freed.
    ++FOutstanding;
    auto* watcher = new QDBusPendingCallWatcher(
        FBus.asyncCall(call, static_cast<int>(FLimits.CallTimeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, topic = APending.Topic, count = APending.Count,
             fallBack](QDBusPendingCallWatcher* AWatcher) {
                AWatcher->deleteLater();
                --FOutstanding;
                const QDBusPendingReply<uint> reply = *AWatcher;
                if (reply.isError()) {
                    fallBack();
                } else {
                    if (!topic.isEmpty())
                        FShown.insert(topic, reply.value());
                    FDelivered += count;
                    for (int i = 0; i < count; ++i)
                        emit Settled(true);
                }
                // The finished call freed a slot, so the next waiting notification can go.
                Pump();
            });
}

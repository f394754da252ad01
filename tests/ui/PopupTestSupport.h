#pragma once

// Helpers of the popup window's tests.

#include "settings/KarvexClientSettings.h"

#include <QCheckBox>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QtTest>
#include <chrono>

// Lets the event loop run until a probe timer of APeriod has fired ARounds times: any timer of
// the window with that period or a shorter one, had it been running, would have fired by then.
inline void RunTimerRounds(std::chrono::milliseconds APeriod, int ARounds)
{
    int fired = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(APeriod);
    QObject::connect(&probe, &QTimer::timeout, [&fired] { ++fired; });
    probe.start();
    QTRY_VERIFY(fired >= ARounds);
}

// Whether AText fits AControl at its font, AExtra pixels of its width taken by something else
// (a check box's box, a button's frame); a word-wrapped label may use its whole height.
inline bool TextFits(const QWidget* AControl, const QString& AText, int AExtra)
{
    const QFontMetrics metrics(AControl->font());
    const auto* label = qobject_cast<const QLabel*>(AControl);
    const int flags = int(Qt::AlignLeft | Qt::AlignTop) |
                      (label && label->wordWrap() ? int(Qt::TextWordWrap) : 0);
    const QRect needed =
        metrics.boundingRect(QRect(0, 0, AControl->width() - AExtra, 10000), flags, AText);
    return needed.width() <= AControl->width() - AExtra && needed.height() <= AControl->height();
}

// The data folder, the user's configuration and data below ARoot.
inline void UseDataFoldersBelow(const QTemporaryDir& ARoot)
{
    qputenv("KarvexDataPath", (ARoot.path() + "/data/").toUtf8());
    qputenv("XDG_CONFIG_HOME", (ARoot.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (ARoot.path() + "/share").toUtf8());
}

// Both settings files anew, with their defaults.
inline void FreshSettingsBelow(const QTemporaryDir& ARoot)
{
    FreeClientSettings();
    QDir(ARoot.path() + "/data/ini").removeRecursively();
    QDir(ARoot.path() + "/config").removeRecursively();
    ClientSettings();
}

// Gives the keys to the control named AName of AWindow, or with an empty name to the window
// itself with no control focused; returns where the keys go now, null when the control is not
// there to take them.
inline QWidget* GiveKeysTo(QWidget* AWindow, const QString& AName)
{
    if (AName.isEmpty()) {
        if (QWidget* focused = AWindow->focusWidget())
            focused->clearFocus();
        return AWindow;
    }
    auto* control = AWindow->findChild<QWidget*>(AName);
    if (!control || !control->isVisible())
        return nullptr;
    control->setFocus(Qt::TabFocusReason);
    return control->hasFocus() ? control : nullptr;
}

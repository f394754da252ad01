#pragma once

#include <QImage>
#include <QString>

// The window's pictures and the program icon: our own drawings (SVG) among the program's
// resources, rendered by the toolkit at whatever pixel density the screen has. White shapes on
// a transparent ground, so the red window shows through.
namespace Pictures {
inline const QString Logo = QStringLiteral(":/pictures/logo.svg"); // warning sign, 48 by 43
inline const QString Ok = QStringLiteral(":/pictures/ok.svg");     // green square, tick, 50 by 50
inline const QString Cancel = QStringLiteral(":/pictures/cancel.svg");       // no entry, 50 by 50
inline const QString User = QStringLiteral(":/pictures/user.svg");           // person, 24 by 24
inline const QString Password = QStringLiteral(":/pictures/password.svg");   // key, 24 by 24
inline const QString PrintCode = QStringLiteral(":/pictures/printcode.svg"); // keypad, 100 by 101
inline const QString Pages = QStringLiteral(":/pictures/pages.svg");         // pages, 24 by 24
inline const QString Coins = QStringLiteral(":/pictures/coins.svg");         // coins, 24 by 24
inline const QString ProgramIcon = QStringLiteral(":/pictures/programicon.svg"); // 64 by 64
} // namespace Pictures

// The drawing AResource at its own size times ARatio, with ARatio as the image's device pixel
// ratio; a null image when the drawing cannot be read.
QImage RenderPicture(const QString& AResource, qreal ARatio = 1.0);
// The drawing's own size in logical pixels; empty when it cannot be read.
QSize PictureSize(const QString& AResource);

// The program's icon: 64 by 64, 24 bits per pixel.
QImage ProgramIconPicture();

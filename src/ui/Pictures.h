#pragma once

#include <QImage>

// The window's pictures and the program icon, drawn at start. White shapes on a transparent
// ground, so the red window shows through.
QImage DefaultLogoPicture(); // warning triangle with an exclamation mark, 48 by 43
QImage OkPicture();          // green square, white tick and frame, 50 by 50
QImage CancelPicture();      // no-entry sign in a frame, 50 by 50
QImage UserPicture();        // person, 24 by 24
QImage PasswordPicture();    // key, 24 by 24
QImage PrintCodePicture();   // keypad with a pointing hand, 100 by 101
QImage PagesPicture();       // pages, 24 by 24
QImage CoinsPicture();       // coins, 24 by 24
QImage ProgramIconPicture(); // the program's icon, 64 by 64, 24 bits per pixel

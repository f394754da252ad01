/*
 * Without a window-system query, the keyboard focus is always reported as Unknown.
 */
#include "ui/KeyboardFocus.h"

TKeyboardFocus KeyboardFocus()
{
    return TKeyboardFocus::Unknown;
}

#pragma once

// Who holds the keyboard on the desktop right now, as far as the window system tells. The popup
// takes the keyboard by itself only when no other program's window has it.

enum class TKeyboardFocus
{
    Nowhere,   // no window has it (no window manager, or it was given back to the desktop)
    Ours,      // one of this program's windows
    Elsewhere, // another program's window: the user may be typing there
    Unknown,   // the window system does not say
};

TKeyboardFocus KeyboardFocus();

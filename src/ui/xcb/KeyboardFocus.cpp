#include "ui/KeyboardFocus.h"

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

TKeyboardFocus KeyboardFocus()
{
    // Only on X11; other window systems (Wayland, offscreen) keep their own rules.
    const auto* x11 =
        qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (connection == nullptr)
        return TKeyboardFocus::Unknown;
    const std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr),
        &std::free);
    if (!reply)
        return TKeyboardFocus::Unknown;
    const xcb_window_t focus = reply->focus;
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT)
        return TKeyboardFocus::Nowhere;
    // Focus on a root window follows the pointer: nobody in particular is typed to.
    for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection)); screen.rem;
         xcb_screen_next(&screen)) {
        if (screen.data->root == focus)
            return TKeyboardFocus::Nowhere;
    }
    for (const QWindow* window : QGuiApplication::allWindows()) {
        if (window->handle() != nullptr && window->winId() == focus)
            return TKeyboardFocus::Ours;
    }
    return TKeyboardFocus::Elsewhere;
}

#pragma once
// What the window tests ask of a window manager and read back from it, as a
// task bar or a title bar does: a request about a window, and the window's
// ICCCM state. Header-only, for the shell's and the program's window tests.

#include <X11/Xlib.h>

#include <array>
#include <cstddef>

namespace corvane::shell::gui {

// A window's ICCCM state: withdrawn (hidden), normal, or minimised (iconic).
inline constexpr long kWithdrawn = 0, kNormal = 1, kMinimized = 3;

inline long wm_state(Display* d, unsigned long window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long state = kWithdrawn;
    if (XGetWindowProperty(d, window, XInternAtom(d, "WM_STATE", False), 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (count > 0 && format == 32) state = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return state;
}

// A client message to the window manager about `window` (`_NET_ACTIVE_WINDOW`,
// `_NET_WM_STATE`, `_NET_CLOSE_WINDOW`, ...).
inline void ask_window_manager(Display* d, unsigned long window, const char* message, std::array<long, 4> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, message, False);
    e.xclient.format = 32;
    for (std::size_t i = 0; i < data.size(); ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
}

}  // namespace corvane::shell::gui

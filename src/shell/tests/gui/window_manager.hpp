#pragma once
// What the window tests ask of a window manager and read back from it, as a
// task bar or a title bar does: a request about a window, and the window's
// ICCCM state. Header-only, for the shell's and the program's window tests.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <cstddef>
#include <vector>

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

// The values of a window's property of 32-bit items (atoms, windows, numbers).
inline std::vector<unsigned long> property_items(Display* d, unsigned long window, const char* property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, window, XInternAtom(d, property, False), 0, 64, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data) {
        if (format == 32) out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
        XFree(data);
    }
    return out;
}

// The dialogs among the window manager's clients, with the process that
// made each (its _NET_WM_PID).
struct ClientDialog {
    unsigned long window = 0;
    long pid = 0;
};
inline std::vector<ClientDialog> client_dialogs(Display* d) {
    const Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    std::vector<ClientDialog> out;
    for (unsigned long window : property_items(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
        auto types = property_items(d, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        if (types.empty() || types.front() != dialog) continue;
        auto pid = property_items(d, window, "_NET_WM_PID", XA_CARDINAL);
        out.push_back({window, pid.empty() ? 0 : static_cast<long>(pid.front())});
    }
    return out;
}

// What the window manager sends when the user closes a window.
inline void request_close(Display* d, unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
}

}  // namespace corvane::shell::gui

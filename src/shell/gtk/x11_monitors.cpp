#include "shell/gtk/x11_monitors.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>

namespace corvane::shell {

namespace {

Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return gdk_x11_display_get_xdisplay(display);
}

// A property of `window` as 32-bit items of `type`; empty when it is not set.
std::vector<long> window_items(Display* d, Window window, const char* name, Atom type, long count) {
    Atom atom = XInternAtom(d, name, True);
    if (atom == None) return {};
    Atom got = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, atom, 0, count, False, type, &got, &format, &items, &after, &data) != Success ||
        !data)
        return {};
    std::vector<long> out;
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
    XFree(data);
    return out;
}

// The work area of the current desktop; the whole screen when none is set.
MonitorBounds work_area(Display* d) {
    Window root = DefaultRootWindow(d);
    MonitorBounds area{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    auto cardinals = [&](const char* name, long count) { return window_items(d, root, name, XA_CARDINAL, count); };
    auto desktop = cardinals("_NET_CURRENT_DESKTOP", 1);
    long index = desktop.empty() ? 0 : desktop.front();
    auto areas = cardinals("_NET_WORKAREA", 4 * (index + 1));
    if (areas.size() >= static_cast<std::size_t>(4 * (index + 1))) {
        const long* a = &areas[static_cast<std::size_t>(4 * index)];
        area = {a[0], a[1], a[0] + a[2], a[1] + a[3]};
    }
    return area;
}

MonitorBounds intersect(const MonitorBounds& a, const MonitorBounds& b) {
    MonitorBounds r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                    std::min(a.bottom, b.bottom)};
    if (r.right <= r.left || r.bottom <= r.top) return a;
    return r;
}

}  // namespace

std::vector<DisplayMonitor> display_monitors() {
    std::vector<DisplayMonitor> out;
    Display* d = x_display();
    if (!d) return out;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    if (!monitors) return out;
    auto work = work_area(d);
    for (int i = 0; i < count; ++i) {
        const auto& m = monitors[i];
        MonitorBounds frame{m.x, m.y, std::int64_t{m.x} + m.width, std::int64_t{m.y} + m.height};
        out.push_back({frame, intersect(frame, work), m.primary != 0});
    }
    XRRFreeMonitors(monitors);
    // Without a monitor marked primary, the first one is.
    if (!out.empty() && std::none_of(out.begin(), out.end(), [](const auto& m) { return m.primary; }))
        out.front().primary = true;
    return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> pointer_position() {
    Display* d = x_display();
    if (!d) return std::nullopt;
    Window root_return = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &x, &y, &wx, &wy, &mask)) return std::nullopt;
    return std::make_pair(std::int64_t{x}, std::int64_t{y});
}

std::optional<FrameExtents> frame_extents(GdkWindow* window) {
    Display* d = x_display();
    if (!d || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
    const auto items = window_items(d, GDK_WINDOW_XID(window), "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    if (items.size() != 4) return std::nullopt;
    return FrameExtents{static_cast<int>(items[0]), static_cast<int>(items[1]), static_cast<int>(items[2]),
                        static_cast<int>(items[3])};
}

bool maximized_or_full_screen(GdkWindow* window) {
    Display* d = x_display();
    if (!d || !GDK_IS_X11_WINDOW(window)) return false;
    const Atom filling[] = {XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                            XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False),
                            XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False)};
    for (long state : window_items(d, GDK_WINDOW_XID(window), "_NET_WM_STATE", XA_ATOM, 64))
        if (std::find(std::begin(filling), std::end(filling), static_cast<Atom>(state)) != std::end(filling))
            return true;
    return false;
}

}  // namespace corvane::shell

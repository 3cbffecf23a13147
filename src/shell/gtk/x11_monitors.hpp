#pragma once
// The display's monitors and the pointer, in physical pixels, read from the
// X server itself: RandR's monitors (which may be set without an output of
// their own, as a split screen is) with their work areas from the window
// manager's _NET_WORKAREA. Kept apart so that Xlib's macros stay out of
// every other source.

#include "shell/placement.hpp"

#include <gdk/gdk.h>

#include <optional>
#include <utility>
#include <vector>

namespace corvane::shell {

struct DisplayMonitor {
    MonitorBounds frame;
    MonitorBounds work;
    bool primary = false;
};

// In the server's order; empty when the display offers no RandR monitors.
std::vector<DisplayMonitor> display_monitors();

// The frame the window manager put around a toplevel, as it says now
// (_NET_FRAME_EXTENTS); none before it has framed the window.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
};
std::optional<FrameExtents> frame_extents(GdkWindow* window);
// Whether the window manager holds the toplevel maximized (either way) or
// full screen now (_NET_WM_STATE).
bool maximized_or_full_screen(GdkWindow* window);
std::optional<std::pair<std::int64_t, std::int64_t>> pointer_position();

}  // namespace corvane::shell

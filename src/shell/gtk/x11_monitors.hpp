#pragma once
// The display's monitors and the pointer, in physical pixels, read from the
// X server itself: RandR's monitors (which may be set without an output of
// their own, as a split screen is) with their work areas from the window
// manager's _NET_WORKAREA. Kept apart so that Xlib's macros stay out of
// every other source.

#include "shell/placement.hpp"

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
std::optional<std::pair<std::int64_t, std::int64_t>> pointer_position();

}  // namespace corvane::shell

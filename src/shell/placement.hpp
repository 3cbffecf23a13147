#pragma once
// Where the shell puts its windows, in physical pixels: their size on a
// monitor, the corner
// position of the approval and remote-view windows on the primary monitor,
// and the monitor that an edge pulse goes to. Pure arithmetic; the windows
// code asks the display for the inputs.

#include "core/layout.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace corvane::shell {

// A monitor's frame: left, top, right (x + width), bottom (y + height).
struct MonitorBounds {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
    friend bool operator==(const MonitorBounds&, const MonitorBounds&) = default;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The top-right (or bottom-right) corner of `frame` for a window of the outer
// size w x h, `margin` pixels in; not clamped to the monitor.
Point corner_position(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, std::uint32_t w,
                      std::uint32_t h, bool bottom, std::int32_t margin);

struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// A window's size for the desktop's text scale `zoom` (its pages are zoomed
// as much): the size asked for, grown by `zoom` and then no larger than the
// monitor's work area `room` (each side on its own), and never below 1.
Size fit_window(Size asked, double zoom, Size room);

// The monitor that faces `direction`: for an edge the one reaching that side
// of the whole desktop, nearest its middle; for a corner the one nearest that
// corner; the earlier one on a tie. None only for an empty list.
std::optional<std::size_t> transfer_monitor_index(std::span<const MonitorBounds> monitors, core::Direction direction);

// The first monitor whose frame holds the point (right and bottom borders
// excluded).
std::optional<std::size_t> monitor_at(std::span<const MonitorBounds> monitors, std::int64_t x, std::int64_t y);

}  // namespace corvane::shell

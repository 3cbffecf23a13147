#pragma once
// Where the pointer is on a member's displays, where it enters them and
// where it stops: a layout node's displays as rectangles of the member's
// desktop (0 to 1 across its monitors, as the pointer is sent) with their
// cells in the node. The pointer moves by the member's own pixels, enters
// the display the layout shows at the crossed side at that display's own
// share, and stays inside the union of the displays, as an X server keeps a
// physical pointer inside its monitors. Pure functions.

#include "input/routing/routing.hpp"
#include "model/records.hpp"

#include <optional>
#include <span>
#include <vector>

namespace corvane::input::routing {

struct Spot {
    double x = 0;
    double y = 0;
    friend bool operator==(const Spot&, const Spot&) = default;
};

struct DisplayPlace {
    ScreenBounds rect;  // in the member's desktop
    Cell cell;          // among the node's cells, 0 at its top left
    friend bool operator==(const DisplayPlace&, const DisplayPlace&) = default;
};

// The displays of one member, and its desktop's size in pixels.
struct DesktopPlaces {
    std::vector<DisplayPlace> places;  // in display order
    double width = 0;
    double height = 0;
    friend bool operator==(const DesktopPlaces&, const DesktopPlaces&) = default;
};

// One display covering the desktop when there are none.
DesktopPlaces display_places(std::span<const DisplayInfo> displays);

// The display the layout shows at `side` of the node on the line that
// `along` (0 to 1 along that side) falls on, the outermost towards that
// side, and the share of that display along it; none without displays.
struct SidePlace {
    std::size_t display = 0;
    double share = 0;
    friend bool operator==(const SidePlace&, const SidePlace&) = default;
};
std::optional<SidePlace> place_on_side(std::span<const DisplayPlace> places, Edge side, double along);

// Just inside `rect` at `side`, at `share` along it.
Spot entry_in(const ScreenBounds& rect, Edge side, double share);

// The share along the node's `side` (as the routing table reads it) of the
// point at `share` along that side of `place`.
double along_node(std::span<const DisplayPlace> places, const DisplayPlace& place, Edge side, double share);

// A move of the pointer by (dx, dy) of the desktop: onto whichever display
// the new point lies on; else it stops inside the display it was on, and
// past a side of it with no display of the node beyond on its line it is
// leaving the node there, at `along` of the node's side.
struct Step {
    Spot at;
    std::optional<Edge> leaving{};
    double along = 0;
    friend bool operator==(const Step&, const Step&) = default;
};
Step move_on(std::span<const DisplayPlace> places, Spot from, double dx, double dy);

// Where this computer's own pointer, moved from `from` to `to` while the
// device pushed by `push`, leaves the node: at a side of the monitor it is
// on (or was on, where the server let it past onto no monitor) that it
// reaches or passes moving or pushing that way, with no monitor beyond it
// at that point and no display of the node beyond it in the layout. So it
// leaves at a monitor's own outer edge where the server stops a physical
// pointer, not only at the edges of the desktop's rectangle. Sides are
// tried left, right, top, bottom. `places` in pixels, each rectangle to its
// last pixel.
struct Leaving {
    Edge side = Edge::Left;
    double along = 0;  // of the node's side, as the routing table reads it
    friend bool operator==(const Leaving&, const Leaving&) = default;
};
std::optional<Leaving> local_leaving(std::span<const DisplayPlace> places, Spot from, Spot to, Spot push);

// The display under `p`, else the one nearest to it; none without displays.
const DisplayPlace* place_near(std::span<const DisplayPlace> places, Spot p);

// The point on the nearest display.
Spot onto_displays(std::span<const DisplayPlace> places, Spot p);

}  // namespace corvane::input::routing

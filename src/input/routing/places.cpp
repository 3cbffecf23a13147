#include "input/routing/places.hpp"

#include "input/routing/sides.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::input::routing {

namespace {

constexpr double kEntryNear = 0.015;
constexpr double kEntryFar = 0.985;
// The largest share along a line that the routing table reads on that line.
constexpr double kLastShare = 0.999999;

bool inside(const ScreenBounds& r, Spot p) {
    return p.x >= r.x && p.x <= r.x + r.width && p.y >= r.y && p.y <= r.y + r.height;
}

double distance2(const ScreenBounds& r, Spot p) {
    const double dx = p.x - clamp_to(p.x, r.x, r.x + r.width);
    const double dy = p.y - clamp_to(p.y, r.y, r.y + r.height);
    return dx * dx + dy * dy;
}


Spot clamp_into(const ScreenBounds& r, Spot p) {
    return {clamp_to(p.x, r.x, r.x + r.width), clamp_to(p.y, r.y, r.y + r.height)};
}

std::int32_t lines(std::span<const DisplayPlace> places, Edge side) {
    std::int32_t n = 0;
    for (const auto& p : places) n = std::max(n, line_of(p.cell, side) + 1);
    return std::max(n, 1);
}

// No display of the node lies beyond `place` towards `side` on its line.
bool outermost(std::span<const DisplayPlace> places, const DisplayPlace& place, Edge side) {
    return std::none_of(places.begin(), places.end(), [&](const DisplayPlace& o) {
        if (line_of(o.cell, side) != line_of(place.cell, side)) return false;
        return forward(side) ? axial(o.cell, side) > axial(place.cell, side)
                             : axial(o.cell, side) < axial(place.cell, side);
    });
}

// The side of `r` that `to` lies past, horizontal first.
std::optional<Edge> side_passed(const ScreenBounds& r, Spot to) {
    if (to.x < r.x) return Edge::Left;
    if (to.x > r.x + r.width) return Edge::Right;
    if (to.y < r.y) return Edge::Top;
    if (to.y > r.y + r.height) return Edge::Bottom;
    return std::nullopt;
}

double share_along(const ScreenBounds& r, Edge side, Spot p) {
    const double v = horizontal(side) ? (p.y - r.y) / std::max(r.height, 1e-12) : (p.x - r.x) / std::max(r.width, 1e-12);
    return clamp_to(v, 0, 1);
}

// Within the outermost two pixels of `r` at `side`, or past it.
bool at_side(const ScreenBounds& r, Edge side, Spot p) {
    switch (side) {
        case Edge::Left: return p.x <= r.x + 1;
        case Edge::Right: return p.x >= r.x + r.width - 1;
        case Edge::Top: return p.y <= r.y + 1;
        case Edge::Bottom: return p.y >= r.y + r.height - 1;
    }
    return false;
}

bool towards(Edge side, Spot from, Spot to, Spot push) {
    const double moved = horizontal(side) ? to.x - from.x : to.y - from.y;
    const double pushed = horizontal(side) ? push.x : push.y;
    return forward(side) ? moved > 0 || pushed > 0 : moved < 0 || pushed < 0;
}

// The pixel just past `side` of `r` level with `p`.
Spot beyond(const ScreenBounds& r, Edge side, Spot p) {
    const Spot in = clamp_into(r, p);
    switch (side) {
        case Edge::Left: return {r.x - 1, in.y};
        case Edge::Right: return {r.x + r.width + 1, in.y};
        case Edge::Top: return {in.x, r.y - 1};
        case Edge::Bottom: return {in.x, r.y + r.height + 1};
    }
    return in;
}

// The displays at their own pixel places, each rectangle to its last pixel.
DesktopPlaces pixel_places(std::span<const DisplayInfo> displays, std::int32_t min_x, std::int32_t min_y) {
    double x0 = *displays[0].pixel_x, y0 = *displays[0].pixel_y, x1 = x0, y1 = y0;
    for (const auto& d : displays) {
        x0 = std::min<double>(x0, *d.pixel_x), y0 = std::min<double>(y0, *d.pixel_y);
        x1 = std::max<double>(x1, double(*d.pixel_x) + std::max<double>(d.width, 1) - 1);
        y1 = std::max<double>(y1, double(*d.pixel_y) + std::max<double>(d.height, 1) - 1);
    }
    const double w = std::max(x1 - x0, 1.0), h = std::max(y1 - y0, 1.0);
    DesktopPlaces out{{}, w, h, x0, y0};
    for (const auto& d : displays)
        out.places.push_back({{(*d.pixel_x - x0) / w, (*d.pixel_y - y0) / h, (std::max<double>(d.width, 1) - 1) / w,
                               (std::max<double>(d.height, 1) - 1) / h},
                              {d.offset_x - min_x, d.offset_y - min_y}});
    return out;
}

// Past `side` of `on` at `to`: onto the nearest display beyond that side
// that is level with the point, the gap jumped and the motion past the
// side carried on; none when no display is.
std::optional<Spot> across_gap(std::span<const DisplayPlace> places, const DisplayPlace& on, Edge side, Spot to,
                               Spot pixel) {
    const auto& r = on.rect;
    const double cross = horizontal(side) ? to.y : to.x;
    const double past = side == Edge::Left ? r.x - to.x
                        : side == Edge::Right ? to.x - (r.x + r.width)
                        : side == Edge::Top   ? r.y - to.y
                                              : to.y - (r.y + r.height);
    const DisplayPlace* best = nullptr;
    double best_gap = 0;
    for (const auto& p : places) {
        const auto& q = p.rect;
        const bool level = horizontal(side) ? q.y <= cross && cross <= q.y + q.height : q.x <= cross && cross <= q.x + q.width;
        const double gap = side == Edge::Left ? r.x - (q.x + q.width)
                           : side == Edge::Right ? q.x - (r.x + r.width)
                           : side == Edge::Top   ? r.y - (q.y + q.height)
                                                 : q.y - (r.y + r.height);
        if (&p == &on || !level || gap <= 0 || (best && gap >= best_gap)) continue;
        best = &p;
        best_gap = gap;
    }
    if (!best) return std::nullopt;
    // The first pixel past the side is the first of the display beyond.
    const double on_it = past - (horizontal(side) ? pixel.x : pixel.y);
    Spot at = to;
    switch (side) {
        case Edge::Left: at.x = best->rect.x + best->rect.width - std::max(on_it, 0.0); break;
        case Edge::Right: at.x = best->rect.x + std::max(on_it, 0.0); break;
        case Edge::Top: at.y = best->rect.y + best->rect.height - std::max(on_it, 0.0); break;
        case Edge::Bottom: at.y = best->rect.y + std::max(on_it, 0.0); break;
    }
    return clamp_into(best->rect, at);
}

}  // namespace

DesktopPlaces display_places(std::span<const DisplayInfo> displays) {
    if (displays.empty()) return {{DisplayPlace{{0, 0, 1, 1}, {0, 0}}}, 1920, 1080};
    std::int32_t min_x = std::numeric_limits<std::int32_t>::max(), min_y = min_x;
    for (const auto& d : displays) min_x = std::min(min_x, d.offset_x), min_y = std::min(min_y, d.offset_y);
    if (std::all_of(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.pixel_x && d.pixel_y; }))
        return pixel_places(displays, min_x, min_y);
    const auto columns = display_axis_segments(displays, 1), rows = display_axis_segments(displays, 0);
    const double w = std::max(columns.back().start + columns.back().size, 1.0);
    const double h = std::max(rows.back().start + rows.back().size, 1.0);
    auto start_of = [](const std::vector<AxisSegment>& v, std::int32_t rank) {
        return std::find_if(v.begin(), v.end(), [&](const AxisSegment& s) { return s.rank == rank; })->start;
    };
    DesktopPlaces out{{}, w, h};
    out.places.reserve(displays.size());
    for (const auto& d : displays)
        out.places.push_back({{start_of(columns, d.offset_x) / w, start_of(rows, d.offset_y) / h,
                               std::max<double>(d.width, 1) / w, std::max<double>(d.height, 1) / h},
                              {d.offset_x - min_x, d.offset_y - min_y}});
    return out;
}

std::optional<SidePlace> place_on_side(std::span<const DisplayPlace> places, Edge side, double along) {
    if (places.empty()) return std::nullopt;
    const std::int32_t n = lines(places, side);
    const double p = clamp_to(along, 0, kLastShare) * n;
    const auto line = static_cast<std::int32_t>(std::floor(p));
    // On that line, or on the nearest one with a display.
    std::optional<std::size_t> best;
    auto better = [&](std::size_t i) {
        const Cell c = places[i].cell, b = places[*best].cell;
        const auto di = std::abs(line_of(c, side) - line), db = std::abs(line_of(b, side) - line);
        if (di != db) return di < db;
        return forward(side) ? axial(c, side) > axial(b, side) : axial(c, side) < axial(b, side);
    };
    for (std::size_t i = 0; i < places.size(); ++i)
        if (!best || better(i)) best = i;
    const std::int32_t at = line_of(places[*best].cell, side);
    return SidePlace{*best, clamp_to(p - at, 0, 1)};
}

Spot entry_in(const ScreenBounds& r, Edge side, double share) {
    switch (side) {
        case Edge::Left: return {r.x + kEntryNear * r.width, r.y + share * r.height};
        case Edge::Right: return {r.x + kEntryFar * r.width, r.y + share * r.height};
        case Edge::Top: return {r.x + share * r.width, r.y + kEntryNear * r.height};
        case Edge::Bottom: return {r.x + share * r.width, r.y + kEntryFar * r.height};
    }
    return {r.x, r.y};
}

double along_node(std::span<const DisplayPlace> places, const DisplayPlace& place, Edge side, double share) {
    // Short of the next line's start: a display's far end is still its own line.
    return (line_of(place.cell, side) + clamp_to(share, 0, kLastShare)) / lines(places, side);
}

Step move_on(std::span<const DisplayPlace> places, Spot from, double dx, double dy, Spot pixel) {
    const Spot to{from.x + dx, from.y + dy};
    if (places.empty()) return {to};
    if (std::any_of(places.begin(), places.end(), [&](const DisplayPlace& p) { return inside(p.rect, to); }))
        return {to};
    const DisplayPlace& on = *place_near(places, from);
    Step step{clamp_into(on.rect, to)};
    const auto side = side_passed(on.rect, to);
    if (side)
        if (auto across = across_gap(places, on, *side, to, pixel)) return {*across};
    if (side && outermost(places, on, *side)) {
        step.leaving = side;
        step.along = along_node(places, on, *side, share_along(on.rect, *side, step.at));
    }
    return step;
}

std::optional<Leaving> local_leaving(std::span<const DisplayPlace> places, Spot from, Spot to, Spot push) {
    auto on_it = [&](Spot p) {
        return std::find_if(places.begin(), places.end(), [&](const DisplayPlace& d) { return inside(d.rect, p); });
    };
    auto now = on_it(to);
    const DisplayPlace* on = now != places.end() ? &*now : place_near(places, from);
    if (!on) return std::nullopt;
    for (const Edge side : {Edge::Left, Edge::Right, Edge::Top, Edge::Bottom}) {
        if (!at_side(on->rect, side, to) || !towards(side, from, to, push)) continue;
        // Onto the monitor beyond, or along a display of the node: no leaving.
        if (on_it(beyond(on->rect, side, to)) != places.end() || !outermost(places, *on, side)) continue;
        return Leaving{side, along_node(places, *on, side, share_along(on->rect, side, to))};
    }
    return std::nullopt;
}

const DisplayPlace* place_near(std::span<const DisplayPlace> places, Spot p) {
    for (const auto& place : places) {
        const auto& r = place.rect;
        if (r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height) return &place;
    }
    const DisplayPlace* best = nullptr;
    for (const auto& place : places)
        if (!best || distance2(place.rect, p) < distance2(best->rect, p)) best = &place;
    return best;
}

Spot same_pixel(const DesktopPlaces& from, const DesktopPlaces& to, Spot p) {
    const Spot pixel{from.x + p.x * from.width, from.y + p.y * from.height};
    return onto_displays(to.places, {(pixel.x - to.x) / std::max(to.width, 1e-12), (pixel.y - to.y) / std::max(to.height, 1e-12)});
}

Spot onto_displays(std::span<const DisplayPlace> places, Spot p) {
    const DisplayPlace* on = place_near(places, p);
    return on ? clamp_into(on->rect, p) : p;
}

}  // namespace corvane::input::routing

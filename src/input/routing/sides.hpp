#pragma once
// The arithmetic of sides and lines shared by the routing table and the
// displays' places.

#include "input/routing/routing.hpp"

#include <cstdint>

namespace corvane::input::routing {

inline bool horizontal(Edge side) { return side == Edge::Left || side == Edge::Right; }
// Towards the larger coordinate (Right, Bottom) or the smaller (Left, Top).
inline bool forward(Edge side) { return side == Edge::Right || side == Edge::Bottom; }
// Along the crossing, and the line it crosses on (the row for Left/Right).
inline std::int32_t axial(Cell c, Edge side) { return horizontal(side) ? c.x : c.y; }
inline std::int32_t line_of(Cell c, Edge side) { return horizontal(side) ? c.y : c.x; }
// Clamps, reading NaN as the lower bound.
inline double clamp_to(double v, double lo, double hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }

}  // namespace corvane::input::routing

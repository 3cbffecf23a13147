#pragma once
// Input routing over the group layout: which computer lies across which edge
// of which computer. Pure functions on the records.

#include "model/records.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace corvane::input::routing {

// The four edges of a computer's desktop, in this order.
enum class Edge { Left, Right, Top, Bottom };

// The edge of from_id's node through which the crossing regions of the
// layout first reach to_id; none when it cannot be reached. Input routing
// itself is not built yet, so no edge is known.
std::optional<Edge> clipboard_direction(std::span<const LayoutNode> layout, std::string_view from_id,
                                        std::string_view to_id);

}  // namespace corvane::input::routing

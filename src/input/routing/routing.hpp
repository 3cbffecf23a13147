#pragma once
// The routing table of a group layout: where the pointer can leave one
// computer's displays and where it then enters another. Pure functions over
// copies of the layout; the table is cached per thread and rebuilt only when
// the layout, the eligible members or a display list change. It reads no
// core state and knows nothing of capture or injection.

#include "model/records.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::input::routing {

enum class Edge { Left, Right, Top, Bottom };

Edge opposite(Edge side);

// A grid cell: column and row.
struct Cell {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend auto operator<=>(const Cell&, const Cell&) = default;
};

// One end of a crossing: a node, its line (the row for Left/Right, the
// column for Top/Bottom) and the side of its displays.
struct Slot {
    std::size_t node = 0;
    std::int32_t cell = 0;
    Edge side = Edge::Left;
    friend bool operator==(const Slot&, const Slot&) = default;
};

// A piece [start, end) of a's cell edge joined to a piece of b's, as
// fractions of the cell along the edge (0 at its top or left).
struct Edgegate {
    double a_start = 0;
    double a_end = 1;
    double b_start = 0;
    double b_end = 1;
    Slot a;
    Slot b;
    friend bool operator==(const Edgegate&, const Edgegate&) = default;
};

struct Routes {
    std::vector<LayoutNode> nodes;
    std::vector<Edgegate> edgegates;  // in the order of creation
};

struct SidePair {
    std::size_t node = 0;
    std::int32_t offset = 0;
    std::int32_t cell = 0;
    std::int32_t other_cell = 0;
    friend bool operator==(const SidePair&, const SidePair&) = default;
};

struct FreePiece {
    double start = 0;
    double end = 0;
    friend bool operator==(const FreePiece&, const FreePiece&) = default;
};
struct SplitPiece {
    std::size_t edgegate = 0;
    double new_start = 0;
    double new_end = 0;
    double kept_start = 0;
    double kept_end = 0;
    friend bool operator==(const SplitPiece&, const SplitPiece&) = default;
};
using Claim = std::variant<FreePiece, SplitPiece>;

// A rectangle; in a member's normalised desktop here, in pixels elsewhere.
struct ScreenBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const ScreenBounds&, const ScreenBounds&) = default;
};

using Eligible = std::function<bool(std::string_view device_id)>;

// The grid cells of a node's displays, in display order.
std::vector<Cell> layout_display_cells(const LayoutNode& node);

Routes build(std::vector<LayoutNode> nodes);

// The steps of build, exposed for their tests.
std::vector<SidePair> side_pairs(const std::vector<std::vector<Cell>>& cells, std::size_t node, Edge side);
std::vector<std::size_t> groups(std::vector<std::size_t> parents);
std::optional<Claim> claim(const std::vector<Edgegate>& edgegates, const Slot& slot, std::uint8_t flag);

// The table of the nodes that are `from` or eligible, in layout order,
// reused from this thread's cache when those nodes are unchanged.
std::shared_ptr<const Routes> routes_for(std::span<const LayoutNode> layout, std::string_view from,
                                         const Eligible& eligible);

// The member across `side` of `from` at `along` (0 to 1 along that side) and
// the position, 0.001 to 0.999 along its facing side, where the pointer enters.
std::optional<std::pair<std::string, double>> neighbor_in_layout(std::span<const LayoutNode> layout,
                                                                 std::string_view from, Edge side,
                                                                 const Eligible& eligible, double along);

// The side of `from_id` through which the crossings first reach `to_id`.
std::optional<Edge> clipboard_direction(std::span<const LayoutNode> layout, std::string_view from_id,
                                        std::string_view to_id);

// Per rank of one axis (1: columns by offsetX and width, 0: rows by offsetY
// and height), ascending: (rank, start, size) in pixels.
struct AxisSegment {
    std::int32_t rank = 0;
    double start = 0;
    double size = 0;
    friend bool operator==(const AxisSegment&, const AxisSegment&) = default;
};
std::vector<AxisSegment> display_axis_segments(std::span<const DisplayInfo> displays, int axis);

// The rectangle, in the member's normalised desktop, of the display under
// (x, y), else of the display nearest to it; none without displays.
std::optional<ScreenBounds> display_rect_at(std::span<const DisplayInfo> displays, double x, double y);

}  // namespace corvane::input::routing

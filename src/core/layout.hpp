#pragma once
// The 5 by 5 layout grid of a group: validation, placement of computers on
// free cells, repair after membership or display changes, and the direction
// in which one member lies from another. Pure functions on the records.

#include "base/result.hpp"
#include "model/records.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

inline constexpr std::int64_t kGridSize = 5;

// One grid cell; x grows to the right, y downwards.
struct Cell {
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// The anchor of the member at index i is LAYOUT_ANCHORS[min(i, 24)].
inline constexpr std::array<Cell, 25> LAYOUT_ANCHORS = {{
    {2, 2}, {3, 2}, {1, 2}, {2, 1}, {2, 3}, {4, 2}, {0, 2}, {3, 1}, {3, 3}, {1, 1}, {1, 3}, {2, 0}, {2, 4},
    {4, 1}, {4, 3}, {0, 1}, {0, 3}, {3, 0}, {3, 4}, {1, 0}, {1, 4}, {4, 0}, {4, 4}, {0, 0}, {0, 4},
}};

Cell layout_anchor(std::size_t member_index);

// The first four values match input routing's edges Left, Right, Top, Bottom.
enum class Direction { Left, Right, Top, Bottom, TopLeft, TopRight, BottomLeft, BottomRight };

// The text of a direction towards the user interface.
std::string_view direction_text(Direction direction);

// Success, or the first broken rule:
// "A group layout cannot be empty", "A computer appears more than once in the layout",
// "Layout geometry is invalid", "Display topology is invalid",
// "A computer is outside the 5 by 5 layout grid", "Computer displays cannot overlap".
Status validate_layout(std::span<const LayoutNode> layout);

// Drops zero-sized displays and repeated offsets, puts the primary first and
// keeps exactly one primary; the default display when nothing usable is left
// or the displays span more than 5 columns or rows. Offsets are kept.
std::vector<DisplayInfo> normalize_displays(std::vector<DisplayInfo> displays);

// The node of this device; nullptr when there is none.
const LayoutNode* find_node(std::span<const LayoutNode> layout, std::string_view device_id);
LayoutNode* find_node(std::vector<LayoutNode>& layout, std::string_view device_id);

// The cell of each display of the node, in display order.
std::vector<Cell> node_cells(const LayoutNode& node);

// The node whose primary display sits on (cell_x, cell_y); none when it would
// leave the grid.
std::optional<LayoutNode> node_for_primary_cell(std::string device_id, std::vector<DisplayInfo> displays,
                                                std::int32_t cell_x, std::int32_t cell_y);

// A node on the free position nearest the anchor that touches no cell of
// `layout`; none when the grid has no such position.
std::optional<LayoutNode> place_node(std::string device_id, std::vector<DisplayInfo> displays, std::int32_t anchor_x,
                                     std::int32_t anchor_y, std::span<const LayoutNode> layout);

// Keeps only members' nodes, gives every member without a node one with the
// default display near its anchor, and orders the nodes by member. Returns
// the ids of the members for which no free position was left.
std::vector<std::string> ensure_layout_members(std::vector<LayoutNode>& layout, std::span<const GroupMember> members);

// Whether the layout may stand as the group's: it places members only, and
// every member it leaves out is one it has no free position for. A group may
// have more members than the 25 cells hold; the ones a full grid leaves out
// take part in everything but the layout until a cell is free.
bool places_every_member_it_can(std::span<const LayoutNode> layout, std::span<const GroupMember> members);

// Puts a computer's new display list into its node, keeping its neighbours:
// its primary display stays on its cell when the new shape fits there, else
// the shape covers that cell with another display, else the computers in the
// way move along the row or column it grew into; only when none of that
// works does it move to the nearest free position. True when the layout
// changed.
bool apply_topology_to_layout(std::vector<LayoutNode>& layout, std::string_view device_id,
                              std::vector<DisplayInfo> displays);

// One computer's display list.
struct DisplayTopology {
    std::string device_id;
    std::vector<DisplayInfo> displays;
};

// A fresh layout: each member near its anchor, with the topology's displays
// for the member it names and the default display for the others.
std::vector<LayoutNode> default_layout_with_topology(std::span<const GroupMember> members,
                                                     std::optional<DisplayTopology> topology);

// Where the node of to_id lies as seen from the node of from_id; "left" when
// either has no node.
Direction layout_direction(std::span<const LayoutNode> layout, std::string_view from_id, std::string_view to_id);

// The side through which a clipboard from to_id is shown arriving: the edge
// through which input routing reaches that member (one of the four sides),
// else the layout direction, which may be diagonal.
Direction clipboard_direction(std::span<const LayoutNode> layout, std::string_view from_id, std::string_view to_id,
                              std::optional<Direction> routed_edge);

}  // namespace corvane::core

namespace corvane::codec {

template <>
struct EnumInfo<core::Direction> {
    static constexpr std::string_view name = "Direction";
    static constexpr std::array<std::string_view, 8> names = {"left",     "right",     "top",         "bottom",
                                                              "top-left", "top-right", "bottom-left", "bottom-right"};
};

}  // namespace corvane::codec

#include "core/layout.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace corvane::core {

namespace {

constexpr std::size_t kCellCount = kGridSize * kGridSize;
using CellMask = std::array<bool, kCellCount>;

bool inside_grid(Cell c) { return c.x >= 0 && c.y >= 0 && c.x < kGridSize && c.y < kGridSize; }
std::size_t cell_index(Cell c) { return static_cast<std::size_t>(c.y * kGridSize + c.x); }

// Nearest whole number, halves away from zero; bounded so that cell
// arithmetic on any received value stays in range.
std::int64_t grid_round(double v) {
    constexpr double limit = 9007199254740992.0;  // 2^53
    if (std::isnan(v)) return 0;
    return std::llround(std::clamp(v, -limit, limit));
}

struct Extents {
    std::int64_t min_x, max_x, min_y, max_y;
    [[nodiscard]] std::int64_t columns() const { return max_x - min_x + 1; }
    [[nodiscard]] std::int64_t rows() const { return max_y - min_y + 1; }
};

// The displays must not be empty.
Extents extents_of(std::span<const DisplayInfo> displays) {
    Extents e{displays[0].offset_x, displays[0].offset_x, displays[0].offset_y, displays[0].offset_y};
    for (const auto& d : displays) {
        e.min_x = std::min<std::int64_t>(e.min_x, d.offset_x);
        e.max_x = std::max<std::int64_t>(e.max_x, d.offset_x);
        e.min_y = std::min<std::int64_t>(e.min_y, d.offset_y);
        e.max_y = std::max<std::int64_t>(e.max_y, d.offset_y);
    }
    return e;
}

bool is_whole(double v) {
    constexpr double tolerance = 2.220446049250313e-16;  // 2^-52
    return std::isfinite(v) && std::fabs(v - std::trunc(v)) <= tolerance;
}

bool has_repeated_offsets(std::span<const DisplayInfo> displays) {
    std::vector<std::pair<std::int32_t, std::int32_t>> offsets;
    offsets.reserve(displays.size());
    for (const auto& d : displays) offsets.emplace_back(d.offset_x, d.offset_y);
    std::sort(offsets.begin(), offsets.end());
    return std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end();
}

// Marks the node's cells taken; cells off the grid cannot collide with a
// candidate and are left out.
void mark_taken(CellMask& taken, const LayoutNode& node) {
    for (Cell c : node_cells(node))
        if (inside_grid(c)) taken[cell_index(c)] = true;
}

// The taken cells of every node but `except`.
CellMask taken_cells(std::span<const LayoutNode> layout, const LayoutNode* except = nullptr) {
    CellMask taken{};
    for (const auto& node : layout)
        if (&node != except) mark_taken(taken, node);
    return taken;
}

// The node with its primary (the first of normalised displays) on `cell`.
std::optional<LayoutNode> node_at(const std::string& device_id, const std::vector<DisplayInfo>& displays, Cell cell) {
    Extents e = extents_of(displays);
    const DisplayInfo& primary = displays.front();
    std::int64_t x = cell.x + e.min_x - primary.offset_x;
    std::int64_t y = cell.y + e.min_y - primary.offset_y;
    if (x < 0 || y < 0 || x + e.columns() > kGridSize || y + e.rows() > kGridSize) return std::nullopt;
    return LayoutNode{device_id,
                      static_cast<double>(x),
                      static_cast<double>(y),
                      static_cast<double>(e.columns()),
                      static_cast<double>(e.rows()),
                      displays};
}

// The 25 cells nearest first: by grid distance, then row distance, column
// distance, row, column.
std::array<Cell, kCellCount> candidate_order(Cell anchor) {
    std::array<Cell, kCellCount> cells{};
    for (std::size_t i = 0; i < kCellCount; ++i)
        cells[i] = Cell{static_cast<std::int64_t>(i % kGridSize), static_cast<std::int64_t>(i / kGridSize)};
    auto key = [&](Cell c) {
        std::int64_t dx = c.x > anchor.x ? c.x - anchor.x : anchor.x - c.x;
        std::int64_t dy = c.y > anchor.y ? c.y - anchor.y : anchor.y - c.y;
        return std::make_tuple(dx + dy, dy, dx, c.y, c.x);
    };
    std::sort(cells.begin(), cells.end(), [&](Cell a, Cell b) { return key(a) < key(b); });
    return cells;
}

// Whether a cell of the node (one inside the grid) is taken.
bool touches_taken(const LayoutNode& node, const CellMask& taken) {
    auto cells = node_cells(node);
    return std::any_of(cells.begin(), cells.end(), [&](Cell c) { return taken[cell_index(c)]; });
}

std::optional<LayoutNode> place_on_free_cell(const std::string& device_id, std::vector<DisplayInfo> displays,
                                             Cell anchor, const CellMask& taken) {
    displays = normalize_displays(std::move(displays));
    for (Cell cell : candidate_order(anchor)) {
        auto node = node_at(device_id, displays, cell);
        if (node && !touches_taken(*node, taken)) return node;
    }
    return std::nullopt;
}

bool overlap(const LayoutNode& a, const LayoutNode& b) {
    const auto ca = node_cells(a), cb = node_cells(b);
    return std::any_of(ca.begin(), ca.end(), [&](Cell c) { return std::find(cb.begin(), cb.end(), c) != cb.end(); });
}

// The nodes with one of their displays on `anchor`: the primary first, then
// the others, nearest first.
std::vector<LayoutNode> nodes_covering(const std::string& device_id, const std::vector<DisplayInfo>& displays,
                                       Cell anchor) {
    const DisplayInfo& primary = displays.front();
    std::vector<std::pair<std::int64_t, LayoutNode>> found;
    for (const auto& d : displays) {
        const std::int64_t dx = d.offset_x - primary.offset_x, dy = d.offset_y - primary.offset_y;
        if (auto n = node_at(device_id, displays, Cell{anchor.x - dx, anchor.y - dy}))
            found.emplace_back(std::abs(dx) + std::abs(dy), std::move(*n));
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<LayoutNode> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// Where `grown` reaches beyond `old`: the ways to push others aside.
std::vector<Cell> growth_directions(const LayoutNode& grown, const LayoutNode& old) {
    const auto before = node_cells(old);
    std::vector<Cell> out;
    auto add = [&](Cell d) {
        if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    };
    for (Cell c : node_cells(grown)) {
        if (std::find(before.begin(), before.end(), c) != before.end()) continue;
        for (Cell o : before) {
            if (c.y == o.y && c.x != o.x) add(Cell{c.x > o.x ? 1 : -1, 0});
            if (c.x == o.x && c.y != o.y) add(Cell{0, c.y > o.y ? 1 : -1});
        }
    }
    return out;
}

// Moves the nodes that `node` covers one cell at a time along `step`, and
// those they then cover, until none overlaps another: a row or column
// makes room and keeps its order. False when one would leave the grid.
bool push_aside(std::vector<LayoutNode>& others, const LayoutNode& node, Cell step) {
    auto ahead = [&](const LayoutNode& n) { return grid_round(n.x) * step.x + grid_round(n.y) * step.y; };
    // Of two that meet on one cell, the one that stood further along goes
    // on, whatever their order in the list: the row keeps its order.
    std::vector<std::int64_t> stood;
    for (const auto& n : others) stood.push_back(ahead(n));
    auto further = [&](std::size_t i, std::size_t j) {
        return std::pair(ahead(others[i]), stood[i]) > std::pair(ahead(others[j]), stood[j]) ? i : j;
    };
    for (std::size_t round = 0; round < kCellCount * others.size() + 1; ++round) {
        std::optional<std::size_t> push;
        for (std::size_t i = 0; i < others.size() && !push; ++i) {
            if (overlap(others[i], node)) push = i;
            for (std::size_t j = 0; j < others.size() && !push; ++j)
                if (j != i && overlap(others[i], others[j])) push = further(i, j);
        }
        if (!push) return true;
        LayoutNode& n = others[*push];
        n.x += static_cast<double>(step.x);
        n.y += static_cast<double>(step.y);
        for (Cell c : node_cells(n))
            if (!inside_grid(c)) return false;
    }
    return false;
}

// A grown computer keeps its neighbours: on its old cell when a shape that
// covers it is free, else with the computers in its way pushed along the
// way it grew. The layout with the new node, or none.
std::optional<std::vector<LayoutNode>> grow_in_place(const std::vector<LayoutNode>& layout, const LayoutNode& old,
                                                     const std::vector<DisplayInfo>& displays, Cell anchor) {
    const auto shapes = nodes_covering(old.device_id, normalize_displays(displays), anchor);
    const CellMask taken = taken_cells(layout, &old);
    auto with = [&](const std::vector<LayoutNode>& others, const LayoutNode& grown) {
        std::vector<LayoutNode> out;
        for (std::size_t i = 0, k = 0; i < layout.size(); ++i)
            out.push_back(&layout[i] == &old ? grown : others[k++]);
        return out;
    };
    std::vector<LayoutNode> others;
    for (const auto& n : layout)
        if (&n != &old) others.push_back(n);
    for (const auto& shape : shapes)
        if (!touches_taken(shape, taken)) return with(others, shape);
    for (const auto& shape : shapes)
        for (Cell step : growth_directions(shape, old)) {
            auto moved = others;
            if (push_aside(moved, shape, step)) return with(moved, shape);
        }
    return std::nullopt;
}

}  // namespace

Cell layout_anchor(std::size_t member_index) {
    return LAYOUT_ANCHORS[std::min<std::size_t>(member_index, LAYOUT_ANCHORS.size() - 1)];
}

std::string_view direction_text(Direction direction) {
    return codec::EnumInfo<Direction>::names[static_cast<std::size_t>(direction)];
}

Status validate_layout(std::span<const LayoutNode> layout) {
    if (layout.empty()) return fail("A group layout cannot be empty");
    std::unordered_set<std::string_view> seen;
    CellMask taken{};
    for (const auto& node : layout) {
        if (!seen.insert(node.device_id).second) return fail("A computer appears more than once in the layout");
        if (node.displays.empty() || !is_whole(node.x) || !is_whole(node.y) || !is_whole(node.width) ||
            !is_whole(node.height))
            return fail("Layout geometry is invalid");
        auto primaries =
            std::count_if(node.displays.begin(), node.displays.end(), [](const DisplayInfo& d) { return d.primary; });
        if (primaries != 1 || has_repeated_offsets(node.displays)) return fail("Display topology is invalid");
        Extents e = extents_of(node.displays);
        if (node.y + node.height > kGridSize || node.x + node.width > kGridSize || node.x < 0 || node.y < 0 ||
            node.width != static_cast<double>(e.columns()) || node.height != static_cast<double>(e.rows()))
            return fail("A computer is outside the 5 by 5 layout grid");
        for (Cell c : node_cells(node)) {
            bool& cell = taken[cell_index(c)];
            if (cell) return fail("Computer displays cannot overlap");
            cell = true;
        }
    }
    return {};
}

std::vector<DisplayInfo> normalize_displays(std::vector<DisplayInfo> displays) {
    std::erase_if(displays, [](const DisplayInfo& d) { return d.width == 0 || d.height == 0; });
    std::stable_sort(displays.begin(), displays.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
        return std::make_tuple(!a.primary, a.offset_y, a.offset_x) <
               std::make_tuple(!b.primary, b.offset_y, b.offset_x);
    });
    std::vector<DisplayInfo> kept;
    kept.reserve(displays.size());
    std::unordered_set<std::uint64_t> offsets;
    for (auto& d : displays) {
        auto packed =
            (std::uint64_t{static_cast<std::uint32_t>(d.offset_x)} << 32) | static_cast<std::uint32_t>(d.offset_y);
        if (offsets.insert(packed).second) kept.push_back(std::move(d));
    }
    if (kept.empty()) return {default_display()};
    // Primary displays sort first, so the first one is the primary to keep.
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i].primary = i == 0;
    Extents e = extents_of(kept);
    if (e.columns() > kGridSize || e.rows() > kGridSize) return {default_display()};
    return kept;
}

const LayoutNode* find_node(std::span<const LayoutNode> layout, std::string_view device_id) {
    auto it = std::find_if(layout.begin(), layout.end(), [&](const LayoutNode& n) { return n.device_id == device_id; });
    return it == layout.end() ? nullptr : &*it;
}

LayoutNode* find_node(std::vector<LayoutNode>& layout, std::string_view device_id) {
    return const_cast<LayoutNode*>(find_node(std::span<const LayoutNode>(layout), device_id));
}

std::vector<Cell> node_cells(const LayoutNode& node) {
    std::vector<Cell> cells;
    if (node.displays.empty()) return cells;
    Extents e = extents_of(node.displays);
    std::int64_t x = grid_round(node.x);
    std::int64_t y = grid_round(node.y);
    cells.reserve(node.displays.size());
    for (const auto& d : node.displays) cells.push_back(Cell{x + d.offset_x - e.min_x, y + d.offset_y - e.min_y});
    return cells;
}

std::optional<LayoutNode> node_for_primary_cell(std::string device_id, std::vector<DisplayInfo> displays,
                                                std::int32_t cell_x, std::int32_t cell_y) {
    return node_at(device_id, normalize_displays(std::move(displays)), Cell{cell_x, cell_y});
}

std::optional<LayoutNode> place_node(std::string device_id, std::vector<DisplayInfo> displays, std::int32_t anchor_x,
                                     std::int32_t anchor_y, std::span<const LayoutNode> layout) {
    return place_on_free_cell(device_id, std::move(displays), Cell{anchor_x, anchor_y}, taken_cells(layout));
}

std::vector<std::string> ensure_layout_members(std::vector<LayoutNode>& layout, std::span<const GroupMember> members) {
    std::unordered_map<std::string_view, std::size_t> first_index;
    for (std::size_t i = 0; i < members.size(); ++i) first_index.try_emplace(members[i].id, i);
    std::erase_if(layout, [&](const LayoutNode& n) { return !first_index.contains(n.device_id); });

    std::vector<bool> has_node(members.size(), false);
    for (const auto& node : layout) has_node[first_index.at(node.device_id)] = true;
    std::vector<std::string> unplaced;
    CellMask taken = taken_cells(layout);
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::size_t first = first_index.at(members[i].id);
        if (has_node[first]) continue;
        auto node = place_on_free_cell(members[i].id, {default_display()}, layout_anchor(i), taken);
        if (!node) {
            unplaced.push_back(members[i].id);
            continue;
        }
        mark_taken(taken, *node);
        layout.push_back(std::move(*node));
        has_node[first] = true;
    }
    std::stable_sort(layout.begin(), layout.end(), [&](const LayoutNode& a, const LayoutNode& b) {
        return first_index.at(a.device_id) < first_index.at(b.device_id);
    });
    return unplaced;
}

bool places_every_member_it_can(std::span<const LayoutNode> layout, std::span<const GroupMember> members) {
    std::unordered_set<std::string_view> ids;
    for (const auto& m : members) ids.insert(m.id);
    for (const auto& node : layout)
        if (!ids.contains(node.device_id)) return false;
    std::vector<LayoutNode> filled(layout.begin(), layout.end());
    (void)ensure_layout_members(filled, members);
    return filled.size() == layout.size();
}

bool apply_topology_to_layout(std::vector<LayoutNode>& layout, std::string_view device_id,
                              std::vector<DisplayInfo> displays) {
    LayoutNode* found = find_node(layout, device_id);
    if (!found) return false;
    LayoutNode& old = *found;

    std::vector<DisplayInfo> current = old.displays.empty() ? std::vector{default_display()} : old.displays;
    auto primary = std::find_if(current.begin(), current.end(), [](const DisplayInfo& d) { return d.primary; });
    if (primary == current.end()) primary = current.begin();
    Extents e = extents_of(current);
    Cell anchor{grid_round(old.x) + primary->offset_x - e.min_x, grid_round(old.y) + primary->offset_y - e.min_y};

    if (auto grown = grow_in_place(layout, old, displays, anchor)) {
        if (*grown == layout) return false;
        layout = std::move(*grown);
        return true;
    }
    CellMask taken = taken_cells(layout, &old);
    // A new shape that fits nowhere leaves the layout as it was; the callers
    // validate it and fall back to the default layout.
    auto node = place_on_free_cell(old.device_id, std::move(displays), anchor, taken);
    if (!node || *node == old) return false;
    old = std::move(*node);
    return true;
}

std::vector<LayoutNode> default_layout_with_topology(std::span<const GroupMember> members,
                                                     std::optional<DisplayTopology> topology) {
    std::vector<LayoutNode> layout;
    std::unordered_set<std::string_view> placed;
    CellMask taken{};
    for (std::size_t i = 0; i < members.size(); ++i) {
        const GroupMember& member = members[i];
        if (!placed.insert(member.id).second) continue;
        bool own = topology && topology->device_id == member.id;
        auto node = place_on_free_cell(member.id, own ? topology->displays : std::vector{default_display()},
                                       layout_anchor(i), taken);
        if (!node && own) node = place_on_free_cell(member.id, {default_display()}, layout_anchor(i), taken);
        if (!node) continue;
        mark_taken(taken, *node);
        layout.push_back(std::move(*node));
    }
    return layout;
}

Direction layout_direction(std::span<const LayoutNode> layout, std::string_view from_id, std::string_view to_id) {
    const LayoutNode* from = find_node(layout, from_id);
    const LayoutNode* to = find_node(layout, to_id);
    if (!from || !to) return Direction::Left;
    double dx = (to->x + to->width * 0.5) - (from->x + from->width * 0.5);
    double dy = (to->y + to->height * 0.5) - (from->y + from->height * 0.5);
    if (std::fabs(dx) > 1.7 * std::fabs(dy)) return dx >= 0 ? Direction::Right : Direction::Left;
    if (std::fabs(dy) > 1.7 * std::fabs(dx)) return dy >= 0 ? Direction::Bottom : Direction::Top;
    if (dy < 0) return dx >= 0 ? Direction::TopRight : Direction::TopLeft;
    return dx >= 0 ? Direction::BottomRight : Direction::BottomLeft;
}

Direction clipboard_direction(std::span<const LayoutNode> layout, std::string_view from_id, std::string_view to_id,
                              std::optional<Direction> routed_edge) {
    return routed_edge ? *routed_edge : layout_direction(layout, from_id, to_id);
}

}  // namespace corvane::core

#include "core/layout.hpp"
#include "core/tests/fixtures.hpp"
#include "model/codec/codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace corvane;
using namespace corvane::core;
using namespace corvane::core::fixtures;

namespace {

std::string error_of(const std::vector<LayoutNode>& layout) {
    auto r = validate_layout(layout);
    return r ? std::string() : r.error().message();
}

std::vector<GroupMember> members_named(std::size_t n) {
    std::vector<GroupMember> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(GroupMember{"m" + std::to_string(i), "", {}, "", true, false, 0});
    return out;
}

Cell primary_cell(const LayoutNode& node) {
    auto cells = node_cells(node);
    for (std::size_t i = 0; i < node.displays.size(); ++i)
        if (node.displays[i].primary) return cells[i];
    return cells.front();
}

}  // namespace

TEST(ValidateLayout, FirstBrokenRuleNamesTheError) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    LayoutNode two_primaries = node_with("a", 1, 1, {display(0, 0, true), display(1, 0, true)});
    LayoutNode no_primary = node_with("a", 1, 1, {display(0, 0), display(1, 0)});
    LayoutNode same_offsets = node_with("a", 1, 1, {display(0, 0, true), display(0, 0)});
    LayoutNode narrow = one_cell("a", 1, 1);
    narrow.width = 2;
    LayoutNode wide_at_edge = node_with("a", 4, 1, {display(0, 0, true), display(1, 0)});
    LayoutNode negative_offsets = node_with("a", 0, 0, {display(-1, -1), display(0, 0, true)});
    LayoutNode no_displays = one_cell("a", 0, 0);
    no_displays.displays.clear();
    LayoutNode broken_twin = one_cell("a", 2.5, 0);

    struct Case {
        const char* what;
        std::vector<LayoutNode> layout;
        std::string error;
    } cases[] = {
        {"one centred node", {one_cell("a", 2, 2)}, ""},
        {"signed offsets span their range", {negative_offsets}, ""},
        {"empty", {}, "A group layout cannot be empty"},
        {"half a cell", {one_cell("a", 2.5, 2)}, "Layout geometry is invalid"},
        {"not finite", {one_cell("a", nan, 2)}, "Layout geometry is invalid"},
        {"infinite", {one_cell("a", 2, std::numeric_limits<double>::infinity())}, "Layout geometry is invalid"},
        {"without displays", {no_displays}, "Layout geometry is invalid"},
        {"two primaries", {two_primaries}, "Display topology is invalid"},
        {"no primary", {no_primary}, "Display topology is invalid"},
        {"repeated offsets", {same_offsets}, "Display topology is invalid"},
        {"past the right edge", {wide_at_edge}, "A computer is outside the 5 by 5 layout grid"},
        {"width without a second column", {narrow}, "A computer is outside the 5 by 5 layout grid"},
        {"negative row", {one_cell("a", 0, -1)}, "A computer is outside the 5 by 5 layout grid"},
        {"shared cell", {one_cell("a", 1, 1), one_cell("b", 1, 1)}, "Computer displays cannot overlap"},
        {"listed twice before its geometry",
         {one_cell("a", 1, 1), broken_twin},
         "A computer appears more than once in the layout"},
        {"nodes checked in list order",
         {one_cell("a", 9, 9), one_cell("a", 0, 0)},
         "A computer is outside the 5 by 5 layout grid"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.layout), c.error) << c.what;
}

TEST(PlaceNode, CandidatesForTheCentreAnchorUntilTheGridIsFull) {
    const std::vector<Cell> expected = {{2, 2}, {1, 2}, {3, 2}, {2, 1}, {2, 3}, {0, 2}, {4, 2}, {1, 1}, {3, 1},
                                        {1, 3}, {3, 3}, {2, 0}, {2, 4}, {0, 1}, {4, 1}, {0, 3}, {4, 3}, {1, 0},
                                        {3, 0}, {1, 4}, {3, 4}, {0, 0}, {4, 0}, {0, 4}, {4, 4}};
    std::vector<LayoutNode> layout;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto node = place_node("m" + std::to_string(i), {default_display()}, 2, 2, layout);
        ASSERT_TRUE(node) << i;
        EXPECT_EQ(primary_cell(*node), expected[i]) << i;
        layout.push_back(std::move(*node));
    }
    EXPECT_TRUE(validate_layout(layout));
    EXPECT_FALSE(place_node("late", {default_display()}, 2, 2, layout));
    EXPECT_FALSE(place_node("late", {}, 0, 0, layout));
}

TEST(PlaceNode, MultiDisplayShapesAtTheGridEdge) {
    struct Case {
        const char* what;
        std::vector<DisplayInfo> displays;
        std::int32_t anchor_x, anchor_y;
        double x, y, width, height;
    } cases[] = {
        {"row of three, primary in the middle, anchor on the left edge",
         {display(0, 0), display(1, 0, true), display(2, 0)},
         0,
         2,
         0,
         2,
         3,
         1},
        {"column of two below the bottom row moves up", {display(0, 0, true), display(0, 1)}, 2, 4, 2, 3, 1, 2},
        {"row of five with the primary leftmost",
         {display(0, 0, true), display(1, 0), display(2, 0), display(3, 0), display(4, 0)},
         4,
         0,
         0,
         0,
         5,
         1},
        {"offsets left of the primary", {display(-1, 0), display(0, 0, true)}, 0, 0, 0, 0, 2, 1},
    };
    for (const auto& c : cases) {
        auto node = place_node("a", c.displays, c.anchor_x, c.anchor_y, {});
        ASSERT_TRUE(node) << c.what;
        EXPECT_EQ(std::tie(node->x, node->y, node->width, node->height), std::tie(c.x, c.y, c.width, c.height))
            << c.what;
        EXPECT_TRUE(validate_layout(std::vector{*node})) << c.what;
    }
    // A row of five cannot sit beside any other computer in the same rows.
    std::vector<LayoutNode> column;
    for (int y = 0; y < 5; ++y) column.push_back(one_cell("c" + std::to_string(y), 2, y));
    EXPECT_FALSE(place_node("a", cases[2].displays, 4, 0, column));
}

TEST(NormalizeDisplays, KeepsOnePrimaryAndFallsBackToTheDefault) {
    // Primaries sort first by row: (1,0) comes before (0,1) and stays primary.
    auto first_primary = node_for_primary_cell("a", {display(0, 1, true), display(1, 0, true)}, 2, 2).value();
    EXPECT_THAT(first_primary.displays, ::testing::ElementsAre(display(1, 0, true), display(0, 1)));
    EXPECT_EQ(std::tie(first_primary.x, first_primary.y), std::make_tuple(1.0, 2.0));

    auto made_primary = normalize_displays({display(1, 1), display(0, 1), display(4, 0)});
    EXPECT_THAT(made_primary, ::testing::ElementsAre(display(4, 0, true), display(0, 1), display(1, 1)));

    DisplayInfo zero = display(0, 0, true);
    zero.width = 0;
    DisplayInfo repeat = display(1, 0);
    repeat.id = "repeat";
    EXPECT_THAT(normalize_displays({zero, display(1, 0), repeat}), ::testing::ElementsAre(display(1, 0, true)));
    EXPECT_THAT(normalize_displays({zero}), ::testing::ElementsAre(default_display()));
    EXPECT_THAT(normalize_displays({display(0, 0, true), display(5, 0)}), ::testing::ElementsAre(default_display()));
    EXPECT_THAT(normalize_displays({display(0, 0, true), display(0, 4)}), ::testing::SizeIs(2));

    EXPECT_FALSE(node_for_primary_cell("a", {display(0, 0, true), display(1, 0)}, 4, 0));
    EXPECT_TRUE(node_cells(LayoutNode{"a", 0, 0, 0, 0, {}}).empty());
}

TEST(EnsureLayoutMembers, KeepsMembersInOrderAndReportsWhoFindsNoCell) {
    auto members = members_named(26);
    std::vector<LayoutNode> layout = {one_cell("stranger", 0, 0)};
    auto unplaced = ensure_layout_members(layout, members);
    EXPECT_THAT(unplaced, ::testing::ElementsAre("m25"));
    ASSERT_EQ(layout.size(), 25u);
    for (std::size_t i = 0; i < layout.size(); ++i) {
        EXPECT_EQ(layout[i].device_id, members[i].id);
        EXPECT_EQ(primary_cell(layout[i]), LAYOUT_ANCHORS[i]);
    }
    EXPECT_TRUE(validate_layout(layout));

    // Existing nodes stay where they are and are sorted by member.
    std::vector<LayoutNode> existing = {one_cell("m1", 0, 0), one_cell("m0", 4, 4)};
    EXPECT_TRUE(ensure_layout_members(existing, members_named(3)).empty());
    EXPECT_THAT(existing, ::testing::ElementsAre(one_cell("m0", 4, 4), one_cell("m1", 0, 0), one_cell("m2", 1, 2)));
}

TEST(ApplyTopology, KeepsThePrimaryCellOrMovesToTheNearestFreePlace) {
    std::vector<DisplayInfo> pair = {display(0, 0, true), display(1, 0)};
    struct Case {
        const char* what;
        std::vector<LayoutNode> layout;
        std::vector<DisplayInfo> displays;
        bool changed;
        LayoutNode expected;  // the node of "s" afterwards
    } cases[] = {
        {"same displays", {one_cell("s", 2, 2)}, {default_display()}, false, one_cell("s", 2, 2)},
        {"wider, fits where it stands", {one_cell("s", 2, 2)}, pair, true, node_with("s", 2, 2, pair)},
        {"fits nowhere, the old node still stands free",
         {one_cell("b", 2, 2), one_cell("s", 0, 0)},
         {display(0, 0, true), display(2, 2), display(4, 4)},
         false,
         one_cell("s", 0, 0)},
    };
    for (auto& c : cases) {
        EXPECT_EQ(apply_topology_to_layout(c.layout, "s", c.displays), c.changed) << c.what;
        auto s = std::find_if(c.layout.begin(), c.layout.end(), [](auto& n) { return n.device_id == "s"; });
        EXPECT_EQ(*s, c.expected) << c.what;
        EXPECT_TRUE(validate_layout(c.layout)) << c.what;
    }

    // The primary display keeps its cell when the shape grows around it.
    std::vector<LayoutNode> layout = {one_cell("s", 2, 2)};
    EXPECT_TRUE(apply_topology_to_layout(layout, "s", {display(-1, 0), display(0, 0, true)}));
    EXPECT_EQ(primary_cell(layout[0]), (Cell{2, 2}));
    EXPECT_EQ(layout[0].x, 1);

    std::vector<LayoutNode> other = {one_cell("b", 1, 1)};
    EXPECT_FALSE(apply_topology_to_layout(other, "s", pair));
    EXPECT_EQ(other, std::vector{one_cell("b", 1, 1)});
}

// A computer that gains a display keeps the computers beside it: it grows
// into a free side, or those in its way move along the row; only where
// neither works does it go to the nearest free place.
TEST(ApplyTopology, AComputerThatGrowsKeepsItsNeighbours) {
    const std::vector<DisplayInfo> right = {display(0, 0, true), display(1, 0)};
    const std::vector<DisplayInfo> left = {display(-1, 0), display(0, 0, true)};
    const std::vector<DisplayInfo> below = {display(0, 0, true), display(0, 1)};
    struct Case {
        const char* what;
        std::vector<LayoutNode> layout;
        std::vector<DisplayInfo> displays;
        std::vector<LayoutNode> expected;
    } cases[] = {
        {"C | S | A, S gains a display on its right: A moves along",
         {one_cell("c", 1, 2), one_cell("s", 2, 2), one_cell("a", 3, 2)},
         right,
         {one_cell("c", 1, 2), node_with("s", 2, 2, right), one_cell("a", 4, 2)}},
        {"C | S with room on the right, S gains a display on its left: it grows to the right",
         {one_cell("c", 1, 2), one_cell("s", 2, 2)},
         left,
         {one_cell("c", 1, 2), node_with("s", 2, 2, normalize_displays(left))}},
        {"B | S at the grid's right edge, S gains a display on its right: B moves left",
         {one_cell("b", 3, 2), one_cell("s", 4, 2)},
         right,
         {one_cell("b", 2, 2), node_with("s", 3, 2, right)}},
        {"C | S | A, S gains a display below: it fits where it stands",
         {one_cell("c", 1, 2), one_cell("s", 2, 2), one_cell("a", 3, 2)},
         below,
         {one_cell("c", 1, 2), node_with("s", 2, 2, below), one_cell("a", 3, 2)}},
    };
    for (auto& c : cases) {
        EXPECT_TRUE(apply_topology_to_layout(c.layout, "s", c.displays)) << c.what;
        EXPECT_EQ(c.layout, c.expected) << c.what;
        EXPECT_TRUE(validate_layout(c.layout)) << c.what;
    }
}

// Two computers pushed along one row keep their order along it, whichever
// the layout lists first.
TEST(ApplyTopology, ComputersPushedAlongARowKeepTheirOrderInEitherListOrder) {
    const std::vector<DisplayInfo> right = {display(0, 0, true), display(1, 0)};
    const std::vector<LayoutNode> row = {one_cell("c", 0, 2), one_cell("s", 1, 2), one_cell("a", 2, 2),
                                         one_cell("b", 3, 2)};
    for (const bool a_first : {true, false}) {
        std::vector<LayoutNode> layout = row;
        if (!a_first) std::swap(layout[2], layout[3]);
        ASSERT_TRUE(apply_topology_to_layout(layout, "s", right));
        auto at = [&](const char* id) {
            return std::find_if(layout.begin(), layout.end(), [&](auto& n) { return n.device_id == id; })->x;
        };
        EXPECT_EQ(at("a"), 3) << "a listed first: " << a_first;
        EXPECT_EQ(at("b"), 4) << "a listed first: " << a_first;
        EXPECT_TRUE(validate_layout(layout));
    }
}

TEST(ApplyTopology, ANodeWhoseNewDisplaysFitNowhereKeepsItsOldOne) {
    // "s" overlaps "b" and its new 5 by 5 block fits nowhere beside "b": the
    // layout stays as it was, and the caller's validation falls back to the
    // default layout, which every member computes alike.
    std::vector<DisplayInfo> block;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) block.push_back(display(x, y, x == 0 && y == 0));
    const std::vector<LayoutNode> before = {one_cell("b", 2, 2), one_cell("s", 2, 2)};
    std::vector<LayoutNode> layout = before;
    EXPECT_FALSE(apply_topology_to_layout(layout, "s", block));
    EXPECT_EQ(layout, before);
    EXPECT_FALSE(validate_layout(layout));

    // Outside the grid: placed again nearest its old primary cell.
    std::vector<LayoutNode> outside = {one_cell("s", 7, 2)};
    EXPECT_TRUE(apply_topology_to_layout(outside, "s", {default_display()}));
    EXPECT_EQ(outside[0], one_cell("s", 4, 2));
}

TEST(DefaultLayout, PlacesMembersAroundTheCentreWithTheirDisplays) {
    auto members = members_named(3);
    auto plain = default_layout_with_topology(members, std::nullopt);
    EXPECT_THAT(plain, ::testing::ElementsAre(one_cell("m0", 2, 2), one_cell("m1", 3, 2), one_cell("m2", 1, 2)));

    std::vector<DisplayInfo> pair = {display(0, 0, true), display(0, 1)};
    auto own = default_layout_with_topology(members, DisplayTopology{"m0", pair});
    EXPECT_EQ(own[0], node_with("m0", 2, 2, pair));
    EXPECT_TRUE(validate_layout(own));

    // Three full rows never fit beside the two computers on row 2: the
    // default display goes on the free cell nearest the anchor.
    std::vector<DisplayInfo> rows;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) rows.push_back(display(x, y, x == 0 && y == 0));
    auto fallback = default_layout_with_topology(members, DisplayTopology{"m2", rows});
    EXPECT_EQ(fallback[2], one_cell("m2", 1, 2));

    auto twice = members_named(2);
    twice.push_back(twice[0]);
    EXPECT_THAT(default_layout_with_topology(twice, std::nullopt), ::testing::SizeIs(2));
}

TEST(LayoutDirection, CentresDecideTheDirection) {
    auto node_centred = [](std::string id, double cx, double cy) {
        return LayoutNode{std::move(id), cx - 0.5, cy - 0.5, 1, 1, {default_display()}};
    };
    struct Case {
        double cx, cy;
        Direction expected;
    } cases[] = {
        {4.5, 3.5, Direction::Right},       {3.5, 3.5, Direction::BottomRight}, {2.5, 0.5, Direction::Top},
        {2.5, 2.5, Direction::BottomRight}, {0.5, 2.5, Direction::Left},        {2.5, 4.5, Direction::Bottom},
        {1.5, 1.5, Direction::TopLeft},     {3.5, 1.5, Direction::TopRight},    {1.5, 3.5, Direction::BottomLeft},
    };
    for (const auto& c : cases) {
        std::vector<LayoutNode> layout = {node_centred("a", 2.5, 2.5), node_centred("b", c.cx, c.cy)};
        EXPECT_EQ(layout_direction(layout, "a", "b"), c.expected) << c.cx << "," << c.cy;
    }
    std::vector<LayoutNode> layout = {node_centred("a", 2.5, 2.5), node_centred("b", 3.5, 3.5)};
    EXPECT_EQ(layout_direction(layout, "a", "missing"), Direction::Left);
    EXPECT_EQ(layout_direction(layout, "missing", "b"), Direction::Left);

    EXPECT_EQ(clipboard_direction(layout, "a", "b", Direction::Top), Direction::Top);
    EXPECT_EQ(clipboard_direction(layout, "a", "b", std::nullopt), Direction::BottomRight);
}

TEST(LayoutDirection, WrittenAsItsText) {
    EXPECT_EQ(direction_text(Direction::BottomLeft), "bottom-left");
    EXPECT_EQ(codec::to_json(std::vector{Direction::Left, Direction::TopRight}), R"(["left","top-right"])");
}

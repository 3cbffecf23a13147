// The routing table on the layouts whose crossings are worked out by hand,
// the claim of a piece of a cell edge, the first step towards a member, and
// the display under a normalised position.

#include "input/routing/routing.hpp"
#include "input/routing/tests/layouts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace corvane::input::routing {
namespace {

using testing::node;

const Eligible kEveryone = [](std::string_view) { return true; };

// The crossings as (from node, line, side) -> (to node, line) with both pieces.
struct Crossing {
    std::string a;
    std::int32_t a_line;
    Edge a_side;
    std::string b;
    std::int32_t b_line;
    double a_start = 0, a_end = 1, b_start = 0, b_end = 1;
    friend bool operator==(const Crossing&, const Crossing&) = default;
    friend void PrintTo(const Crossing& c, std::ostream* os) {
        *os << c.a << "/" << c.a_line << "/" << int(c.a_side) << "[" << c.a_start << "," << c.a_end << ") -> " << c.b
            << "/" << c.b_line << "[" << c.b_start << "," << c.b_end << ")";
    }
};

std::vector<Crossing> crossings(std::vector<LayoutNode> layout) {
    Routes r = build(std::move(layout));
    std::vector<Crossing> out;
    for (const auto& g : r.edgegates) {
        EXPECT_EQ(g.b.side, opposite(g.a.side));
        out.push_back({r.nodes[g.a.node].device_id, g.a.cell, g.a.side, r.nodes[g.b.node].device_id, g.b.cell,
                       g.a_start, g.a_end, g.b_start, g.b_end});
    }
    return out;
}

TEST(RoutingTable, BuildsTheCrossingsOfHandWorkedLayouts) {
    struct Case {
        const char* what;
        std::vector<LayoutNode> layout;
        std::vector<Crossing> expected;
    };
    const Case cases[] = {
        {.what = "side by side",
         .layout = {node("A", 0, 0), node("B", 1, 0)},
         .expected = {{"A", 0, Edge::Right, "B", 0}}},
        {.what = "an empty cell between",
         .layout = {node("A", 0, 0), node("B", 2, 0)},
         .expected = {{"A", 0, Edge::Right, "B", 0}}},
        {.what = "a computer in the gap joins both, not A to B",
         .layout = {node("A", 0, 0), node("B", 2, 0), node("C", 1, 0)},
         .expected = {{"A", 0, Edge::Right, "C", 0}, {"C", 0, Edge::Right, "B", 0}}},
        {.what = "diagonal neighbours meet through both sides",
         .layout = {node("A", 0, 0), node("B", 1, 1)},
         .expected = {{"A", 0, Edge::Right, "B", 1}, {"A", 0, Edge::Bottom, "B", 1}}},
        {.what = "an offset larger than the gap joins only along the other axis",
         .layout = {node("A", 0, 0), node("B", 1, 2)},
         .expected = {{"A", 0, Edge::Bottom, "B", 1}}},
        {.what = "two offset neighbours share one cell edge in order along it",
         .layout = {node("A", 1, 0), node("B", 0, 1), node("C", 2, 1)},
         .expected = {{"B", 1, Edge::Right, "C", 1},
                      {"A", 1, Edge::Bottom, "B", 0, 0, 0.5, 0, 1},
                      {"A", 1, Edge::Bottom, "C", 2, 0.5, 1, 0, 1}}},
        {.what = "a computer without displays takes part in nothing",
         .layout = {node("A", 0, 0), node("N", 1, 0, {}), node("B", 2, 0)},
         .expected = {{"A", 0, Edge::Right, "B", 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(crossings(c.layout), c.expected) << c.what;
}

TEST(RoutingTable, SplitGroupsAreBridgedUntilOneRemains) {
    // B and A face each other on row 1, which blocks both of C's offset
    // links; the bridge from the nearest pair takes A's free top edge rather
    // than split A's left edge.
    std::vector<LayoutNode> layout = {node("A", 4, 1), node("B", 0, 1), node("C", 2, 0)};
    EXPECT_EQ(crossings(layout), (std::vector<Crossing>{{"B", 1, Edge::Right, "A", 1}, {"A", 4, Edge::Top, "C", 2}}));
    auto n = neighbor_in_layout(layout, "C", Edge::Bottom, kEveryone, 0.25);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->first, "A");
    EXPECT_DOUBLE_EQ(n->second, 0.25);
}

TEST(RoutingTable, NeighbourAndEntryAcrossAnEdge) {
    std::vector<LayoutNode> layout = {node("A", 0, 0), node("B", 1, 0)};
    auto n = neighbor_in_layout(layout, "A", Edge::Right, kEveryone, 0.5);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->first, "B");
    EXPECT_DOUBLE_EQ(n->second, 0.5);
    // 1.0 is read as 0.999999 and the entry never reaches the edge itself.
    EXPECT_DOUBLE_EQ(neighbor_in_layout(layout, "A", Edge::Right, kEveryone, 1.0)->second, 0.999);
    EXPECT_DOUBLE_EQ(neighbor_in_layout(layout, "B", Edge::Left, kEveryone, -3)->second, 0.001);
    EXPECT_FALSE(neighbor_in_layout(layout, "A", Edge::Left, kEveryone, 0.5));
    EXPECT_FALSE(neighbor_in_layout(
        layout, "A", Edge::Right, [](std::string_view) { return false; }, 0.5))
        << "an ineligible member is no neighbour";
    EXPECT_FALSE(neighbor_in_layout(layout, "Z", Edge::Right, kEveryone, 0.5));
}

TEST(RoutingTable, ZeroSpansGiveFiniteEntriesInsideTheTarget) {
    // Spans of 0 (a node whose size was never filled in) count as one cell.
    for (double span : {0.0, 0.25}) {
        LayoutNode a = node("A", 0, 0), b = node("B", 1, 0);
        a.height = span;
        b.height = span;
        std::vector<LayoutNode> layout = {a, b};
        for (double along : {0.0, 0.5, 1.0}) {
            for (auto [from, side] : {std::pair{"A", Edge::Right}, std::pair{"B", Edge::Left}}) {
                auto n = neighbor_in_layout(layout, from, side, kEveryone, along);
                ASSERT_TRUE(n) << from << " " << along;
                EXPECT_TRUE(std::isfinite(n->second));
                EXPECT_GE(n->second, 0.001);
                EXPECT_LE(n->second, 0.999);
            }
        }
    }
}

TEST(RoutingTable, ClaimTakesAFreePieceOrSplitsAWideEnoughOne) {
    const Slot edge{0, 0, Edge::Right};
    auto taken = [&](std::vector<std::pair<double, double>> pieces) {
        std::vector<Edgegate> gates;
        for (auto [s, e] : pieces) gates.push_back(Edgegate{s, e, 0, 1, edge, Slot{1, 0, Edge::Left}});
        return gates;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> taken;
        std::uint8_t flag;
        std::optional<Claim> expected;
    };
    const Case cases[] = {
        {.what = "untaken edge", .taken = {}, .flag = 0, .expected = FreePiece{0, 1}},
        {.what = "the free half, last", .taken = {{0, 0.5}}, .flag = 1, .expected = FreePiece{0.5, 1}},
        {.what = "the taken half, first",
         .taken = {{0, 0.5}},
         .flag = 0xFF,
         .expected = SplitPiece{0, 0, 0.25, 0.25, 0.5}},
        {.what = "the taken half, last", .taken = {{0.5, 1}}, .flag = 0, .expected = SplitPiece{0, 0.75, 1, 0.5, 0.75}},
        {.what = "too narrow to split", .taken = {{0, 0.1}}, .flag = 0xFF, .expected = std::nullopt},
        {.what = "no empty piece after a full edge",
         .taken = {{0, 0.5}, {0.5, 1}},
         .flag = 1,
         .expected = SplitPiece{1, 0.75, 1, 0.5, 0.75}},
        {.what = "a gap between taken pieces",
         .taken = {{0.5, 1}, {0, 0.25}},
         .flag = 0xFF,
         .expected = SplitPiece{1, 0, 0.125, 0.125, 0.25}},
    };
    for (const auto& c : cases) EXPECT_EQ(claim(taken(c.taken), edge, c.flag), c.expected) << c.what;
    // The gap itself is a free piece between the taken ones.
    EXPECT_EQ(claim(taken({{0, 0.25}, {0.75, 1}}), Slot{0, 0, Edge::Right}, 1),
              Claim(SplitPiece{1, 0.875, 1, 0.75, 0.875}));
}

TEST(RoutingTable, ClipboardDirectionIsTheFirstStepOfTheFirstPath) {
    // A - B - C in a row and D below A: C lies through A's right side, and
    // from D through its top (the path runs over A).
    std::vector<LayoutNode> layout = {node("A", 0, 0), node("B", 1, 0), node("C", 2, 0), node("D", 0, 1)};
    EXPECT_EQ(clipboard_direction(layout, "A", "C"), Edge::Right);
    EXPECT_EQ(clipboard_direction(layout, "A", "D"), Edge::Bottom);
    EXPECT_EQ(clipboard_direction(layout, "C", "D"), Edge::Left);
    EXPECT_EQ(clipboard_direction(layout, "D", "C"), Edge::Top);
    std::vector<LayoutNode> with_blank = {node("A", 0, 0), node("N", 1, 0, {})};
    EXPECT_EQ(clipboard_direction(with_blank, "A", "N"), std::nullopt);
    EXPECT_EQ(clipboard_direction(layout, "A", "missing"), std::nullopt);
}

TEST(RoutingTable, DisplayRectangleUnderAPosition) {
    std::vector<DisplayInfo> displays = {{"1", "a", 0, 0, 1920, 1080, true}, {"2", "b", 1, 0, 1280, 1080, false}};
    EXPECT_EQ(display_axis_segments(displays, 1), (std::vector<AxisSegment>{{0, 0, 1920}, {1, 1920, 1280}}));
    auto r = display_rect_at(displays, 0.7, 0.5);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->x, 0.6);
    EXPECT_DOUBLE_EQ(r->width, 0.4);
    EXPECT_DOUBLE_EQ(r->height, 1);
    // Outside every rectangle: the nearest one.
    EXPECT_DOUBLE_EQ(display_rect_at(displays, 1.5, 0.5)->x, 0.6);
    EXPECT_DOUBLE_EQ(display_rect_at(displays, -1, 2)->x, 0);
    EXPECT_FALSE(display_rect_at({}, 0.5, 0.5));
}

TEST(RoutingTable, CacheServesAnUnchangedLayoutAndNoticesDisplayChanges) {
    std::vector<LayoutNode> layout = {node("A", 0, 0), node("B", 1, 0)};
    auto first = routes_for(layout, "A", kEveryone);
    EXPECT_EQ(routes_for(layout, "A", kEveryone), first);
    layout[1].displays[0].width = 1280;
    auto changed = routes_for(layout, "A", kEveryone);
    EXPECT_NE(changed, first);
    EXPECT_EQ(routes_for(layout, "A", [](std::string_view id) { return id == "A"; })->nodes.size(), 1u);
}

}  // namespace
}  // namespace corvane::input::routing

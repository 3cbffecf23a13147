// Random valid layouts from a fixed seed: every crossing joins cells that
// exist, lands inside a member and gives finite positions within [0, 1].

#include "core/layout.hpp"
#include "input/routing/routing.hpp"
#include "input/routing/tests/layouts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

namespace corvane::input::routing {
namespace {

// Up to six computers of one to three displays in a row or column, placed
// at random; layouts the core would refuse are skipped.
std::vector<LayoutNode> random_layout(std::mt19937& rng) {
    std::uniform_int_distribution<int> count(2, 6), pos(0, 4), displays(1, 3), shape(0, 2);
    std::vector<LayoutNode> layout;
    int n = count(rng);
    for (int i = 0; i < n; ++i) {
        std::vector<std::pair<int, int>> offsets;
        int k = displays(rng), s = shape(rng);
        for (int d = 0; d < k; ++d) offsets.emplace_back(s == 0 ? d : (s == 1 ? 0 : d % 2), s == 1 ? d : d / 2);
        layout.push_back(testing::node(std::string(1, char('A' + i)), pos(rng), pos(rng), offsets));
    }
    return layout;
}

bool has_line(const std::vector<Cell>& cells, Edge side, std::int32_t line) {
    for (Cell c : cells)
        if ((side == Edge::Left || side == Edge::Right ? c.y : c.x) == line) return true;
    return false;
}

TEST(RoutingProperty, CrossingsOfRandomLayoutsLandInsideAMember) {
    std::mt19937 rng(20240613);
    int checked = 0;
    while (checked < 1500) {
        auto layout = random_layout(rng);
        if (!core::validate_layout(layout)) continue;
        ++checked;
        Routes r = build(layout);
        for (const auto& g : r.edgegates) {
            for (auto [slot, s, e] : {std::tuple{g.a, g.a_start, g.a_end}, std::tuple{g.b, g.b_start, g.b_end}}) {
                EXPECT_LT(s, e) << "no empty piece";
                EXPECT_GE(s, 0);
                EXPECT_LE(e, 1);
                EXPECT_TRUE(has_line(layout_display_cells(r.nodes[slot.node]), slot.side, slot.cell));
            }
        }
        std::set<std::string> ids;
        for (const auto& n : layout) ids.insert(n.device_id);
        for (const auto& from : layout) {
            for (Edge side : {Edge::Left, Edge::Right, Edge::Top, Edge::Bottom}) {
                for (double along = 0; along <= 1.0; along += 0.0625) {
                    auto n = neighbor_in_layout(
                        layout, from.device_id, side, [](std::string_view) { return true; }, along);
                    if (!n) continue;
                    ASSERT_TRUE(ids.contains(n->first));
                    ASSERT_NE(n->first, from.device_id);
                    ASSERT_TRUE(std::isfinite(n->second));
                    ASSERT_GE(n->second, 0.001);
                    ASSERT_LE(n->second, 0.999);
                    // The entry lies on a line where the member has a display.
                    const auto& t = *std::find_if(layout.begin(), layout.end(),
                                                  [&](const LayoutNode& x) { return x.device_id == n->first; });
                    bool across = side == Edge::Left || side == Edge::Right;
                    double p = (across ? t.y : t.x) + n->second * (across ? t.height : t.width);
                    EXPECT_TRUE(has_line(layout_display_cells(t), side, static_cast<std::int32_t>(std::floor(p))));
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvane::input::routing

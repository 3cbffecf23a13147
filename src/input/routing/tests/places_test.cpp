// A member with two monitors of different heights side by side: where the
// pointer enters, how far it moves and where it stops.

#include "input/routing/places.hpp"

#include <gtest/gtest.h>

namespace corvane::input::routing {
namespace {

// A 1280x720 monitor on the left of a 1280x1440 one, tops aligned: the
// desktop is 2560x1440 and the short monitor covers its top left quarter.
const std::vector<DisplayInfo> kShortAndTall = {{"1", "short", 0, 0, 1280, 720, false},
                                                {"2", "tall", 1, 0, 1280, 1440, true}};

double pixel_y(const Spot& s) { return s.y * (1440 - 1); }

TEST(DisplayPlaces, TheDesktopIsTheMonitorsInTheirCells) {
    const auto d = display_places(kShortAndTall);
    EXPECT_EQ(d.width, 2560);
    EXPECT_EQ(d.height, 1440);
    EXPECT_EQ(d.places, (std::vector<DisplayPlace>{{{0, 0, 0.5, 0.5}, {0, 0}}, {{0.5, 0, 0.5, 1}, {1, 0}}}));
}

// Entering across the node's left side at a share of that side enters the
// monitor at that side at the same share of its own height.
TEST(DisplayPlaces, TheEntryIsOnTheMonitorAtTheCrossedSideAtItsOwnShare) {
    const auto d = display_places(kShortAndTall);
    struct Case {
        Edge side;
        double along;
        std::size_t display;
        double y;  // pixels of the member's desktop
    };
    const Case cases[] = {
        {Edge::Left, 0.25, 0, 0.25 * 720}, {Edge::Left, 0.5, 0, 0.5 * 720},   {Edge::Left, 0.9, 0, 0.9 * 720},
        {Edge::Right, 0.9, 1, 0.9 * 1440}, {Edge::Top, 0.75, 1, 0.015 * 1440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.along);
        const auto on = place_on_side(d.places, c.side, c.along);
        ASSERT_TRUE(on);
        EXPECT_EQ(on->display, c.display);
        const Spot at = entry_in(d.places[on->display].rect, c.side, on->share);
        EXPECT_NEAR(pixel_y(at), c.y, 1.5);
        EXPECT_TRUE(place_near(d.places, at) == &d.places[c.display]) << "the entry is off its monitor";
    }
}

// The pointer moves by the member's pixels and never leaves its monitors:
// down the short one it stops at its bottom, left from the tall one below
// the short one it stops at the tall one's left side; only past a side with
// no monitor beyond it does it leave the node.
TEST(DisplayPlaces, MotionStaysOnTheMonitorsAndLeavesOnlyAtAnOuterSide) {
    const auto d = display_places(kShortAndTall);
    auto px = [&](double x, double y) { return Spot{x / d.width, y / d.height}; };
    struct Case {
        const char* name;
        Spot from;
        double dx, dy;  // pixels
        Step step;
    };
    const Case cases[] = {
        {"within the short one", px(100, 100), 100, 50, {px(200, 150)}},
        {"from the short one onto the tall one", px(1200, 100), 200, 0, {px(1400, 100)}},
        {"down the short one", px(100, 700), 0, 2000, {px(100, 720), Edge::Bottom, (0 + 100.0 / 1280) / 2}},
        {"left from the tall one below the short one", px(1400, 1000), -400, 0, {px(1280, 1000)}},
        {"left out of the short one", px(10, 360), -50, 0, {px(0, 360), Edge::Left, 0.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Step step = move_on(d.places, c.from, c.dx / d.width, c.dy / d.height);
        EXPECT_NEAR(step.at.x, c.step.at.x, 1e-9);
        EXPECT_NEAR(step.at.y, c.step.at.y, 1e-9);
        EXPECT_EQ(step.leaving, c.step.leaving);
        EXPECT_NEAR(step.along, c.step.along, 1e-9);
    }
}

}  // namespace
}  // namespace corvane::input::routing

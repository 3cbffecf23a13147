// A member with two monitors of different heights side by side: where the
// pointer enters, how far it moves and where it stops; and where this
// computer's own pointer leaves such a desktop.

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

// This computer's own pointer on the same two monitors, in pixels as the
// server reports them (each rectangle to its last pixel): it leaves at the
// short one's bottom, where the server stops it though the desktop's
// rectangle goes on below, as at every outer edge; never onto the other
// monitor, nor where the layout has a display of its own beyond.
TEST(DisplayPlaces, ThisComputersPointerLeavesAtEachMonitorsOuterEdge) {
    const std::vector<DisplayPlace> places = {{{0, 0, 1279, 719}, {0, 0}}, {{1280, 0, 1279, 1439}, {1, 0}}};
    struct Case {
        const char* name;
        Spot from, to, push;
        std::optional<Leaving> leaving;
    };
    const Case cases[] = {
        {"held at the short one's last row, pushed down", {640, 719}, {640, 719}, {0, 5},
         Leaving{Edge::Bottom, 0.5 * 640 / 1279}},
        {"let past its bottom onto no monitor", {640, 710}, {640, 740}, {0, 30}, Leaving{Edge::Bottom, 0.5 * 640 / 1279}},
        {"down to the short one's last row", {640, 700}, {640, 718}, {0, 18}, Leaving{Edge::Bottom, 0.5 * 640 / 1279}},
        {"short of the band", {640, 700}, {640, 717}, {0, 17}, std::nullopt},
        {"moving up in the band", {640, 719}, {640, 718}, {0, -1}, std::nullopt},
        {"at the tall one's bottom", {1920, 1439}, {1920, 1439}, {0, 5}, Leaving{Edge::Bottom, 0.5 + 0.5 * 640 / 1279}},
        {"at the short one's right edge, onto the tall one", {1279, 300}, {1279, 300}, {5, 0}, std::nullopt},
        {"at its bottom right corner, down and right: still below the short one", {1279, 719}, {1279, 719}, {5, 5},
         Leaving{Edge::Bottom, 0.5 * 0.999999}},
        {"at the tall one's left edge below the short one: the layout has the short one's cell beyond",
         {1280, 1000}, {1280, 1000}, {-5, 0}, std::nullopt},
        {"at the tall one's right edge", {2559, 1000}, {2559, 1000}, {5, 0}, Leaving{Edge::Right, 1000.0 / 1439}},
        {"at the short one's top", {100, 0}, {100, 0}, {0, -5}, Leaving{Edge::Top, 0.5 * 100 / 1279}},
        {"at the short one's left edge", {0, 360}, {0, 360}, {-5, 0}, Leaving{Edge::Left, 360.0 / 719}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto leaving = local_leaving(places, c.from, c.to, c.push);
        ASSERT_EQ(leaving.has_value(), c.leaving.has_value());
        if (!leaving) continue;
        EXPECT_EQ(leaving->side, c.leaving->side);
        EXPECT_NEAR(leaving->along, c.leaving->along, 1e-9);
    }
}

// Monitors that tell their pixel places: offset, of different sizes, with a
// gap, in rows and columns at once. The pointer moves pixel for pixel,
// reaches every pixel of every monitor, jumps a gap between two monitors
// and stops where no monitor lies beyond, and leaves only where the layout
// has no display of the node beyond.
TEST(DisplayPlaces, MonitorsAtTheirOwnPixelPlacesAreReachedPixelForPixel) {
    auto monitor = [](std::int32_t col, std::int32_t row, std::int32_t x, std::int32_t y, std::uint32_t w,
                      std::uint32_t h) { return DisplayInfo{"m", "m", col, row, w, h, col == 0 && row == 0, x, y}; };
    struct Case {
        const std::vector<DisplayInfo>* monitors;
        const char* name;
        Spot from;  // pixels of the member's desktop
        double dx, dy;
        Spot to;
        std::optional<Edge> leaving;
    };
    // A 2560x1440 primary and a 1920x1080 laptop panel on its right, bottoms aligned.
    const std::vector<DisplayInfo> panel = {monitor(0, 0, 0, 0, 2560, 1440), monitor(1, 0, 2560, 360, 1920, 1080)};
    // Two 1280x800 monitors 280 px apart.
    const std::vector<DisplayInfo> gap = {monitor(0, 0, 0, 0, 1280, 800), monitor(1, 0, 1560, 0, 1280, 800)};
    // A second monitor below the first and shifted half its width right.
    const std::vector<DisplayInfo> stair = {monitor(0, 0, 0, 0, 1920, 1080), monitor(0, 1, 960, 1080, 1920, 1080)};
    // Rows and columns at once: two on top, one below the right one.
    const std::vector<DisplayInfo> ell = {monitor(0, 0, 0, 0, 1280, 1024), monitor(1, 0, 1280, 0, 1920, 1080),
                                          monitor(1, 1, 1280, 1080, 1920, 1080)};
    const Case cases[] = {
        {&panel, "down the panel to its last row", {3000, 1000}, 0, 1000, {3000, 1439}, Edge::Bottom},
        {&panel, "down the primary to its last row", {100, 1200}, 0, 1000, {100, 1439}, Edge::Bottom},
        {&panel, "onto the panel pixel for pixel", {2500, 1000}, 200, 0, {2700, 1000}, std::nullopt},
        {&panel, "right above the panel: the primary's edge", {2500, 100}, 200, 0, {2559, 100}, std::nullopt},
        {&panel, "the panel's top left pixel", {2600, 400}, -40, -40, {2560, 360}, std::nullopt},
        {&gap, "within a monitor beside a gap", {100, 400}, 200, 0, {300, 400}, std::nullopt},
        {&gap, "across the gap: the gap is jumped", {1179, 400}, 200, 0, {1659, 400}, std::nullopt},
        {&gap, "back across the gap", {1659, 400}, -200, 0, {1179, 400}, std::nullopt},
        {&stair, "down from the stair's upper left half: no monitor below", {100, 1000}, 0, 200, {100, 1079}, std::nullopt},
        {&stair, "down onto the stair's lower monitor", {1500, 1000}, 0, 200, {1500, 1200}, std::nullopt},
        {&stair, "left on the lower stair", {1000, 1500}, -200, 0, {960, 1500}, Edge::Left},
        {&ell, "below the left one of the ell: no monitor, its column ends", {100, 1000}, 0, 100, {100, 1023}, Edge::Bottom},
        {&ell, "down the ell's right column", {2000, 1000}, 0, 1000, {2000, 2000}, std::nullopt},
        {&ell, "the ell's bottom right pixel", {3000, 2000}, 500, 500, {3199, 2159}, Edge::Right},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = display_places(*c.monitors);
        auto norm = [&](Spot p) { return Spot{(p.x - d.x) / d.width, (p.y - d.y) / d.height}; };
        const Step step = move_on(d.places, norm(c.from), c.dx / d.width, c.dy / d.height, {1 / d.width, 1 / d.height});
        EXPECT_NEAR(step.at.x * d.width + d.x, c.to.x, 1e-6);
        EXPECT_NEAR(step.at.y * d.height + d.y, c.to.y, 1e-6);
        EXPECT_EQ(step.leaving, c.leaving);
    }
}

// A member's monitors changed under the pointer: it keeps its pixel, or
// goes to the nearest pixel of what is left.
TEST(DisplayPlaces, ThePointerKeepsItsPixelWhenTheMonitorsChange) {
    auto monitor = [](std::int32_t col, std::int32_t x, std::uint32_t w, std::uint32_t h) {
        return DisplayInfo{"m", "m", col, 0, w, h, col == 0, x, 0};
    };
    const auto two = display_places(std::vector{monitor(0, 0, 1280, 800), monitor(1, 1280, 1280, 800)});
    const auto one = display_places(std::vector{monitor(0, 0, 1280, 800)});
    const auto wider = display_places(std::vector{monitor(0, 0, 1920, 1080), monitor(1, 1920, 1280, 800)});
    auto pixel = [](const DesktopPlaces& d, Spot p) { return Spot{d.x + p.x * d.width, d.y + p.y * d.height}; };
    EXPECT_EQ(pixel(one, same_pixel(two, one, {700.0 / 2559, 400.0 / 799})), (Spot{700, 400}));
    EXPECT_EQ(pixel(one, same_pixel(two, one, {1500.0 / 2559, 400.0 / 799})), (Spot{1279, 400}));
    EXPECT_EQ(pixel(wider, same_pixel(two, wider, {1500.0 / 2559, 400.0 / 799})), (Spot{1500, 400}));
}

}  // namespace
}  // namespace corvane::input::routing

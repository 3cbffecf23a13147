// Corner placement and the choice of the edge pulse's monitor.

#include "shell/placement.hpp"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

using core::Direction;

TEST(CornerPosition, IsMarginInFromTheRightAndTopOrBottomOfTheFrame) {
    struct Case {
        std::int32_t x, y;
        std::uint32_t width, height, w, h;
        bool bottom;
        Point expected;
    };
    const Case cases[] = {
        {0, 0, 1920, 1080, 390, 292, false, {1920 - 22 - 390, 22}},
        {0, 0, 1920, 1080, 440, 278, true, {1920 - 22 - 440, 1080 - 22 - 278}},
        // A primary monitor right of another one; negative origins.
        {1920, 0, 1920, 1080, 390, 292, false, {3840 - 22 - 390, 22}},
        {-1280, -200, 1280, 1024, 440, 278, true, {-22 - 440, 824 - 22 - 278}},
        // Wider or taller than the monitor less the margin: no clamping.
        {0, 0, 400, 300, 390, 292, false, {-12, 22}},
        {0, 0, 400, 300, 390, 292, true, {-12, -14}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corner_position(c.x, c.y, c.width, c.height, c.w, c.h, c.bottom, 22), c.expected)
            << c.x << "," << c.y << " bottom " << c.bottom;
}

TEST(FitWindow, GrowsWithTheTextScaleAndNeverPastTheWorkArea) {
    struct Case {
        Size asked;
        double zoom;
        Size room;
        Size expected;
    };
    const Case cases[] = {
        {{760, 520}, 1.0, {1920, 1050}, {760, 520}},
        {{760, 520}, 1.5, {1920, 1050}, {1140, 780}},
        // GDK_SCALE=2 on 1280x720: 640x360 of the toolkit's units, a panel taking 24 of them.
        {{760, 520}, 1.0, {640, 336}, {640, 336}},
        {{390, 292}, 2.0, {640, 336}, {640, 336}},
        {{640, 460}, 1.25, {1280, 500}, {800, 500}},
        // No work area known, or a zoom that is no use: as asked.
        {{440, 278}, 1.0, {0, 0}, {440, 278}},
        {{440, 278}, 0.0, {1920, 1080}, {440, 278}},
        {{440, 278}, -2.0, {1920, 1080}, {440, 278}},
        {{0, 0}, 1.0, {1920, 1080}, {1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_window(c.asked, c.zoom, c.room), c.expected)
            << c.asked.width << "x" << c.asked.height << " at " << c.zoom << " in " << c.room.width << "x"
            << c.room.height;
}

TEST(TransferMonitor, FacesTheDirectionThenTheMiddleThenTheFirstListed) {
    const MonitorBounds left{0, 0, 1920, 1080}, right{1920, 0, 3840, 1080};
    const MonitorBounds upper{0, 0, 1920, 1080}, lower{0, 1080, 1920, 2160};
    // A small monitor inside the desktop's outer rectangle, touching no side.
    const MonitorBounds big{0, 0, 3000, 2000}, inner{3000, 500, 3200, 700}, tall{3200, 0, 3300, 2000};
    struct Case {
        std::vector<MonitorBounds> monitors;
        Direction direction;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {{left, right}, Direction::Left, 0},
        {{left, right}, Direction::Right, 1},
        {{right, left}, Direction::Right, 0},
        // Same distance and same centre offset: the first listed.
        {{left, right}, Direction::Top, 0},
        {{right, left}, Direction::Bottom, 0},
        {{left, right}, Direction::TopRight, 1},
        {{left, right}, Direction::BottomLeft, 0},
        // Stacked, both at the left edge: equal heights, the first listed; the
        // upper one for the top corner.
        {{lower, upper}, Direction::Left, 0},
        {{lower, upper}, Direction::TopLeft, 1},
        {{upper, lower}, Direction::BottomRight, 1},
        {{big, inner, tall}, Direction::Right, 2},
        {{inner, big}, Direction::Left, 1},
        {{left}, Direction::BottomRight, 0},
        {{}, Direction::Left, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transfer_monitor_index(c.monitors, c.direction), c.expected)
            << "direction " << static_cast<int>(c.direction) << " over " << c.monitors.size();
}

TEST(MonitorAt, RightAndBottomBordersBelongToTheMonitorBeyond) {
    const std::vector<MonitorBounds> monitors = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
    EXPECT_EQ(monitor_at(monitors, 0, 0), 0u);
    EXPECT_EQ(monitor_at(monitors, 1919, 1079), 0u);
    EXPECT_EQ(monitor_at(monitors, 1920, 5), 1u);
    EXPECT_EQ(monitor_at(monitors, 3840, 5), std::nullopt);
    EXPECT_EQ(monitor_at(monitors, 100, 1080), std::nullopt);
}

}  // namespace
}  // namespace corvane::shell

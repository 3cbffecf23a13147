// Monitors ranked into the layout's grid steps, and the desktop rectangle.

#include "input/routing/displays.hpp"

#include <gtest/gtest.h>

namespace corvane::input::routing {
namespace {

struct Ranked {
    std::string id;
    std::int32_t offset_x, offset_y;
    bool primary;
    friend bool operator==(const Ranked&, const Ranked&) = default;
};

std::vector<Ranked> ranked(std::vector<PhysicalDisplay> monitors) {
    std::vector<Ranked> out;
    for (const auto& d : display_topology_from(std::move(monitors)))
        out.push_back({d.id, d.offset_x, d.offset_y, d.primary});
    return out;
}

PhysicalDisplay mon(std::string id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                    bool primary = false) {
    return {std::move(id), "m", x, y, w, h, primary};
}

TEST(Displays, RanksMonitorsAroundThePrimary) {
    struct Case {
        const char* what;
        std::vector<PhysicalDisplay> monitors;
        std::vector<Ranked> expected;
    };
    const Case cases[] = {
        {"a larger display on the right",
         {mon("2", 1920, 0, 2560, 1440), mon("1", 0, 0, 1920, 1080, true)},
         {{"1", 0, 0, true}, {"2", 1, 0, false}}},
        {"an overlap of 20 px shares the step",
         {mon("1", 0, 0, 1920, 1080, true), mon("2", 1900, 0, 1920, 1080)},
         {{"1", 0, 0, true}, {"2", 0, 0, false}}},
        {"ends within 32 px merge",
         {mon("1", 0, 0, 1920, 1080, true), mon("b", 0, 1080, 1900, 1200), mon("r", 1920, 0, 1920, 1080)},
         {{"1", 0, 0, true}, {"r", 1, 0, false}, {"b", 0, 1, false}}},
        {"a display above",
         {mon("1", 0, 0, 1920, 1080, true), mon("u", 0, -1080, 1920, 1080)},
         {{"1", 0, 0, true}, {"u", 0, -1, false}}},
        {"no primary: the topmost, then leftmost",
         {mon("c", 1920, 0, 1920, 1080), mon("a", 0, 0, 1920, 1080), mon("d", 0, 1080, 1920, 1080)},
         {{"a", 0, 0, true}, {"c", 1, 0, false}, {"d", 0, 1, false}}},
        {"mirrored monitors once", {mon("1", 0, 0, 1920, 1080, true), mon("m", 0, 0, 1920, 1080)}, {{"1", 0, 0, true}}},
        {"nothing readable", {mon("z", 0, 0, 0, 1080)}, {{"display-1", 0, 0, true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ranked(c.monitors), c.expected) << c.what;
    EXPECT_EQ(display_topology_from({}), std::vector<DisplayInfo>{fallback_display()});
}

TEST(Displays, DesktopBoundsAndNames) {
    std::vector<PhysicalDisplay> two = {mon("1", 0, 0, 1920, 1080, true), mon("2", 1920, 0, 2560, 1440)};
    EXPECT_EQ(desktop_bounds_from(two), (ScreenBounds{0, 0, 4480, 1440}));
    EXPECT_EQ(desktop_bounds_from({}), (ScreenBounds{0, 0, 1920, 1080}));
    std::vector<PhysicalDisplay> left = {mon("1", 0, 0, 100, 100), mon("2", -50, -20, 10, 10)};
    EXPECT_EQ(desktop_bounds_from(left), (ScreenBounds{-50, -20, 150, 120}));
    EXPECT_EQ(display_name("  ", "", 2), "Display 3");
    EXPECT_EQ(display_name(" ", "HDMI-1", 0), "HDMI-1");
    EXPECT_EQ(display_name(" Dell ", "HDMI-1", 0), " Dell ");
}

}  // namespace
}  // namespace corvane::input::routing

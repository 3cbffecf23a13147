// Raw pointer motion device by device: fractions of relative motion add up,
// an absolute device's position is scaled from its range over the desktop
// and moves by its changes, and the XTest device is read by what the server
// did with the values it was posted.

#include "kestrin/motion.hpp"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

constexpr double kW = 1920, kH = 1080;

MotionReader::Read after(double x, double y) { return {{x, y}, true, kW, kH}; }
const DeviceAxes kMouse{};
const DeviceAxes kTablet{DeviceAxes::Kind::Position, {0, 32767}, {0, 32767}};
const DeviceAxes kXTest{DeviceAxes::Kind::Posted, {}, {}};

TEST(MotionTest, SlowRelativeMotionAddsUpInsteadOfVanishing) {
    MotionReader reader;
    std::int64_t x = 0, y = 0;
    for (int i = 0; i < 10; ++i) {
        const Motion m = reader.read(7, kMouse, 0.3, -0.4, after(500, 500));
        EXPECT_TRUE(m.moves);
        EXPECT_FALSE(m.absolute);
        x += m.dx;
        y += m.dy;
    }
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, -4);
    // Another device carries its own fractions.
    EXPECT_EQ(reader.read(8, kMouse, 0.3, std::nullopt, after(500, 500)).dx, 0);
    // Scroll valuators alone move nothing.
    EXPECT_FALSE(reader.read(7, kMouse, std::nullopt, std::nullopt, after(500, 500)).moves);
}

TEST(MotionTest, AnAbsoluteDeviceIsWhereItsRangeSaysAndMovesByItsChanges) {
    MotionReader reader;
    Motion first = reader.read(3, kTablet, 32767, 16383.5, after(10, 10));
    EXPECT_TRUE(first.absolute);
    EXPECT_EQ(first.at, (DesktopPoint{1919, 539.5}));
    EXPECT_EQ(first.dx, 0);
    // Only y changed: x stays where the device is, whatever the pointer says.
    Motion down = reader.read(3, kTablet, std::nullopt, 32767, after(960, 540));
    EXPECT_EQ(down.at, (DesktopPoint{1919, 1079}));
    EXPECT_EQ(down.dx, 0);
    EXPECT_EQ(down.dy, 540);  // 539.5 and the half carried
    Motion left = reader.read(3, kTablet, 0, std::nullopt, after(960, 540));
    EXPECT_EQ(left.dx, -1919);
    EXPECT_EQ(left.dy, 0);
}

TEST(MotionTest, TheXTestDeviceIsReadByWhatTheServerDidWithTheValues) {
    MotionReader reader;
    // A position: the pointer is now on the values.
    reader.read(4, kXTest, 3, 2, after(5, 5));
    Motion at = reader.read(4, kXTest, 1000, 500, after(1000, 500));
    EXPECT_TRUE(at.absolute);
    Motion on = reader.read(4, kXTest, 1010, 480, after(1010, 480));
    EXPECT_TRUE(on.absolute);
    EXPECT_EQ(on.dx, 10);
    EXPECT_EQ(on.dy, -20);
    // Held at the edge: the pointer stays on the values, still a position.
    EXPECT_TRUE(reader.read(4, kXTest, 1919, 480, after(1919, 480)).absolute);
    EXPECT_TRUE(reader.read(4, kXTest, 1919, 480, after(1919, 480)).absolute);
    // A motion: the pointer moved by the values.
    Motion by = reader.read(4, kXTest, -7, 3, after(1912, 483));
    EXPECT_FALSE(by.absolute);
    EXPECT_EQ(by.dx, -7);
    // Clamped at the edge: the pointer is not on the values, a motion.
    reader.read(4, kXTest, -2000, 0, after(0, 483));
    Motion clamped = reader.read(4, kXTest, -5, 0, after(0, 483));
    EXPECT_FALSE(clamped.absolute);
    EXPECT_EQ(clamped.dx, -5);
    // Back to positions, then the pointer warped away and a motion posted:
    // the pointer is not on the values, so it was a motion.
    EXPECT_TRUE(reader.read(4, kXTest, 700, 700, after(700, 700)).absolute);
    EXPECT_FALSE(reader.read(4, kXTest, 10, 0, after(110, 100)).absolute);
    // Read after later events came in, the pointer proves nothing: the last
    // answer holds.
    EXPECT_TRUE(reader.read(4, kXTest, 800, 800, after(800, 800)).absolute);
    EXPECT_TRUE(reader.read(4, kXTest, 810, 800, {{830, 800}, false, kW, kH}).absolute);
    // This process's own posts teach nothing.
    EXPECT_TRUE(reader.read(4, kXTest, 300, 300, {{300, 300}, true, kW, kH, true}).moves);
    EXPECT_TRUE(reader.read(4, kXTest, 820, 800, after(820, 800)).absolute);
}

}  // namespace
}  // namespace kestrin

#pragma once
// What one raw pointer motion says, device by device. A relative device (a
// mouse, a touchpad) reports how far it moved, in fractions of a pixel: the
// fractions are carried per device, so that slow motion adds up instead of
// vanishing in rounding. An absolute device (a tablet, a pen, a touch screen,
// the pointer of most virtual machines) reports where it is, in its own
// range over the desktop; an axis it leaves out did not change. The XTest
// device reports whatever its clients post, a position or a motion: the
// server leaves the pointer on a posted position and moves it by a posted
// motion, so where the pointer is tells which, as long as nothing else came
// in before it was read; otherwise the last answer holds. No I/O.

#include <cstdint>
#include <map>
#include <optional>

namespace kestrin {

struct AxisRange {
    double min = 0;
    double max = 0;
};

// What a device's x and y valuators report: motion, its position, or
// whatever its clients post (the XTest device).
struct DeviceAxes {
    enum class Kind { Delta, Position, Posted };
    Kind kind = Kind::Delta;
    AxisRange x, y;  // Position only
};

struct DesktopPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};

struct Motion {
    // The event moves the pointer at all (it may carry only scroll valuators).
    bool moves = false;
    // From a device that reports positions; `at` is where it is.
    bool absolute = false;
    std::int64_t dx = 0;
    std::int64_t dy = 0;
    DesktopPoint at;
};

class MotionReader {
public:
    // One raw motion of `source` with valuators 0 and 1 as present; `after`
    // is the pointer as the server reported it once the event was in, on a
    // desktop of `width` x `height`; `settled`: no later event had come in
    // by then. `ours`: this process posted it.
    struct Read {
        DesktopPoint after;
        bool settled = true;
        double width = 0;
        double height = 0;
        bool ours = false;
    };
    Motion read(int source, const DeviceAxes& axes, std::optional<double> x, std::optional<double> y, const Read& in);
    // An event whose pointer was not read came in (one this process posted):
    // the next read has no pointer to compare with.
    void forget_pointer() { last_after_.reset(); }

private:
    struct Source {
        double carry_x = 0;
        double carry_y = 0;
        bool posts_positions = false;
        std::optional<DesktopPoint> at;
    };
    std::map<int, Source> sources_;
    std::optional<DesktopPoint> last_after_;
};

}  // namespace kestrin

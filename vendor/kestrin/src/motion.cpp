#include "kestrin/motion.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrin {

namespace {

// Whole pixels of `value` plus the carried fraction; the new fraction stays.
std::int64_t whole(double value, double& carry) {
    if (!std::isfinite(value)) return 0;
    const double total = value + carry;
    const double out = std::round(total);
    carry = total - out;
    return static_cast<std::int64_t>(std::clamp(out, -1e15, 1e15));
}

double scaled(double v, const AxisRange& range, double size) {
    const double span = range.max - range.min;
    if (!(span > 0) || !std::isfinite(v)) return 0;
    return std::clamp((v - range.min) / span, 0.0, 1.0) * std::max(size - 1, 0.0);
}

}  // namespace

Motion MotionReader::read(int source, const DeviceAxes& axes, std::optional<double> x, std::optional<double> y,
                          const Read& in) {
    const auto [after, settled, width, height, ours] = in;
    const std::optional<DesktopPoint> before = std::exchange(last_after_, after);
    Motion m;
    m.moves = x || y;
    if (!m.moves || ours) return m;
    Source& s = sources_[source];

    bool absolute = axes.kind == DeviceAxes::Kind::Position;
    if (axes.kind == DeviceAxes::Kind::Posted && x && y && settled) {
        // A posted position leaves the pointer on it, a posted motion does
        // not (unless the pointer was at the origin: then both read alike).
        const DesktopPoint values{std::round(*x), std::round(*y)};
        const bool moved_by = before && DesktopPoint{before->x + values.x, before->y + values.y} == after;
        if (values != after) s.posts_positions = false;
        else if (!moved_by) s.posts_positions = true;
    }
    if (axes.kind == DeviceAxes::Kind::Posted) absolute = s.posts_positions && x && y;
    if (!absolute) {
        s.at.reset();
        m.dx = x ? whole(*x, s.carry_x) : 0;
        m.dy = y ? whole(*y, s.carry_y) : 0;
        return m;
    }

    DesktopPoint at = s.at.value_or(after);
    if (axes.kind == DeviceAxes::Kind::Position) {
        if (x) at.x = scaled(*x, axes.x, width);
        if (y) at.y = scaled(*y, axes.y, height);
    } else {
        at = {std::clamp(std::round(*x), 0.0, std::max(width - 1, 0.0)),
              std::clamp(std::round(*y), 0.0, std::max(height - 1, 0.0))};
    }
    m.absolute = true;
    m.at = at;
    if (s.at) {
        m.dx = x ? whole(at.x - s.at->x, s.carry_x) : 0;
        m.dy = y ? whole(at.y - s.at->y, s.carry_y) : 0;
    }
    s.at = at;
    return m;
}

}  // namespace kestrin

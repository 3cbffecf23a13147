#include "shell/placement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

namespace corvane::shell {

Point corner_position(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, std::uint32_t w,
                      std::uint32_t h, bool bottom, std::int32_t margin) {
    // Signed 32-bit arithmetic: a window larger than the monitor lands left
    // of (or above) its origin.
    auto px = static_cast<std::int32_t>(x + static_cast<std::int32_t>(width) - margin - static_cast<std::int32_t>(w));
    auto py =
        bottom
            ? static_cast<std::int32_t>(y + static_cast<std::int32_t>(height) - margin - static_cast<std::int32_t>(h))
            : y + margin;
    return {px, py};
}

Size fit_window(Size asked, double zoom, Size room) {
    // A zoom that is no number or none at all leaves the size as asked.
    if (!(zoom > 0) || zoom > 16) zoom = 1;
    auto side = [zoom](std::int32_t want, std::int32_t limit) {
        auto grown = static_cast<std::int64_t>(std::lround(want * zoom));
        if (limit > 0) grown = std::min<std::int64_t>(grown, limit);
        return static_cast<std::int32_t>(std::max<std::int64_t>(grown, 1));
    };
    return {side(asked.width, room.width), side(asked.height, room.height)};
}

std::optional<std::size_t> transfer_monitor_index(std::span<const MonitorBounds> monitors, core::Direction direction) {
    if (monitors.empty()) return std::nullopt;
    static constexpr std::array<std::int8_t, 8> kDx = {-1, 1, 0, 0, -1, 1, -1, 1};
    static constexpr std::array<std::int8_t, 8> kDy = {0, 0, -1, 1, -1, -1, 1, 1};
    auto ordinal = static_cast<std::size_t>(direction);
    int dx = kDx[ordinal];
    int dy = kDy[ordinal];
    MonitorBounds u = monitors.front();
    for (const auto& m : monitors) {
        u.left = std::min(u.left, m.left);
        u.top = std::min(u.top, m.top);
        u.right = std::max(u.right, m.right);
        u.bottom = std::max(u.bottom, m.bottom);
    }
    auto key = [&](std::size_t i) {
        const auto& b = monitors[i];
        std::int64_t gx = dx < 0 ? b.left - u.left : dx > 0 ? u.right - b.right : 0;
        std::int64_t gy = dy < 0 ? b.top - u.top : dy > 0 ? u.bottom - b.bottom : 0;
        std::int64_t offset = 0;
        if (direction == core::Direction::Left || direction == core::Direction::Right)
            offset = std::abs((b.top + b.bottom) - (u.top + u.bottom));
        else if (direction == core::Direction::Top || direction == core::Direction::Bottom)
            offset = std::abs((b.left + b.right) - (u.left + u.right));
        return std::make_tuple(gx * gx + gy * gy, offset, i);
    };
    std::size_t best = 0;
    for (std::size_t i = 1; i < monitors.size(); ++i)
        if (key(i) < key(best)) best = i;
    return best;
}

std::optional<std::size_t> monitor_at(std::span<const MonitorBounds> monitors, std::int64_t x, std::int64_t y) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        if (m.left <= x && x < m.right && m.top <= y && y < m.bottom) return i;
    }
    return std::nullopt;
}

}  // namespace corvane::shell

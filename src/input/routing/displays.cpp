#include "input/routing/displays.hpp"

#include <fmt/format.h>
#include <algorithm>

#include <limits>
#include <tuple>

namespace corvane::input::routing {

namespace {

constexpr std::int64_t kBeforeTolerance = 2;
constexpr std::int64_t kSameStep = 32;

std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string display_name(std::string_view friendly, std::string_view system, std::size_t index) {
    auto blank = [](std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; };
    if (!blank(friendly)) return std::string(friendly);
    if (!blank(system)) return std::string(system);
    return fmt::format("Display {}", index + 1);
}

DisplayInfo fallback_display() { return DisplayInfo{"display-1", "Main display", 0, 0, 1920, 1080, true}; }

std::uint32_t display_axis_rank(std::span<const PhysicalDisplay> displays, std::size_t index, bool horizontal) {
    const auto& me = displays[index];
    const std::int32_t s = horizontal ? me.x : me.y;
    const std::int32_t limit = saturate(std::int64_t{s} + kBeforeTolerance);
    std::vector<std::int32_t> ends;
    for (const auto& d : displays) {
        std::int32_t end = horizontal ? saturate(std::int64_t{d.x} + d.width) : saturate(std::int64_t{d.y} + d.height);
        if (end <= limit) ends.push_back(end);
    }
    std::sort(ends.begin(), ends.end());
    std::uint32_t kept = 0;
    std::int64_t last = 0;
    for (std::int32_t e : ends) {
        if (kept == 0 || std::int64_t{e} - last >= kSameStep) {
            ++kept;
            last = e;
        }
    }
    return kept;
}

std::vector<DisplayInfo> display_topology_from(std::vector<PhysicalDisplay> monitors) {
    std::erase_if(monitors, [](const PhysicalDisplay& d) { return d.width == 0 || d.height == 0; });
    std::stable_sort(monitors.begin(), monitors.end(), [](const PhysicalDisplay& a, const PhysicalDisplay& b) {
        return std::tuple(!a.primary, a.y, a.x) < std::tuple(!b.primary, b.y, b.x);
    });
    std::vector<PhysicalDisplay> kept;
    for (auto& d : monitors) {
        bool mirrored = std::any_of(kept.begin(), kept.end(), [&](const PhysicalDisplay& k) {
            return k.x == d.x && k.y == d.y && k.width == d.width && k.height == d.height;
        });
        if (!mirrored) kept.push_back(std::move(d));
    }
    if (kept.empty()) return {fallback_display()};
    std::size_t r = 0;
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i].primary) {
            r = i;
            break;
        }
    const auto rx = static_cast<std::int64_t>(display_axis_rank(kept, r, true));
    const auto ry = static_cast<std::int64_t>(display_axis_rank(kept, r, false));
    std::vector<DisplayInfo> out;
    out.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& d = kept[i];
        out.push_back(DisplayInfo{d.id, d.name, saturate(display_axis_rank(kept, i, true) - rx),
                                  saturate(display_axis_rank(kept, i, false) - ry), d.width, d.height, i == r, d.x,
                                  d.y});
    }
    return out;
}

ScreenBounds desktop_bounds_from(std::span<const PhysicalDisplay> monitors) {
    bool any = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const auto& d : monitors) {
        if (d.width == 0 || d.height == 0) continue;
        double l = d.x, t = d.y, r = l + d.width, b = t + d.height;
        if (!any) x0 = l, y0 = t, x1 = r, y1 = b;
        x0 = std::min(x0, l), y0 = std::min(y0, t), x1 = std::max(x1, r), y1 = std::max(y1, b);
        any = true;
    }
    if (!any) return kFallbackDesktop;
    return ScreenBounds{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace corvane::input::routing

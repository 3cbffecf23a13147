#pragma once
// This computer's displays as the group layout sees them: monitors read
// from the system, ranked into whole grid steps around the primary, and the
// desktop rectangle that encloses them. Pure functions over the monitor
// list; reading the monitors is the platform layer's.

#include "input/routing/routing.hpp"
#include "model/records.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::input::routing {

// One monitor as the system reports it, before ranking.
struct PhysicalDisplay {
    std::string id;
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    friend bool operator==(const PhysicalDisplay&, const PhysicalDisplay&) = default;
};

inline constexpr ScreenBounds kFallbackDesktop{0, 0, 1920, 1080};

// The display reported when none can be read.
DisplayInfo fallback_display();

// The friendly name when it has more than white space, else the system name
// under the same rule, else "Display {index + 1}".
std::string display_name(std::string_view friendly, std::string_view system, std::size_t index);

// The grid step of display `index` along one axis.
std::uint32_t display_axis_rank(std::span<const PhysicalDisplay> displays, std::size_t index, bool horizontal);

// The ranked list, primary first, mirrored monitors once; never empty.
// Monitors of zero size are skipped. Each tells its place in pixels too.
std::vector<DisplayInfo> display_topology_from(std::vector<PhysicalDisplay> monitors);

// The union of the monitors of non-zero size; the fallback desktop without any.
ScreenBounds desktop_bounds_from(std::span<const PhysicalDisplay> monitors);

}  // namespace corvane::input::routing

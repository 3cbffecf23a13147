#pragma once
// Layout nodes for the routing tests: a computer at a grid position with
// displays at (offsetX, offsetY) ranks, sized to span them.

#include "model/records.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace corvane::input::routing::testing {

inline LayoutNode node(std::string id, double x, double y, std::vector<std::pair<int, int>> offsets = {{0, 0}},
                       std::uint32_t px_width = 1920) {
    LayoutNode n{std::move(id), x, y, 0, 0, {}};
    if (offsets.empty()) return n;
    int min_x = offsets[0].first, max_x = min_x, min_y = offsets[0].second, max_y = min_y;
    for (auto [ox, oy] : offsets) {
        min_x = std::min(min_x, ox), max_x = std::max(max_x, ox);
        min_y = std::min(min_y, oy), max_y = std::max(max_y, oy);
        n.displays.push_back(
            DisplayInfo{std::to_string(n.displays.size() + 1), "d", ox, oy, px_width, 1080, n.displays.empty()});
    }
    n.width = max_x - min_x + 1;
    n.height = max_y - min_y + 1;
    return n;
}

}  // namespace corvane::input::routing::testing

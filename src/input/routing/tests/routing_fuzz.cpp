// Any layout a peer may send, valid or not: building the table and asking
// for neighbours never faults and never gives a position outside [0, 1].

#include "input/routing/routing.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace corvane;
using namespace corvane::input::routing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<LayoutNode> layout;
    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    auto coord = [&]() -> double {
        std::uint8_t b = byte();
        if (b == 0xFF) return NAN;
        if (b == 0xFE) return 1e300;
        return static_cast<double>(static_cast<std::int8_t>(b)) / 4;
    };
    while (at < size && layout.size() < 8) {
        LayoutNode n{std::string(1, char('A' + layout.size())), coord(), coord(), coord(), coord(), {}};
        int displays = byte() % 4;
        for (int d = 0; d < displays; ++d)
            n.displays.push_back(DisplayInfo{"d", "d", static_cast<std::int8_t>(byte()) % 6,
                                             static_cast<std::int8_t>(byte()) % 6, byte(), byte(), d == 0});
        layout.push_back(std::move(n));
    }
    auto all = [](std::string_view) { return true; };
    for (const auto& n : layout)
        for (Edge s : {Edge::Left, Edge::Right, Edge::Top, Edge::Bottom})
            for (double along : {0.0, 0.3, 0.999, 1.0})
                if (auto r = neighbor_in_layout(layout, n.device_id, s, all, along))
                    if (!(r->second >= 0 && r->second <= 1)) std::abort();
    if (layout.size() >= 2) (void)clipboard_direction(layout, "A", "B");
    return 0;
}

#include "input/input.hpp"

#include "core/app_core.hpp"
#include "input/held.hpp"

namespace corvane::input {

std::vector<DisplayInfo> display_topology() { return {default_display()}; }

void release_all_injected(core::AppCore& core) {
    auto releases = core.receiving.held_input.with([](HeldInputTable& table) { return take_all_held(table); });
    for (const auto& release : releases) queue_injected_input(core, release);
    core.app.record->add_call("input::release_all_injected");
}

namespace routing {
std::optional<Edge> clipboard_direction(std::span<const LayoutNode>, std::string_view, std::string_view) {
    return std::nullopt;
}
}  // namespace routing

}  // namespace corvane::input

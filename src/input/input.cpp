#include "input/input.hpp"

#include "core/app_core.hpp"
#include "input/held.hpp"

namespace corvane::input {

namespace {

void queue_all(core::AppCore& core, const std::vector<protocol::RemoteInput>& events) {
    for (const auto& event : events) queue_injected_input(core, event);
}

}  // namespace

std::vector<DisplayInfo> display_topology() { return {default_display()}; }

void release_all_injected(core::AppCore& core) {
    queue_all(core, core.receiving.held_input.with([](HeldInputTable& table) { return take_all_held(table); }));
    core.app.record->add_call("input::release_all_injected");
}

void release_injected_for_connection(core::AppCore& core, std::string_view member_id, std::string_view connection_id) {
    queue_all(core, core.receiving.held_input.with(
                        [&](HeldInputTable& table) { return take_connection_held(table, member_id, connection_id); }));
}

namespace routing {
std::optional<Edge> clipboard_direction(std::span<const LayoutNode>, std::string_view, std::string_view) {
    return std::nullopt;
}
}  // namespace routing

}  // namespace corvane::input

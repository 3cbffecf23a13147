#pragma once
// Input sharing as the core uses it: this computer's displays, the release of
// injected input and the held state per connection. Capture and injection
// come with input sharing itself.

#include "core/layout.hpp"
#include "model/records.hpp"
#include "protocol/wire/remote_input.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::core {
class AppCore;
}

namespace corvane::input {

// The keys and buttons injection holds down for one peer connection.
struct InjectedHeldState {
    std::vector<protocol::Key> keys;
    std::vector<protocol::Button> buttons;
};

// This computer's displays; the single default display when none can be
// enumerated (always, in this build).
std::vector<DisplayInfo> display_topology();

// Releases every key and button that injection holds down, for every connection.
void release_all_injected(core::AppCore& core);

enum class Edge { Left, Right, Top, Bottom };

namespace routing {
// The edge of from_id's node through which the crossing regions of the
// layout first reach to_id; none when it cannot be reached.
std::optional<Edge> clipboard_direction(std::span<const LayoutNode> layout, std::string_view from_id,
                                        std::string_view to_id);
}  // namespace routing

}  // namespace corvane::input

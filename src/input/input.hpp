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

// This computer's displays; the single default display when none can be
// enumerated (always, in this build).
std::vector<DisplayInfo> display_topology();

// Releases every key and button that injection holds down, for every connection.
void release_all_injected(core::AppCore& core);

// Releases, newest first, the keys and buttons injected for `member_id`
// through `connection_id`; what a newer connection pressed stays.
void release_injected_for_connection(core::AppCore& core, std::string_view member_id, std::string_view connection_id);

// Hands one event to the injection thread; never blocks. Defined by the
// injection side that the program links (a link-time seam).
void queue_injected_input(core::AppCore& core, const protocol::RemoteInput& input);

enum class Edge { Left, Right, Top, Bottom };

namespace routing {
// The edge of from_id's node through which the crossing regions of the
// layout first reach to_id; none when it cannot be reached.
std::optional<Edge> clipboard_direction(std::span<const LayoutNode> layout, std::string_view from_id,
                                        std::string_view to_id);
}  // namespace routing

}  // namespace corvane::input

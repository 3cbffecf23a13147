#include "network/sinks.hpp"

#include "core/app_core.hpp"
#include "input/input.hpp"

namespace corvane::network {

Status apply_remote_clipboard(core::AppCore& core, const protocol::ClipboardBundle& bundle) {
    core.app.record->add_call("clipboard::apply_remote", bundle.id);
    return {};
}

}  // namespace corvane::network

namespace corvane::input {

void queue_injected_input(core::AppCore& core, const protocol::RemoteInput& input) {
    core.app.record->add_call("input::queue_injected_input", codec::to_json(input));
}

}  // namespace corvane::input

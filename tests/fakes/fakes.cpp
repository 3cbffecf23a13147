#include "tests/fakes/fakes.hpp"

#include "base/async/async.hpp"
#include "core/app_core.hpp"
#include "model/codec/codec.hpp"
#include "protocol/pipe.hpp"

namespace corvane::fakes {

void Shell::show_main() { record_->add_call("show_main"); }
void Shell::show_approval() { record_->add_call("show_approval"); }
void Shell::hide_approval() { record_->add_call("hide_approval"); }
void Shell::show_pip(bool fullscreen) { record_->add_call("show_pip", fullscreen ? "fullscreen" : "window"); }
void Shell::hide_pip() { record_->add_call("hide_pip"); }

void Shell::notify(std::string_view title, std::string_view body) {
    record_->add_call("notify", std::string(title) + "\n" + std::string(body));
}

void Shell::show_connection_pulse(const core::ConnectionPulsePayload& payload) {
    record_->add_call("show_connection_pulse", payload.peer_device_id);
    record_->add_event(std::string(core::kConnectionPulseEvent), codec::to_json(payload));
}

Status Shell::emit(std::string_view event, std::string payload_json) {
    record_->add_event(std::string(event), std::move(payload_json));
    return {};
}

Status Shell::set_login_item(bool enabled) {
    record_->add_call(enabled ? "enable_login_item" : "disable_login_item");
    return {};
}

Status Discovery::start() {
    record_->add_call("discovery::start");
    refresh();
    if (on_start) on_start();
    return {};
}

void Discovery::refresh() { record_->add_call("discovery::refresh"); }
void Discovery::shutdown() { record_->add_call("discovery::shutdown"); }

std::vector<DisplayInfo> Input::display_topology() const {
    std::lock_guard lock(mutex_);
    return displays_.value_or(std::vector{default_display()});
}

void Input::set_displays(std::vector<DisplayInfo> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
}

void Input::queue_injected_input(const protocol::RemoteInput& input) {
    record_->add_call("input::queue_injected_input", codec::to_json(input));
}

Status Clipboard::apply_remote(protocol::ClipboardBundle bundle, core::ClipboardHandOver hand_over) {
    if (!hand_over.still_newest()) return {};
    record_->add_call("clipboard::apply_remote", bundle.id);
    if (!fail_writes_.load()) hand_over.written();
    return {};
}

void Viewer::start_viewer(protocol::VideoLease lease) { record_->add_call("video::start_viewer", lease.id); }

core::RelayConnectionStatus Relay::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

bool Relay::is_peer_online(std::string_view device_id) const {
    std::lock_guard lock(mutex_);
    return present_.find(device_id) != present_.end();
}

std::vector<std::string> Relay::online_peer_ids() const {
    lists_.fetch_add(1);
    std::lock_guard lock(mutex_);
    return {present_.begin(), present_.end()};
}

Task<Result<relay::RelayPipe>> Relay::open_pipe(std::string device_id, bool urgent) {
    if (!open) co_return fail("the Internet relay is not connected");
    co_return open(device_id, urgent);
}

void Relay::note_presence(const std::string& device_id, bool online) {
    std::lock_guard lock(mutex_);
    if (online) present_.insert(device_id);
    else present_.erase(device_id);
}

void Relay::set_status(core::RelayConnectionStatus status) {
    {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    status_changes().notify();
}

core::CoreServices Neighbours::services(std::shared_ptr<core::PeerTransport> transport) const {
    return core::CoreServices{std::move(transport), shell, discovery, input, clipboard, viewer, relay, permissions};
}

Record& record_of(const core::AppCore& core) { return dynamic_cast<Shell&>(core.shell()).record(); }
Relay& relay_of(const core::AppCore& core) { return dynamic_cast<Relay&>(core.relay()); }
Input& input_of(const core::AppCore& core) { return dynamic_cast<Input&>(core.input()); }
Permissions& permissions_of(const core::AppCore& core) { return dynamic_cast<Permissions&>(core.permissions()); }
Discovery& discovery_of(const core::AppCore& core) { return dynamic_cast<Discovery&>(core.discovery()); }
Clipboard& clipboard_of(const core::AppCore& core) { return dynamic_cast<Clipboard&>(core.clipboard()); }

}  // namespace corvane::fakes

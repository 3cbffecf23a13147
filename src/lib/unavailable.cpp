#include "lib/unavailable.hpp"

#include "base/async/async.hpp"
#include "base/log.hpp"
#include "permissions/permissions.hpp"
#include "protocol/pipe.hpp"

namespace corvane::lib {

namespace {

class HeadlessShell final : public core::Shell {
public:
    void show_main() override { log::debug("no desktop shell: the main window stays hidden"); }
    void show_approval() override { log::debug("no desktop shell: the approval window stays hidden"); }
    void hide_approval() override {}
    void show_pip(bool) override { log::debug("no desktop shell: the remote view stays hidden"); }
    void hide_pip() override {}
    void notify(std::string_view title, std::string_view body) override { log::info("{}: {}", title, body); }
    void show_connection_pulse(const core::ConnectionPulsePayload&) override {}
    Status emit(std::string_view, std::string) override { return {}; }
    Status set_login_item(bool) override { return fail("this build has no login item"); }
};

class NoDiscovery final : public core::Discovery {
public:
    Status start() override {
        log::info("local discovery is not available in this build");
        return {};
    }
    void refresh() override {}
    void shutdown() override {}
};

class NoInput final : public core::Input {
public:
    std::vector<DisplayInfo> display_topology() const override { return {default_display()}; }
    void queue_injected_input(const protocol::RemoteInput&) override {}
};

class NoClipboard final : public core::Clipboard {
public:
    Status apply_remote(protocol::ClipboardBundle, core::ClipboardHandOver) override {
        return fail("clipboard sharing is not available");
    }
};

class NoViewer final : public core::Viewer {
public:
    void start_viewer(protocol::VideoLease lease) override {
        log::debug("no viewer for remote-view lease {} in this build", lease.id);
    }
};

class DisabledRelay final : public core::Relay {
public:
    void start() override {}
    core::RelayConnectionStatus status() const override { return core::RelayConnectionStatus::Disabled; }
    std::optional<std::string> last_error() const override { return std::nullopt; }
    bool is_peer_online(std::string_view) const override { return false; }
    std::vector<std::string> online_peer_ids() const override { return {}; }
    Task<Result<relay::RelayPipe>> open_pipe(std::string, bool) override {
        co_return fail("the Internet relay is not connected");
    }
    void wake() override {}
};

class ProcessPermissions final : public core::Permissions {
public:
    bool ready() const override { return permissions::READY.load(std::memory_order_acquire); }
    core::CapabilityStatus local_network() const override { return network_capability(); }
    bool listen_event_access() const override { return false; }
    bool post_event_access() const override { return false; }
    bool screen_capture_access() const override { return false; }
    Status start() override { return {}; }
};

}  // namespace

std::shared_ptr<core::Shell> headless_shell() { return std::make_shared<HeadlessShell>(); }
std::shared_ptr<core::Discovery> no_discovery() { return std::make_shared<NoDiscovery>(); }
std::shared_ptr<core::Input> no_input() { return std::make_shared<NoInput>(); }
std::shared_ptr<core::Clipboard> no_clipboard() { return std::make_shared<NoClipboard>(); }
std::shared_ptr<core::Viewer> no_viewer() { return std::make_shared<NoViewer>(); }
std::shared_ptr<core::Relay> disabled_relay() { return std::make_shared<DisabledRelay>(); }
std::shared_ptr<core::Permissions> process_permissions() { return std::make_shared<ProcessPermissions>(); }

core::CapabilityStatus network_capability() {
    switch (permissions::NETWORK.load(std::memory_order_acquire)) {
        case permissions::kVerified: return core::CapabilityStatus::Ready;
        case permissions::kDenied: return core::CapabilityStatus::PermissionNeeded;
        case permissions::kUnverified: return core::CapabilityStatus::Unavailable;
        default: return core::CapabilityStatus::Checking;
    }
}

}  // namespace corvane::lib

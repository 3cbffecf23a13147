#include "discovery/core_discovery.hpp"

#include "core/app_core.hpp"
#include "discovery/lan.hpp"
#include "protocol/messaging.hpp"

#include <mutex>

namespace corvane::discovery {

namespace {

// Discovery's calls, answered by the core. The heartbeat and beacon tasks
// hold this, and so the core, strongly until the core quits; the threads
// hold it weakly.
class CoreHost final : public Host {
public:
    explicit CoreHost(std::shared_ptr<core::AppCore> core) : core_(std::move(core)) {}

    Clock clock() override { return core_->clock; }
    asio::any_io_executor executor() override { return core_->executor(); }
    bool quitting() override { return core_->is_quitting(); }

    DeviceIdentity identity() override { return core_->identity(); }
    std::optional<GroupState> group() override { return core_->group_state(); }
    std::uint16_t tcp_port() override { return core_->listening_port; }
    std::uint16_t udp_port() override { return core_->udp_port; }
    bool sharing_paused() override { return core_->sharing_paused(); }
    protocol::PrivateKey static_key() override { return core_->static_private_key(); }

    void set_error(std::string message) override { core_->set_error(std::move(message)); }
    void clear_error_prefix(std::string_view prefix) override { core_->clear_error_prefix(prefix); }
    void emit_snapshot() override { core_->emit_snapshot(); }
    void mark_discovery_active() override { core_->note_discovery_active(); }

    void note_discovered_peer(PeerEndpoint endpoint) override { core_->note_discovered_peer(std::move(endpoint)); }
    std::vector<PeerEndpoint> peers() override {
        return core_->peers.with_read([](const core::PeerTable& table) {
            std::vector<PeerEndpoint> out;
            out.reserve(table.size());
            for (const auto& [id, entry] : table) out.push_back(entry);
            return out;
        });
    }
    void remove_peers_if(const std::function<bool(const PeerEndpoint&)>& stale) override {
        core_->peers.with([&](core::PeerTable& table) {
            std::erase_if(table, [&](const auto& entry) { return stale(entry.second); });
        });
    }
    std::vector<PeerEndpoint> member_probe_targets(const std::string& device_id) override {
        return core_->member_probe_targets(device_id);
    }
    bool mark_lan_authenticated(const std::string& device_id, const LanAddress& place,
                                std::uint32_t latency_ms) override {
        return core_->mark_lan_authenticated(device_id, place, latency_ms);
    }
    void apply_authenticated_heartbeat(const std::string& device_id, std::optional<bool> paused,
                                       std::vector<DisplayInfo> displays) override {
        core_->apply_authenticated_heartbeat(device_id, paused, std::move(displays));
    }
    bool mark_peer_alive(const std::string& device_id, std::uint32_t latency_ms) override {
        return core_->mark_peer_alive(device_id, latency_ms);
    }
    bool is_lan_fresh(const std::string& device_id) override { return core_->is_lan_fresh(device_id); }
    void record_lan_failure(const std::string& device_id) override { core_->record_lan_failure(device_id); }

    std::vector<DisplayInfo> local_displays() override { return core_->input().display_topology(); }
    Status apply_display_topology(const std::string& device_id, std::vector<DisplayInfo> displays) override {
        auto applied = core_->apply_display_topology(device_id, std::move(displays));
        if (!applied) return unexpected(std::move(applied).error());
        return {};
    }

    bool internet_fallback_enabled() override { return core_->internet_policy().fallback; }
    bool relay_peer_online(const std::string& device_id) override { return core_->relay().is_peer_online(device_id); }
    void drop_lan_path(const std::string& device_id) override {
        core_->transport().drop_path(device_id, core::ConnectionPath::Lan);
    }
    Notify& heartbeat_wakeup() override { return core_->heartbeat_wake; }

    Task<Result<protocol::Heartbeat>> ping(PeerEndpoint endpoint, protocol::PrivateKey key,
                                           std::vector<DisplayInfo> displays, std::optional<bool> paused) override {
        return protocol::ping(std::move(endpoint), std::move(key), std::move(displays), paused, core_->clock);
    }

private:
    const std::shared_ptr<core::AppCore> core_;
};

}  // namespace

struct CoreDiscovery::Impl {
    Options options;
    std::mutex mutex;
    std::weak_ptr<core::AppCore> core;
    std::unique_ptr<discovery::Discovery> running;
};

CoreDiscovery::CoreDiscovery() : CoreDiscovery(Options{}) {}
CoreDiscovery::CoreDiscovery(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
CoreDiscovery::~CoreDiscovery() = default;

void CoreDiscovery::bind(const std::shared_ptr<core::AppCore>& core) {
    std::lock_guard lock(impl_->mutex);
    impl_->core = core;
}

Status CoreDiscovery::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) return {};
    auto core = impl_->core.lock();
    if (!core) return fail("could not start local discovery: it is not bound to the application core");
    // Only the tasks started here keep the host.
    TRY_ASSIGN(impl_->running,
               discovery::Discovery::start(std::make_shared<CoreHost>(std::move(core)), impl_->options));
    return {};
}

void CoreDiscovery::refresh() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) impl_->running->refresh();
}

void CoreDiscovery::shutdown() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) impl_->running->shutdown();
}

}  // namespace corvane::discovery

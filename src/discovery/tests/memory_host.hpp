#pragma once
// An in-memory Host for discovery's tests and test programs: a peer table,
// an error slot, a group and a scripted ping, every call it cares about
// recorded. It keeps the core's peer-table rules that discovery relies on
// (own id and mismatched keys ignored), nothing more.

#include "discovery/host.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace corvane::discovery::testing {

class MemoryHost : public Host {
public:
    using PingFn =
        std::function<Task<Result<protocol::Heartbeat>>(PeerEndpoint, std::vector<DisplayInfo>, std::optional<bool>)>;

    MemoryHost(DeviceIdentity identity, protocol::PrivateKey key, asio::any_io_executor executor, Clock clock)
        : identity_(std::move(identity)), key_(std::move(key)), executor_(std::move(executor)), clock_(clock) {}

    // What tests set.
    std::mutex mutex;
    std::optional<GroupState> saved_group;
    std::uint16_t tcp = 4100, udp = 4200;
    bool paused = false;
    bool fallback = false;
    std::set<std::string> relay_online;
    std::set<std::string> fresh;  // LAN-fresh members
    std::map<std::string, std::vector<PeerEndpoint>> probe_targets;
    std::vector<DisplayInfo> displays;
    PingFn ping_fn;
    std::atomic<bool> quit{false};
    Notify wakeup;

    // What tests read.
    std::map<std::string, PeerEndpoint> table;
    std::optional<std::string> last_error;
    std::vector<std::string> errors_set;  // every message set, in order
    std::vector<std::string> calls;  // "alive <id> <ms>", "authenticated <id> <address>", ...
    int snapshots = 0;
    bool active = false;

    std::vector<std::string> calls_copy() {
        std::lock_guard l(mutex);
        return calls;
    }
    int snapshots_copy() {
        std::lock_guard l(mutex);
        return snapshots;
    }
    std::optional<std::string> error_copy() {
        std::lock_guard l(mutex);
        return last_error;
    }
    std::vector<std::string> errors_set_copy() {
        std::lock_guard l(mutex);
        return errors_set;
    }
    std::optional<PeerEndpoint> peer(const std::string& id) {
        std::lock_guard l(mutex);
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second;
    }

    Clock clock() override { return clock_; }
    asio::any_io_executor executor() override { return executor_; }
    bool quitting() override { return quit.load(); }
    DeviceIdentity identity() override {
        std::lock_guard l(mutex);
        return identity_;
    }
    std::optional<GroupState> group() override {
        std::lock_guard l(mutex);
        return saved_group;
    }
    std::uint16_t tcp_port() override { return tcp; }
    std::uint16_t udp_port() override { return udp; }
    bool sharing_paused() override {
        std::lock_guard l(mutex);
        return paused;
    }
    protocol::PrivateKey static_key() override { return key_; }
    void set_error(std::string message) override;
    void clear_error_prefix(std::string_view prefix) override;
    void emit_snapshot() override {
        std::lock_guard l(mutex);
        ++snapshots;
    }
    void mark_discovery_active() override {
        std::lock_guard l(mutex);
        active = true;
    }
    void note_discovered_peer(PeerEndpoint endpoint) override;
    std::vector<PeerEndpoint> peers() override;
    void remove_peers_if(const std::function<bool(const PeerEndpoint&)>& stale) override;
    std::vector<PeerEndpoint> member_probe_targets(const std::string& device_id) override;
    bool mark_lan_authenticated(const std::string& device_id, const LanAddress& place,
                                std::uint32_t latency_ms) override;
    void apply_authenticated_heartbeat(const std::string& device_id, std::optional<bool> paused,
                                       std::vector<DisplayInfo> displays) override;
    bool mark_peer_alive(const std::string& device_id, std::uint32_t latency_ms) override;
    bool is_lan_fresh(const std::string& device_id) override;
    void record_lan_failure(const std::string& device_id) override;
    std::vector<DisplayInfo> local_displays() override;
    Status apply_display_topology(const std::string& device_id, std::vector<DisplayInfo> displays) override;
    bool internet_fallback_enabled() override;
    bool relay_peer_online(const std::string& device_id) override;
    void drop_lan_path(const std::string& device_id) override;
    Notify& heartbeat_wakeup() override { return wakeup; }
    Task<Result<protocol::Heartbeat>> ping(PeerEndpoint endpoint, protocol::PrivateKey key,
                                           std::vector<DisplayInfo> displays, std::optional<bool> paused) override;

private:
    void record(std::string call) { calls.push_back(std::move(call)); }

    DeviceIdentity identity_;
    protocol::PrivateKey key_;
    asio::any_io_executor executor_;
    Clock clock_;
};

}  // namespace corvane::discovery::testing

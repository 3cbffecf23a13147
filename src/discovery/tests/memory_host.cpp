#include "discovery/tests/memory_host.hpp"

#include "core/group.hpp"

#include <fmt/format.h>

namespace corvane::discovery::testing {

void MemoryHost::set_error(std::string message) {
    std::lock_guard l(mutex);
    errors_set.push_back(message);
    last_error = std::move(message);
    ++snapshots;
}

void MemoryHost::clear_error_prefix(std::string_view prefix) {
    std::lock_guard l(mutex);
    if (last_error && last_error->starts_with(prefix)) {
        last_error.reset();
        ++snapshots;
    }
}

void MemoryHost::note_discovered_peer(PeerEndpoint endpoint) {
    std::lock_guard l(mutex);
    const auto& id = endpoint.identity.id;
    if (id == identity_.id || !core::group::identity_matches_key(id, endpoint.identity.public_key)) return;
    endpoint.last_seen = clock_.mono();
    table[id] = std::move(endpoint);
    ++snapshots;
}

std::vector<PeerEndpoint> MemoryHost::peers() {
    std::lock_guard l(mutex);
    std::vector<PeerEndpoint> out;
    for (const auto& [id, e] : table) out.push_back(e);
    return out;
}

void MemoryHost::remove_peers_if(const std::function<bool(const PeerEndpoint&)>& stale) {
    std::lock_guard l(mutex);
    std::erase_if(table, [&](const auto& entry) { return stale(entry.second); });
}

std::vector<PeerEndpoint> MemoryHost::member_probe_targets(const std::string& device_id) {
    std::lock_guard l(mutex);
    if (auto it = probe_targets.find(device_id); it != probe_targets.end()) return it->second;
    auto it = table.find(device_id);
    if (it == table.end()) return {};
    return {it->second};
}

bool MemoryHost::mark_lan_authenticated(const std::string& device_id, const LanAddress& place,
                                        std::uint32_t latency_ms) {
    std::lock_guard l(mutex);
    record(fmt::format("authenticated {} {} {}", device_id, place.address.to_string(), latency_ms));
    auto it = table.find(device_id);
    if (it == table.end()) return false;
    it->second.last_seen = clock_.mono();
    it->second.last_lan_contact = clock_.mono();
    it->second.latency_ms = latency_ms;
    return true;
}

void MemoryHost::apply_authenticated_heartbeat(const std::string& device_id, std::optional<bool> member_paused,
                                               std::vector<DisplayInfo> member_displays) {
    std::lock_guard l(mutex);
    record(fmt::format("heartbeat {} paused={} displays={}", device_id,
                       member_paused ? (*member_paused ? "1" : "0") : "-", member_displays.size()));
}

bool MemoryHost::mark_peer_alive(const std::string& device_id, std::uint32_t latency_ms) {
    std::lock_guard l(mutex);
    record(fmt::format("alive {} {}", device_id, latency_ms));
    auto it = table.find(device_id);
    if (it == table.end()) return false;
    it->second.last_seen = clock_.mono();
    it->second.latency_ms = latency_ms;
    return true;
}

bool MemoryHost::is_lan_fresh(const std::string& device_id) {
    std::lock_guard l(mutex);
    return fresh.contains(device_id);
}

void MemoryHost::record_lan_failure(const std::string& device_id) {
    std::lock_guard l(mutex);
    record("lan-failure " + device_id);
}

std::vector<DisplayInfo> MemoryHost::local_displays() {
    std::lock_guard l(mutex);
    record("displays");
    return displays;
}

Status MemoryHost::apply_display_topology(const std::string& device_id, std::vector<DisplayInfo> list) {
    std::lock_guard l(mutex);
    record(fmt::format("topology {} {}", device_id, list.size()));
    return {};
}

bool MemoryHost::internet_fallback_enabled() {
    std::lock_guard l(mutex);
    return fallback;
}

bool MemoryHost::relay_peer_online(const std::string& device_id) {
    std::lock_guard l(mutex);
    return relay_online.contains(device_id);
}

void MemoryHost::drop_lan_path(const std::string& device_id) {
    std::lock_guard l(mutex);
    record("drop-lan " + device_id);
}

Task<Result<protocol::Heartbeat>> MemoryHost::ping(PeerEndpoint endpoint, protocol::PrivateKey,
                                                   std::vector<DisplayInfo> list, std::optional<bool> flag) {
    {
        std::lock_guard l(mutex);
        record(fmt::format("ping {} {} displays={} paused={}", endpoint.identity.id, endpoint.address.to_string(),
                           list.size(), flag ? (*flag ? "1" : "0") : "-"));
    }
    if (!ping_fn) co_return fail("no ping here");
    co_return co_await ping_fn(std::move(endpoint), std::move(list), flag);
}

}  // namespace corvane::discovery::testing

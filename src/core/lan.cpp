// Local-network presence: the peer table and its companion tables, the
// group push towards members that became reachable, the connection pulse,
// and the display lists reported by members.

#include "core/app_core.hpp"

#include "base/async/async.hpp"
#include "base/log.hpp"
#include "input/routing/routing.hpp"

#include <algorithm>

namespace corvane::core {

// ---------------------------------------------------------------- queries

bool AppCore::is_lan_fresh(std::string_view device_id) const {
    auto now = clock.mono();
    return peers.with_read([&](const PeerTable& table) {
        auto it = table.find(device_id);
        return it != table.end() && lan_fresh(it->second, now);
    });
}

bool AppCore::lan_failure_active(std::string_view device_id) const {
    auto now = clock.mono();
    return lan_failures.with([&](const LanFailureTable& table) {
        auto it = table.find(device_id);
        return it != table.end() && it->second.active(now);
    });
}

std::optional<PeerEndpoint> AppCore::endpoint(std::string_view device_id) const {
    return peers.with_read([&](const PeerTable& table) -> std::optional<PeerEndpoint> {
        auto it = table.find(device_id);
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<PeerEndpoint> AppCore::member_lan_endpoint(std::string_view device_id) const {
    auto targets = member_probe_targets(device_id);
    if (targets.empty()) return std::nullopt;
    return std::move(targets.front());
}

std::vector<PeerEndpoint> AppCore::member_probe_targets(std::string_view device_id) const {
    auto member = trusted_member(device_id);
    if (!member) return {};
    auto entry = endpoint(device_id);
    if (!entry) return {};
    auto alternate = std::exchange(entry->alternate, std::nullopt);
    // A connection from this copy proves the key the group holds, not an advertised one.
    entry->identity.public_key = member->public_key;
    std::vector<PeerEndpoint> targets{*entry};
    if (alternate && *alternate != entry->main_place()) {
        PeerEndpoint second = *entry;
        second.address = alternate->address;
        second.tcp_port = alternate->tcp_port;
        second.udp_port = alternate->udp_port;
        targets.push_back(std::move(second));
    }
    return targets;
}

// ---------------------------------------------------------------- back-off and freshness

void AppCore::record_lan_failure(const std::string& device_id) {
    lan_failures.with([&](LanFailureTable& table) {
        auto now = clock.mono();
        auto it = table.find(device_id);
        std::uint32_t count = 1;
        if (it != table.end()) count = it->second.count == UINT32_MAX ? UINT32_MAX : it->second.count + 1;
        table.insert_or_assign(device_id, LanFailure{count, now + lan_backoff(count)});
    });
}

void AppCore::mark_all_lan_stale() {
    peers.with([](PeerTable& table) {
        for (auto& [id, entry] : table) entry.last_lan_contact.reset();
    });
    emit_snapshot();
}

bool AppCore::mark_peer_alive(const std::string& device_id, std::uint32_t latency_ms) {
    auto now = clock.mono();
    return peers.with([&](PeerTable& table) {
        auto it = table.find(device_id);
        if (it == table.end()) return false;
        it->second.latency_ms = latency_ms;
        it->second.last_seen = now;
        it->second.last_lan_contact = now;
        return true;
    });
}

bool AppCore::mark_lan_authenticated(const std::string& device_id, const LanAddress& target,
                                     std::optional<std::uint32_t> latency_ms) {
    auto now = clock.mono();
    bool was_fresh = false;
    {
        auto table = peers.write();
        auto it = table->find(device_id);
        if (it == table->end()) return false;
        auto& entry = it->second;
        was_fresh = lan_fresh(entry, now);
        entry.address = target.address;
        entry.tcp_port = target.tcp_port;
        entry.udp_port = target.udp_port;
        if (entry.alternate && *entry.alternate == target) entry.alternate.reset();
        entry.last_seen = now;
        entry.last_lan_contact = now;
        if (latency_ms) entry.latency_ms = latency_ms;
    }
    lan_failures.with([&](LanFailureTable& table) { table.erase(device_id); });
    after_lan_authenticated(device_id, was_fresh);
    return true;
}

void AppCore::after_lan_authenticated(const std::string& device_id, bool was_fresh) {
    if (was_fresh) return;
    auto member = trusted_member(device_id);
    if (!member) return;
    show_connection_pulse(device_id, member->name);
    request_anti_entropy(device_id);
}

// ---------------------------------------------------------------- discovery and authenticated contact

namespace {

// Before a computer that is not a member enters the table: room for it.
void admit_stranger(PeerTable& table, const std::string& id, const std::vector<std::string>& members) {
    if (table.contains(id)) return;
    make_room_for_stranger(table, [&](std::string_view other) {
        return std::find(members.begin(), members.end(), other) != members.end();
    });
}

// Where a member says it listens (the reply ports of its messages) is taken
// once that place has answered: while the place it was known at answers, that
// place stays and the new one is probed second. A port of 0 is no place.
// True when the told place waits for its answer.
bool keep_answering_place(const PeerEndpoint& known, bool known_answers, PeerEndpoint& told) {
    const LanAddress place = told.main_place();
    if (place == known.main_place()) return false;
    if (place.tcp_port != 0 && !known_answers) return false;
    told.address = known.address;
    told.tcp_port = known.tcp_port;
    told.udp_port = known.udp_port;
    told.alternate = place.tcp_port != 0 ? std::optional(place) : known.alternate;
    return place.tcp_port != 0;
}

}  // namespace

void AppCore::note_discovered_peer(PeerEndpoint endpoint) {
    const std::string id = endpoint.identity.id;
    if (!group::identity_matches_key(id, endpoint.identity.public_key)) return;
    if (is_own_device(id)) return;
    auto member = trusted_member(id);
    const std::string name = endpoint.identity.name;
    const auto members = member ? std::vector<std::string>{} : group_member_ids();
    bool pulse = false;
    {
        auto table = peers.write();
        auto now = clock.mono();
        if (!member) admit_stranger(*table, id, members);
        auto it = table->find(id);
        if (!member) {
            bool was_recent = false;
            if (it != table->end()) {
                was_recent = recently_seen(it->second, now);
                endpoint.latency_ms = it->second.latency_ms;
                if (it->second.main_place() == endpoint.main_place())
                    endpoint.last_lan_contact = it->second.last_lan_contact;
            }
            endpoint.last_seen = now;
            table->insert_or_assign(id, std::move(endpoint));
            pulse = !was_recent;
        } else {
            if (endpoint.identity.public_key != member->public_key) return;
            if (it != table->end()) {
                auto& entry = it->second;
                entry.paused = endpoint.paused;
                entry.last_seen = now;
                auto advertised = endpoint.main_place();
                if (advertised == entry.main_place()) entry.alternate.reset();
                else entry.alternate = advertised;
            } else {
                endpoint.identity.name = member->name;
                endpoint.identity.platform = member->platform;
                endpoint.group_id.reset();
                endpoint.group_name.reset();
                endpoint.group_member_count = 0;
                endpoint.alternate.reset();
                endpoint.last_lan_contact.reset();
                endpoint.last_seen = now;
                table->emplace(id, std::move(endpoint));
            }
        }
    }
    if (pulse) show_connection_pulse(id, name);
    emit_snapshot();
}

bool AppCore::note_authenticated_peer(PeerEndpoint endpoint, PlaceProof proof) {
    const std::string id = endpoint.identity.id;
    if (is_own_device(id)) return false;
    const auto members = group_member_ids();
    const bool member = std::find(members.begin(), members.end(), id) != members.end();
    const auto now = clock.mono();
    bool was_fresh = false;
    bool probe = false;
    {
        auto table = peers.write();
        if (!member) admit_stranger(*table, id, members);
        endpoint.alternate.reset();
        if (auto it = table->find(id); it != table->end()) {
            was_fresh = lan_fresh(it->second, now);
            endpoint.latency_ms = it->second.latency_ms;
            if (member && proof == PlaceProof::Told) probe = keep_answering_place(it->second, was_fresh, endpoint);
        }
        endpoint.last_seen = now;
        endpoint.last_lan_contact = now;
        table->insert_or_assign(id, std::move(endpoint));
    }
    lan_failures.with([&](LanFailureTable& table) { table.erase(id); });
    after_lan_authenticated(id, was_fresh);
    emit_snapshot();
    return probe && told_probes.with([&](AntiEntropyLimiter& l) { return l.try_acquire(id, now); });
}

void AppCore::note_authenticated_lan_contact(std::string_view id, const protocol::Key32& static_key,
                                             const IpAddress& address) {
    auto now = clock.mono();
    bool recent = false;
    bool known = peers.with_read([&](const PeerTable& table) {
        auto it = table.find(id);
        if (it == table.end()) return false;
        const auto& entry = it->second;
        recent = entry.address == address && entry.last_lan_contact &&
                 whole_seconds(age(*entry.last_lan_contact, now)) < kContactRefresh.count();
        return true;
    });
    if (!known || recent) return;
    if (!is_trusted_member_key(id, static_key)) return;

    std::optional<bool> was_fresh;
    {
        auto table = peers.write();
        auto it = table->find(id);
        if (it == table->end()) return;
        auto& entry = it->second;
        if (entry.address == address) {
            was_fresh = lan_fresh(entry, now);
            entry.last_lan_contact = now;
            entry.last_seen = now;
        } else {
            // Heard from elsewhere: the next heartbeat probes that place second.
            entry.alternate = LanAddress{address, entry.tcp_port, entry.udp_port};
        }
    }
    if (was_fresh) after_lan_authenticated(std::string(id), *was_fresh);
}

// ---------------------------------------------------------------- pause reports and displays

void AppCore::note_authenticated_pause(const std::string& device_id, std::optional<bool> paused) {
    if (!paused || !is_group_member(device_id)) return;
    auto now = clock.mono();
    bool changed = peer_pauses.with([&](PauseTable& table) {
        auto it = table.find(device_id);
        bool differs = it == table.end() || it->second.paused != *paused;
        table.insert_or_assign(device_id, PauseReport{*paused, now});
        return differs;
    });
    if (changed) emit_snapshot();
}

void AppCore::apply_authenticated_heartbeat(const std::string& device_id, std::optional<bool> paused,
                                            std::vector<DisplayInfo> displays) {
    note_authenticated_pause(device_id, paused);
    // Not a member, or no displays: nothing changes (apply_display_topology checks both).
    (void)apply_display_topology(device_id, std::move(displays));
}

Result<bool> AppCore::apply_display_topology(std::string_view device_id, std::vector<DisplayInfo> displays) {
    if (displays.empty()) return false;
    TRY_ASSIGN(const bool changed, update_state([&](storage::PersistedState& s) -> Result<bool> {
                   if (!s.group) return false;
                   auto& group = s.group->state;
                   return group::find_member(group.members, device_id) &&
                          apply_topology_to_layout(group.layout, device_id, std::move(displays));
               }));
    if (changed) emit_snapshot();
    return changed;
}

Direction AppCore::direction_to(std::string_view peer_id) const {
    return state.with([&](const storage::PersistedState& s) {
        if (!s.group) return Direction::Left;
        return layout_direction(s.group->state.layout, s.device.identity.id, peer_id);
    });
}

Direction AppCore::clipboard_direction_to(std::string_view peer_id) const {
    return state.with([&](const storage::PersistedState& s) {
        if (!s.group) return Direction::Left;
        const auto& layout = s.group->state.layout;
        const auto& self = s.device.identity.id;
        std::optional<Direction> routed;
        if (auto edge = input::routing::clipboard_direction(layout, self, peer_id)) {
            routed = static_cast<Direction>(static_cast<int>(*edge));
        }
        return clipboard_direction(layout, self, peer_id, routed);
    });
}

void AppCore::show_connection_pulse(const std::string& peer_id, const std::string& peer_name) {
    if (!is_group_member(peer_id)) return;
    shell().show_connection_pulse(ConnectionPulsePayload{peer_id, peer_name, direction_to(peer_id)});
}

// ---------------------------------------------------------------- group pushes

void AppCore::request_anti_entropy(const std::string& device_id) {
    if (device_id == identity().id || !is_group_member(device_id)) return;
    bool granted = anti_entropy.with([&](AntiEntropyLimiter& l) { return l.try_acquire(device_id, clock.mono()); });
    if (!granted) return;
    auto package = group_package();
    if (!package) return;
    spawn([package = std::move(*package), device_id](AppCore& core) {
        return core.anti_entropy_push(package, device_id);
    });
}

Task<void> AppCore::anti_entropy_push(GroupPackage package, std::string peer_id) {
    auto sync = group_sync_of(std::move(package));
    auto sent = co_await transport().send_to_member(peer_id, std::move(sync));
    if (!sent) {
        log::debug("anti-entropy sync to {} failed: {:#}", peer_id, sent.error());
        anti_entropy.with([&](AntiEntropyLimiter& l) { l.remove(peer_id); });
    }
}

}  // namespace corvane::core

// The view state: the whole AppSnapshot built from the core's state at one
// moment, its emission, and the input route that it shows.

#include "core/app_core.hpp"

#include "base/random.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace corvane::core {

namespace {

NearbyDevice nearby_device(const PeerEndpoint& entry, MonoTime now) {
    auto seen = age(entry.last_seen, now);
    return NearbyDevice{
        .id = entry.identity.id,
        .name = entry.identity.name,
        .platform = entry.identity.platform,
        .online = seen <= kFreshFor,
        .last_seen_ms = whole_millis(seen),
        .latency_ms = entry.latency_ms,
        .group_id = entry.group_id,
        .group_name = entry.group_name,
        .public_key = entry.identity.public_key,
        .addresses = {entry.address.to_string() + ":" + std::to_string(entry.tcp_port)},
    };
}

NearbyGroup new_nearby_group(const std::string& id, const std::string& name, const PeerEndpoint& entry) {
    return NearbyGroup{
        .id = id,
        .name = name,
        .online_members = 0,
        .total_members = std::max<std::uint64_t>(entry.group_member_count, 1),
        .representative_id = entry.identity.id,
        .member_names = {},
    };
}

std::vector<Capability> capabilities(const Permissions& permissions) {
    auto detail = [&](std::string_view id, bool granted, std::string text) {
        return permissions.capability_detail(id, granted).value_or(std::move(text));
    };
    auto asked = [&](bool granted, std::string id, std::string label, std::string ready, std::string needed) {
        auto text = detail(id, granted, granted ? std::move(ready) : std::move(needed));
        return Capability{std::move(id), std::move(label),
                          granted ? CapabilityStatus::Ready : CapabilityStatus::PermissionNeeded, std::move(text)};
    };
    const CapabilityStatus network = permissions.local_network();
    return {
        Capability{"network", "Local network", network,
                   detail("network", network == CapabilityStatus::Ready,
                          "Allow Local Network in Privacy & Security. Access is checked with Bonjour; connect to a "
                          "local network to verify it.")},
        asked(permissions.listen_event_access(), "inputCapture", "Input capture",
              "Keyboard and mouse capture is active",
              "Allow Input Monitoring in System Settings \u2192 Privacy & Security"),
        asked(permissions.post_event_access(), "inputInjection", "Input control", "Remote input injection is active",
              "Allow Accessibility in System Settings"),
        Capability{"clipboard", "Clipboard", CapabilityStatus::Ready, "Text, HTML, RTF, and images"},
        asked(permissions.screen_capture_access(), "screenCapture", "Screen recording", "Screen preview is available",
              "Allow Screen & System Audio Recording in System Settings"),
        Capability{"notifications", "Notifications", CapabilityStatus::Checking,
                   detail("notifications", false,
                          "Optional. Manage connection notifications in system settings; notification delivery is "
                          "not verified here.")},
    };
}

// An identity its computer no longer uses: another entry was seen later at
// the same place (address and listening port, which one program holds at a
// time). A computer that asks to join takes a new key (and id), and its old
// identity would be listed beside the new one until pruned.
bool superseded(const PeerTable& table, const PeerEndpoint& entry) {
    return std::any_of(table.begin(), table.end(), [&](const auto& other) {
        const PeerEndpoint& o = other.second;
        return o.address == entry.address && o.tcp_port == entry.tcp_port && o.last_seen > entry.last_seen;
    });
}

// The peer-table entry of a member when it holds the member's own key.
const PeerEndpoint* keyed_entry(const PeerTable& table, const GroupMember& member) {
    auto it = table.find(member.id);
    return it != table.end() && it->second.identity.public_key == member.public_key ? &it->second : nullptr;
}

// The computers of the peer table by name, but for identities their
// computers no longer use. Each name is lower-cased once; the stable sort
// keeps the table order among equal names.
std::vector<NearbyDevice> nearby_devices(const PeerTable& table, MonoTime now) {
    std::vector<std::pair<std::string, std::size_t>> order;
    std::vector<NearbyDevice> devices;
    for (const auto& [id, entry] : table) {
        if (superseded(table, entry)) continue;
        order.emplace_back(unicode_lower(entry.identity.name), devices.size());
        devices.push_back(nearby_device(entry, now));
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<NearbyDevice> sorted;
    sorted.reserve(devices.size());
    for (const auto& [key, index] : order) sorted.push_back(std::move(devices[index]));
    return sorted;
}

// The groups that computers seen lately announce, by id, with those members.
std::vector<NearbyGroup> nearby_groups(const PeerTable& table, MonoTime now) {
    std::map<std::string, NearbyGroup> groups;
    for (const auto& [id, entry] : table) {
        if (!recently_seen(entry, now) || !entry.group_id || !entry.group_name || superseded(table, entry)) continue;
        auto it = groups.find(*entry.group_id);
        if (it == groups.end())
            it = groups.emplace(*entry.group_id, new_nearby_group(*entry.group_id, *entry.group_name, entry)).first;
        auto& g = it->second;
        g.online_members += 1;
        g.total_members = std::max(g.total_members, entry.group_member_count);
        g.member_names.push_back(entry.identity.name);
    }
    std::vector<NearbyGroup> out;
    for (auto& [id, g] : groups) out.push_back(std::move(g));
    return out;
}

// This computer as a member of its group: as it is now, online.
void show_self(GroupMember& member, const storage::PersistedState& saved) {
    member.name = saved.device.identity.name;
    member.platform = saved.device.identity.platform;
    member.online = true;
    member.paused = saved.settings.sharing_paused;
    member.last_seen_ms = 0;
}

// Another member as its path, a current pause report (else its LAN entry)
// and its last LAN contact show it.
void show_member(GroupMember& member, const PeerEndpoint* entry, ConnectionPath path, const PauseTable& pauses,
                 MonoTime now) {
    member.online = path != ConnectionPath::Offline;
    if (auto it = pauses.find(member.id); it != pauses.end() && it->second.current(now))
        member.paused = it->second.paused;
    else if (path == ConnectionPath::Lan) member.paused = entry->paused;
    member.last_seen_ms.reset();
    if (entry && entry->last_lan_contact) member.last_seen_ms = whole_millis(age(*entry->last_lan_contact, now));
}

std::vector<JoinRequest> waiting_requests(const PendingJoins& table) {
    std::vector<JoinRequest> out;
    for (const auto& [id, p] : table) out.push_back(p.request);
    return out;
}

// What the runtime holds and counts now.
void read_runtime(AppCore& core, RuntimeStatus& rt) {
    auto run = core.runtime.read();
    rt.listening_port = core.listening_port;
    rt.discovery_active = core.discovery_active.load(std::memory_order_acquire);
    for (const auto& [id, route] : run->routes) rt.active_routes.push_back(route);
    rt.video_lease = run->video_lease;
    rt.last_error = run->last_error;
    rt.input_events_sent = core.input_events_sent.load(std::memory_order_relaxed);
    rt.input_events_received = core.input_events_received.load(std::memory_order_relaxed);
    rt.pointer_events_injected = core.pointer_events_injected.load(std::memory_order_relaxed);
    rt.video_frames_sent = core.video_frames_sent.load(std::memory_order_relaxed);
    rt.video_frames_received = core.video_frames_received.load(std::memory_order_relaxed);
    if (auto at = core.last_video_frame_at_ms.load(std::memory_order_relaxed); at != 0) rt.last_video_frame_at_ms = at;
    rt.relay_status = core.relay().status();
    rt.relay_error = core.relay().last_error();
}

}  // namespace

ConnectionPath AppCore::member_path(const PeerTable& table, const GroupMember& member, MonoTime now) const {
    const PeerEndpoint* entry = keyed_entry(table, member);
    if (entry && lan_fresh(*entry, now)) return ConnectionPath::Lan;
    if (relay().is_peer_online(member.id)) return ConnectionPath::Relay;
    return ConnectionPath::Offline;
}

std::optional<std::string> AppCore::coordinator_id() const {
    const auto now = clock.mono();
    auto table = peers.read();
    auto saved = state.lock();
    if (!saved->group) return std::nullopt;
    const auto& self_id = saved->device.identity.id;
    std::optional<std::string> best;
    for (const auto& m : saved->group->state.members) {
        if (best && m.id >= *best) continue;
        if (m.id == self_id || member_path(*table, m, now) != ConnectionPath::Offline) best = m.id;
    }
    return best;
}

AppSnapshot AppCore::snapshot() {
    expire_requests();
    const auto now = clock.mono();
    AppSnapshot snap;

    auto table = peers.read();
    auto saved = state.lock();
    snap.device = saved->device.identity;
    snap.nearby_devices = nearby_devices(*table, now);
    snap.nearby_groups = nearby_groups(*table, now);
    if (saved->group) {
        auto pauses = peer_pauses.read();
        GroupState group = saved->group->state;
        for (auto& member : group.members) {
            if (member.id == saved->device.identity.id) {
                show_self(member, *saved);
                continue;
            }
            const ConnectionPath path = member_path(*table, member, now);
            show_member(member, keyed_entry(*table, member), path, *pauses, now);
            snap.runtime.peer_connection_paths.paths[member.id] = path;
            if (member.online) snap.runtime.connected_peer_ids.push_back(member.id);
        }
        snap.group = std::move(group);
    }
    snap.pending_requests = pending_joins.with(waiting_requests);
    snap.permissions_ready = permissions().ready();
    snap.settings = saved->settings;
    snap.capabilities = capabilities(permissions());
    read_runtime(*this, snap.runtime);
    snap.needs_group_name = saved->needs_group_name;
    return snap;
}

namespace {

// What a person can see change: the snapshot without the ages of the last
// contacts, which grow with the clock while nothing happens (whether an age
// is there at all still counts), and without the input and frame counters,
// which move with every event and are shown nowhere.
AppSnapshot as_seen(AppSnapshot snap) {
    for (auto& device : snap.nearby_devices) device.last_seen_ms = 0;
    if (snap.group)
        for (auto& member : snap.group->members)
            if (member.last_seen_ms) member.last_seen_ms = 0;
    auto& rt = snap.runtime;
    rt.input_events_sent = rt.input_events_received = rt.pointer_events_injected = 0;
    rt.video_frames_sent = rt.video_frames_received = 0;
    rt.last_video_frame_at_ms.reset();
    return snap;
}

}  // namespace

// Beacons, heartbeat passes, browse renewals and prunes all end here, most of
// them with nothing changed: only a snapshot that differs from the last one
// sent goes to the windows, at once. The records are compared, so that one
// unchanged costs no JSON. A failed emission is tried again by the next call.
void AppCore::emit_snapshot() {
    std::lock_guard lock(emission_mutex_);
    AppSnapshot snap = snapshot();
    AppSnapshot seen = as_seen(snap);
    if (seen == last_sent_) return;
    if (shell().emit(kSnapshotEvent, codec::to_json(snap))) last_sent_ = std::move(seen);
}

void AppCore::set_route(const std::string& target_id) {
    auto self = identity().id;
    runtime.with([&](RuntimeInternal& r) {
        if (target_id == self) {
            r.routes.erase(self);
        } else {
            r.routes.insert_or_assign(self, InputRoute{self, target_id, random_uuid_v4(), true});
        }
    });
    emit_snapshot();
}

}  // namespace corvane::core

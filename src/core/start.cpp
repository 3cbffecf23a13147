// The core's start-up sequence, its answers to the Internet relay client,
// and the small questions of path and pause that every subsystem asks.

#include "core/app_core.hpp"

#include "base/async/async.hpp"
#include "base/text.hpp"
#include "protocol/pipe.hpp"

#include <cstdlib>

namespace corvane::core {

Status AppCore::start(ListenerPtr listener) {
    transport().start(std::move(listener));
    relay().start();
    transport().start_relay_heartbeat();
    TRY_STATUS(discovery().start());
    TRY_STATUS(permissions().start());
    emit_snapshot();
    return {};
}

void AppCore::quit() {
    quitting.store(true, std::memory_order_release);
    heartbeat_wake.notify();
    relay().wake();
    relay().status_changes().notify();
}

// ---------------------------------------------------------------- relay host

std::string AppCore::relay_url() const {
    if (const char* env = std::getenv("CORVANE_RELAY_URL"); env && is_valid_utf8(env)) return env;
    return state.with([](const storage::PersistedState& s) { return s.settings.relay_url; });
}

namespace {

bool hold_active(const Guarded<std::optional<MonoTime>>& hold, MonoTime now) {
    return hold.with([&](const std::optional<MonoTime>& h) { return h && *h > now; });
}

}  // namespace

bool AppCore::relay_wanted() const { return internet_policy().fallback || hold_active(relay_hold, clock.mono()); }

bool AppCore::relay_allowed_for(ConnectPurpose purpose) const {
    switch (purpose) {
        case ConnectPurpose::Control: return relay_wanted();
        case ConnectPurpose::Realtime: return internet_policy().fallback;
        case ConnectPurpose::Video: return internet_policy().video;
    }
    return false;
}

void AppCore::clear_relay_hold(MonoTime hold) {
    relay_hold.with([&](std::optional<MonoTime>& h) {
        if (h && *h == hold) h.reset();
    });
}

void AppCore::relay_session_ready(const std::string& peer_id) {
    request_anti_entropy(peer_id);
    transport().send_relay_heartbeat(peer_id);
}

void AppCore::relay_presence_changed(const std::string& peer_id, bool online) {
    if (!online) transport().drop_path(peer_id, ConnectionPath::Relay);
    else if (is_lan_fresh(peer_id)) heartbeat_wake.notify();
    emit_snapshot();
}

void AppCore::relay_incoming_pipe(std::string peer_id, relay::RelayPipe pipe) {
    transport().serve_relay_stream(std::move(peer_id), std::move(pipe));
}

void AppCore::relay_network_changed(NetworkChange change) {
    lan_failures.with([](LanFailureTable& table) { table.clear(); });
    if (change.resumed) {
        release_all_injected();
        transport().forget_links();
        mark_all_lan_stale();
    } else if (change.lost_address) {
        for (const auto& id : transport().link_ids()) transport().drop_path(id, ConnectionPath::Lan);
        mark_all_lan_stale();
    }
    heartbeat_wake.notify();
}

// ---------------------------------------------------------------- paths and pauses

ConnectionPath AppCore::connection_path(std::string_view device_id) const {
    if (!is_group_member(device_id)) return ConnectionPath::Offline;
    if (is_lan_fresh(device_id)) return ConnectionPath::Lan;
    if (relay().is_peer_online(device_id)) return ConnectionPath::Relay;
    return ConnectionPath::Offline;
}

bool AppCore::is_sharing_paused(std::string_view device_id) const {
    if (!permissions().ready()) return true;
    struct Read {
        bool self = false;
        bool setting = false;
        bool recorded = false;
    };
    auto read = state.with([&](const storage::PersistedState& s) {
        Read r{device_id == s.device.identity.id, s.settings.sharing_paused, false};
        if (s.group) {
            if (const GroupMember* m = group::find_member(s.group->state.members, device_id)) r.recorded = m->paused;
        }
        return r;
    });
    if (read.self) return read.setting;

    auto now = clock.mono();
    auto reported = peer_pauses.with_read([&](const PauseTable& table) -> std::optional<bool> {
        auto it = table.find(device_id);
        if (it == table.end() || !it->second.current(now)) return std::nullopt;
        return it->second.paused;
    });
    if (reported) return *reported;

    auto advertised = peers.with_read([&](const PeerTable& table) -> std::optional<bool> {
        auto it = table.find(device_id);
        if (it == table.end() || !lan_fresh(it->second, now)) return std::nullopt;
        return it->second.paused;
    });
    return advertised.value_or(read.recorded);
}

// ---------------------------------------------------------------- injected input

namespace {

void queue_all(Input& input, const std::vector<protocol::RemoteInput>& events) {
    for (const auto& event : events) input.queue_injected_input(event);
}

}  // namespace

void AppCore::release_all_injected() {
    queue_all(input(), receiving.held_input.with([](input::HeldInputTable& table) { return input::take_all_held(table); }));
}

void AppCore::release_injected_for_connection(std::string_view member_id, std::string_view connection_id) {
    queue_all(input(), receiving.held_input.with([&](input::HeldInputTable& table) {
        return input::take_connection_held(table, member_id, connection_id);
    }));
}

// ---------------------------------------------------------------- the error slot

void AppCore::clear_error_prefix(std::string_view prefix) {
    bool cleared = runtime.with([&](RuntimeInternal& r) {
        if (!r.last_error || !r.last_error->starts_with(prefix)) return false;
        r.last_error.reset();
        return true;
    });
    if (cleared) emit_snapshot();
}

}  // namespace corvane::core

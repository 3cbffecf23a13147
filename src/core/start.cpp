// The core's start-up sequence, its answers to the Internet relay client,
// and the small questions of path and pause that every subsystem asks.

#include "core/app_core.hpp"

#include "base/text.hpp"
#include "permissions/permissions.hpp"

#include <cstdlib>

namespace corvane::core {

Status AppCore::start(asio::ip::tcp::acceptor listener) {
    auto self = shared_from_this();
    network::start(self, std::move(listener));
    relay_client->start(self);
    network::start_relay_heartbeat(self);
    TRY_STATUS(discovery::start(self));
    TRY_STATUS(permissions::start(self));
    emit_snapshot();
    return {};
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

bool AppCore::relay_allowed_for(network::ConnectPurpose purpose) const {
    switch (purpose) {
        case network::ConnectPurpose::Control: return relay_wanted();
        case network::ConnectPurpose::Realtime: return internet_policy().fallback;
        case network::ConnectPurpose::Video: return internet_policy().video;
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
    spawn([peer_id](AppCore& core) { return network::send_relay_heartbeat(peer_id, core.shared_from_this()); });
}

void AppCore::relay_presence_changed(const std::string& peer_id, bool online) {
    if (!online) realtime_links.drop_path(peer_id, ConnectionPath::Relay);
    else if (is_lan_fresh(peer_id)) heartbeat_wake.notify();
    emit_snapshot();
}

void AppCore::relay_incoming_pipe(relay::IncomingPipe incoming) {
    spawn_detached(executor, network::handle_relay_connection(shared_from_this(), std::move(incoming.peer),
                                                              std::move(incoming.pipe)));
}

void AppCore::relay_network_changed(const relay::NetworkChange& change) {
    lan_failures.with([](LanFailureTable& table) { table.clear(); });
    if (std::holds_alternative<relay::Resumed>(change)) {
        input::release_all_injected(*this);
        realtime_links.clear();
        mark_all_lan_stale();
    } else if (std::get<relay::InterfacesChanged>(change).lost_address) {
        for (const auto& id : realtime_links.ids()) realtime_links.drop_path(id, ConnectionPath::Lan);
        mark_all_lan_stale();
    }
    heartbeat_wake.notify();
}

// ---------------------------------------------------------------- paths and pauses

ConnectionPath AppCore::connection_path(std::string_view device_id) const {
    if (!is_group_member(device_id)) return ConnectionPath::Offline;
    if (is_lan_fresh(device_id)) return ConnectionPath::Lan;
    if (relay_client->is_peer_online(device_id)) return ConnectionPath::Relay;
    return ConnectionPath::Offline;
}

bool AppCore::is_sharing_paused(std::string_view device_id) const {
    if (!permissions::READY.load(std::memory_order_acquire)) return true;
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

void AppCore::clear_error_prefix(std::string_view prefix) {
    bool cleared = runtime.with([&](RuntimeInternal& r) {
        if (!r.last_error || !r.last_error->starts_with(prefix)) return false;
        r.last_error.reset();
        return true;
    });
    if (cleared) emit_snapshot();
}

}  // namespace corvane::core

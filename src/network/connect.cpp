// Opening channels to members by purpose, over the local network or through
// the relay, and the heartbeat towards members present on the relay.

#include "network/internal.hpp"

#include "base/log.hpp"
#include "core/app_core.hpp"
#include "protocol/handshake.hpp"
#include "protocol/messaging.hpp"
#include "protocol/pipe.hpp"


namespace corvane::network {

namespace detail {

namespace {

constexpr protocol::Timeout kRelayHeartbeatLimit = 8s;
constexpr auto kRelayHeartbeatTick = 2s;
constexpr auto kRelayHeartbeatLongest = 15s;

Error not_trusted() { return Error("target is not a trusted group member"); }

// Connects through the relay within `limit`.
Task<Result<protocol::SecureChannel>> relay_within(CorePtr core, std::string member_id, ConnectPurpose purpose,
                                                   std::string public_key, protocol::Timeout limit) {
    const Clock clock = core->clock;
    auto outcome =
        co_await within(clock, limit, connect_relay(std::move(core), std::move(member_id), purpose, std::move(public_key)));
    if (!outcome) co_return fail("the Internet relay did not connect in time");
    co_return std::move(*outcome);
}

// Whether the caller stopped waiting, which cuts an attempt short.
Task<bool> cancelled() {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// A channel to the member on the LAN within the purpose's limit: at the
// place it answered at, then, with what is left, at the place it told or was
// heard at, since a member that restarted listens on a new port while the
// old one refuses. The place that answers becomes the member's place.
Task<Result<protocol::SecureChannel>> connect_lan(const CorePtr& core, const std::string& id,
                                                  std::vector<PeerEndpoint> places, const PurposeLimits& limits) {
    const protocol::Timeout limit = limits.lan;
    const MonoTime deadline = core->clock.mono() + limit;
    Result<protocol::SecureChannel> channel = fail("target computer is offline");
    for (std::size_t i = 0; i < places.size(); ++i) {
        const protocol::Timeout left = deadline - core->clock.mono();
        if (i > 0 && (left <= protocol::Timeout::zero() || co_await cancelled())) break;
        const LanAddress place = places[i].main_place();
        channel = co_await protocol::initiate_with_timeout(std::move(places[i]), core->static_private_key(), left,
                                                           core->clock, limits.lan_waits);
        if (!channel) continue;
        if (i > 0) core->mark_lan_authenticated(id, place, std::nullopt);
        break;
    }
    co_return channel;
}

Task<Result<MemberChannel>> connect_on_strand(CorePtr core, std::string id, ConnectPurpose purpose) {
    if (!core->trusted_member(id)) co_return unexpected(not_trusted());
    const PurposeLimits limits = limits_of(purpose);
    const bool relay_allowed = core->relay_allowed_for(purpose);

    std::optional<Error> lan_error;
    const bool relay_first = relay_allowed && core->lan_failure_active(id) && core->relay().is_peer_online(id);
    if (!relay_first && core->connection_path(id) == core::ConnectionPath::Lan) {
        if (auto places = core->member_probe_targets(id); !places.empty()) {
            auto channel = co_await connect_lan(core, id, std::move(places), limits);
            if (channel) co_return MemberChannel{std::move(*channel), core::ConnectionPath::Lan};
            // A caller that stopped waiting cut the attempt short: no failure of the path.
            if (co_await cancelled()) co_return unexpected(std::move(channel).error());
            core->record_lan_failure(id);
            lan_error = std::move(channel).error();
        }
    }

    if (!relay_allowed) {
        if (lan_error) co_return unexpected(std::move(*lan_error));
        if (purpose == ConnectPurpose::Video && core->internet_policy().fallback)
            co_return fail("video over the Internet is turned off");
        co_return fail("target computer is offline");
    }
    auto member = core->trusted_member(id);
    if (!member) co_return unexpected(not_trusted());
    CO_TRY_ASSIGN(protocol::SecureChannel channel,
                  co_await relay_within(core, id, purpose, member->public_key, limits.relay));
    co_return MemberChannel{std::move(channel), core::ConnectionPath::Relay};
}

Task<Result<protocol::SecureChannel>> relay_on_strand(CorePtr core, std::string id, ConnectPurpose purpose,
                                                      std::string public_key) {
    if (!core->relay().is_peer_online(id))
        co_return fail("the computer is not reachable through the Internet relay");
    // Real-time streams go into the relay connection's urgent queue.
    const bool urgent = purpose == ConnectPurpose::Realtime;
    CO_TRY_ASSIGN(relay::RelayPipe pipe, co_await core->relay().open_pipe(id, urgent));
    auto channel = co_await protocol::initiate_relay(std::move(pipe), core->static_private_key(), std::move(public_key),
                                                   protocol::kHandshakeTimeout, core->clock);
    if (!channel)
        co_return unexpected(std::move(channel).error().context("peer-to-peer encryption over the relay failed"));
    co_return std::move(*channel);
}

Task<Result<protocol::Heartbeat>> relay_heartbeat_on_strand(CorePtr core, std::string id) {
    auto member = core->trusted_member(id);
    if (!member) co_return unexpected(not_trusted());
    CO_TRY_ASSIGN(protocol::SecureChannel channel,
                  co_await relay_within(core, id, ConnectPurpose::Control, member->public_key, kRelayHeartbeatLimit));
    const bool paused = core->sharing_paused();
    co_return co_await protocol::ping_channel(channel, core->input().display_topology(), paused, core->clock);
}

Task<void> relay_heartbeat_on_strand_applied(CorePtr core, std::string id) {
    if (!core->relay_allowed_for(ConnectPurpose::Control) || !core->relay().is_peer_online(id)) co_return;
    auto outcome = co_await within(core->clock, kRelayHeartbeatLimit, relay_heartbeat_on_strand(core, id));
    Result<protocol::Heartbeat> beat = fail("relay heartbeat timed out");
    if (outcome) beat = std::move(*outcome);
    if (!beat) {
        log::debug("relay heartbeat to {} failed: {:#}", id, beat.error());
        co_return;
    }
    core->apply_authenticated_heartbeat(id, beat->sharing_paused, std::move(beat->displays));
}

struct HeartbeatState {
    std::vector<DisplayInfo> displays;
    bool paused = false;
    friend bool operator==(const HeartbeatState&, const HeartbeatState&) = default;
};


}  // namespace

// Ticks on the core's clock, 2 s apart from its start, while the relay is
// connected; ticks missed while busy are skipped.
Task<void> relay_heartbeat_loop(std::weak_ptr<core::AppCore> weak) {
    std::optional<HeartbeatState> last;
    MonoTime last_batch{};
    Clock clock;
    if (auto core = weak.lock()) clock = core->clock;
    last_batch = clock.mono();
    MonoTime next_tick = last_batch;
    for (;;) {
        auto core = weak.lock();
        if (!core || core->is_quitting()) co_return;
        if (core->relay().status() != core::RelayConnectionStatus::Connected) {
            last.reset();
            // Nothing to send: no ticks until the relay connects. The copy
            // keeps the wake-up without keeping the core.
            Notify changed = core->relay().status_changes();
            do {
                core.reset();
                co_await changed.wait();
                core = weak.lock();
                if (!core || core->is_quitting()) co_return;
            } while (core->relay().status() != core::RelayConnectionStatus::Connected);
        }
        core.reset();
        while (next_tick <= clock.mono()) next_tick += kRelayHeartbeatTick;
        co_await wait_until(clock, next_tick);
        const MonoTime now = clock.mono();

        core = weak.lock();
        if (!core || core->is_quitting()) co_return;
        if (core->relay().status() != core::RelayConnectionStatus::Connected) continue;
        HeartbeatState current{core->input().display_topology(), core->sharing_paused()};
        if (last && *last == current && now - last_batch < kRelayHeartbeatLongest) continue;
        last = std::move(current);
        last_batch = now;
        for (auto& id : core->relay().online_peer_ids())
            spawn_on_strand(core->executor(), relay_heartbeat_on_strand_applied(core, id));
    }
}

PurposeLimits limits_of(ConnectPurpose purpose) {
    switch (purpose) {
        case ConnectPurpose::Realtime: return {750ms, 2s, protocol::Waits::Together};
        case ConnectPurpose::Control:
        case ConnectPurpose::Video: break;
    }
    return {4s, 8s};
}

Task<Result<MemberChannel>> connect_member_with_path(CorePtr core, std::string member_id, ConnectPurpose purpose) {
    auto ex = core->executor();
    co_return co_await on_strand(ex, connect_on_strand(std::move(core), std::move(member_id), purpose));
}

Task<Result<protocol::SecureChannel>> connect_member(CorePtr core, std::string member_id, ConnectPurpose purpose) {
    CO_TRY_ASSIGN(MemberChannel connected,
                  co_await connect_member_with_path(std::move(core), std::move(member_id), purpose));
    co_return std::move(connected.channel);
}

Task<Result<protocol::SecureChannel>> connect_relay(CorePtr core, std::string member_id, ConnectPurpose purpose,
                                                    std::string public_key) {
    auto ex = core->executor();
    co_return co_await on_strand(
        ex, relay_on_strand(std::move(core), std::move(member_id), purpose, std::move(public_key)));
}

Task<void> send_relay_heartbeat(CorePtr core, std::string member_id) {
    auto ex = core->executor();
    co_await on_strand(ex, relay_heartbeat_on_strand_applied(std::move(core), std::move(member_id)));
}

}  // namespace detail

PeerEndpoint lan_endpoint(const DeviceIdentity& identity, const IpAddress& address, std::uint16_t tcp_port,
                          std::uint16_t udp_port, MonoTime now) {
    PeerEndpoint endpoint;
    endpoint.identity = identity;
    endpoint.address = address;
    endpoint.tcp_port = tcp_port;
    endpoint.udp_port = udp_port;
    endpoint.last_seen = now;
    return endpoint;
}

}  // namespace corvane::network

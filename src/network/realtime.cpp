// Real-time links: one cached channel per member for input and cursor
// events, with path checks, one resend on a fresh channel, held-key
// bookkeeping and the background move back to the LAN.

#include "input/held.hpp"
#include "network/internal.hpp"
#include "network/realtime_link.hpp"

#include "base/log.hpp"
#include "core/app_core.hpp"
#include "protocol/handshake.hpp"
#include "protocol/messaging.hpp"

namespace corvane::network {

namespace detail {

namespace {

constexpr protocol::Timeout kLanSendLimit = 250ms;
constexpr protocol::Timeout kRelaySendLimit = 1s;
constexpr protocol::Timeout kUpgradeConnectLimit = 750ms;
constexpr auto kUpgradeHeldWait = 10s;
constexpr auto kUpgradeHeldPoll = 50ms;

protocol::Timeout send_limit(core::ConnectionPath path) {
    return path == core::ConnectionPath::Relay ? kRelaySendLimit : kLanSendLimit;
}

// Sends the encoded message within the path's limit; none when it ran out.
Task<std::optional<Status>> send_in_time(protocol::SecureChannel& channel, const Bytes& message,
                                         core::ConnectionPath path, const Clock& clock) {
    co_return co_await channel.send_blob_within(message, send_limit(path), clock);
}

// Whether a cached channel runs on TCP to the place's address and port.
bool runs_to(const CachedChannel& cached, const LanAddress& place) {
    return cached.remote == SocketAddress{place.address, place.tcp_port};
}

// Whether nothing pressed through the link is still down; under the link's lock.
bool holds_nothing(RealtimeLink& link) {
    std::lock_guard held(link.held_mutex);
    return link.held.empty();
}

// Closes the cached channel once the member has answered a Ping on it, or
// the path's send limit has passed. The answer shows that the member has read
// everything sent before it: an event sent on the next channel could arrive
// first otherwise, and the member's replay guard would then drop what the old
// channel still carried. The Ping has no displays or pause state, so it
// changes nothing on the member.
Task<void> leave(std::optional<CachedChannel>& cached, const core::AppCore& core, std::string_view id) {
    const Clock clock = core.clock;
    auto answer = co_await within(clock, send_limit(cached->path),
                                  protocol::ping_channel(cached->channel, {}, std::nullopt, clock));
    if (!answer) log::debug("closing the real-time stream to {} unanswered: no answer in time", id);
    else if (!*answer) log::debug("closing the real-time stream to {} unanswered: {:#}", id, answer->error());
    cached.reset();
}

// Where the member is on the LAN now, as the peer table has it.
std::optional<LanAddress> place_of(const core::AppCore& core, std::string_view id) {
    return core.peers.with_read([&](const core::PeerTable& table) -> std::optional<LanAddress> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second.main_place();
    });
}

Task<void> upgrade_to_lan(CorePtr core, std::string id, std::shared_ptr<RealtimeLink> link) {
    struct Done {
        RealtimeLink& link;
        ~Done() { link.upgrading.store(false, std::memory_order_release); }
    } done{*link};

    auto endpoint = core->member_lan_endpoint(id);
    if (!endpoint) co_return;
    auto fresh = co_await protocol::initiate_with_timeout(*endpoint, core->static_private_key(), kUpgradeConnectLimit,
                                                          core->clock);
    if (!fresh) {
        log::debug("real-time LAN upgrade to {} failed: {:#}", id, fresh.error());
        core->record_lan_failure(id);
        co_return;
    }
    const auto deadline = core->clock.mono() + kUpgradeHeldWait;
    for (;;) {
        {
            auto guard = co_await link->channel_lock.lock();
            // Another send reconnected to the same place meanwhile.
            if (link->cached && runs_to(*link->cached, endpoint->main_place())) co_return;
            if (holds_nothing(*link)) {
                if (link->cached) co_await leave(link->cached, *core, id);
                log::debug("real-time stream to {} moved back to the LAN", id);
                link->cached.emplace(std::move(*fresh), core::ConnectionPath::Lan);
                co_return;
            }
        }
        if (core->clock.mono() >= deadline || !core->is_lan_fresh(id)) co_return;
        co_await wait_for(core->clock, kUpgradeHeldPoll);
    }
}

Task<Status> send_realtime_on_strand(CorePtr core, RealtimeLinks& links, std::string id,
                                     protocol::DatagramEvent event) {
    const auto* input_event = std::get_if<protocol::InputEvent>(&event);
    const bool carries_input = input_event != nullptr;
    const auto change = carries_input ? input::held_input_of(input_event->value) : std::nullopt;
    // Refused while paused: a Button or Key press, or any other input kind;
    // key and button releases and cursor events are never refused.
    if (carries_input && (!change || change->second)) {
        if (core->sharing_paused()) co_return fail("input sharing is paused on this computer");
        if (core->is_sharing_paused(id)) co_return fail("target computer paused input sharing");
    }
    auto link = links.link(id);

    auto guard = co_await link->channel_lock.lock();
    // Numbered under the link's lock, so that events to one member leave in
    // the order of their numbers and the receiver's replay guard keeps them.
    const std::uint64_t sequence = core->next_sequence.fetch_add(1, std::memory_order_relaxed);
    CO_TRY_ASSIGN(const Bytes message, protocol::encode_wire(protocol::WireMessage(
                                           protocol::Realtime{{core->session_id, sequence, std::move(event)}})));

    // A channel the member has closed would take this event and lose it.
    if (link->cached && link->cached->channel.transport().peer_closed()) {
        log::debug("the member closed the real-time stream to {}", id);
        link->cached.reset();
    }
    if (link->cached && !cached_path_usable(*core, id, link->cached->path)) {
        log::debug("dropping the real-time stream to {} after a path change", id);
        link->cached.reset();
    }
    // Read once: where the member is on the LAN now.
    const auto place = place_of(*core, id);
    auto current = [&](const CachedChannel& cached) { return place && runs_to(cached, *place); };
    if (link->cached && link->cached->path == core::ConnectionPath::Lan && !current(*link->cached) &&
        holds_nothing(*link)) {
        log::debug("dropping the real-time stream to {} after an address change", id);
        co_await leave(link->cached, *core, id);
    }
    // A key or button press is held from before it is sent.
    if (change && change->second) {
        std::lock_guard held(link->held_mutex);
        input::note_held(link->held, change->first, true);
    }

    Status result;
    bool sent = false;
    if (link->cached) {
        auto outcome = co_await send_in_time(link->cached->channel, message, link->cached->path, core->clock);
        sent = outcome && *outcome;
        if (!sent) {
            link->cached.reset();
            log::debug("reconnecting the real-time stream to {}", id);
        }
    }
    if (!sent) {
        auto connected = co_await connect_member_with_path(core, id, ConnectPurpose::Realtime);
        if (!connected) {
            result = unexpected(std::move(connected).error());
        } else {
            auto outcome = co_await send_in_time(connected->channel, message, connected->path, core->clock);
            if (!outcome) result = fail("real-time send timed out");
            else if (!*outcome) result = std::move(*outcome);
            else link->cached.emplace(std::move(connected->channel), connected->path);
        }
    }

    {
        std::lock_guard held(link->held_mutex);
        if (!result) link->held.clear();
        else if (change && !change->second) input::note_held(link->held, change->first, false);
    }
    const bool upgrade = link->cached && (link->cached->path == core::ConnectionPath::Relay || !current(*link->cached));
    guard.release();
    if (upgrade) start_lan_upgrade(core, id, link);
    if (result && carries_input) core->input_events_sent.fetch_add(1, std::memory_order_relaxed);
    co_return result;
}

}  // namespace

bool cached_path_usable(const core::AppCore& core, std::string_view member_id, core::ConnectionPath path) {
    switch (path) {
        case core::ConnectionPath::Lan:
            if (!core.is_lan_fresh(member_id)) return false;
            if (!core.lan_failure_active(member_id)) return true;
            if (!core.internet_policy().fallback) return true;
            return !core.relay().is_peer_online(member_id);
        case core::ConnectionPath::Relay:
            return core.relay().is_peer_online(member_id) && core.internet_policy().fallback;
        case core::ConnectionPath::DirectInternet:
        case core::ConnectionPath::Offline: break;
    }
    return false;
}

void start_lan_upgrade(const CorePtr& core, const std::string& member_id, const std::shared_ptr<RealtimeLink>& link) {
    if (!core->is_lan_fresh(member_id) || core->lan_failure_active(member_id)) return;
    if (link->upgrading.exchange(true, std::memory_order_acq_rel)) return;
    spawn_on_strand(core->executor(), upgrade_to_lan(core, member_id, link));
}

Task<Status> send_realtime(CorePtr core, RealtimeLinks& links, std::string member_id, protocol::DatagramEvent event) {
    auto ex = core->executor();
    co_return co_await on_strand(ex,
                                 send_realtime_on_strand(std::move(core), links, std::move(member_id), std::move(event)));
}

}  // namespace detail

CachedChannel::CachedChannel(protocol::SecureChannel c, core::ConnectionPath p) : channel(std::move(c)), path(p) {
    if (auto* socket = channel.transport().tcp()) {
        boost::system::error_code ec;
        auto endpoint = socket->remote_endpoint(ec);
        if (!ec) remote = detail::socket_address_of(endpoint);
    }
}

// ---------------------------------------------------------------- the links

std::shared_ptr<RealtimeLink> RealtimeLinks::link(const std::string& member_id) {
    std::lock_guard lock(mutex_);
    auto& link = links_[member_id];
    if (!link) link = std::make_shared<RealtimeLink>();
    return link;
}

std::shared_ptr<RealtimeLink> RealtimeLinks::find(std::string_view member_id) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(member_id);
    return it == links_.end() ? nullptr : it->second;
}

void RealtimeLinks::remove(std::string_view member_id) {
    std::lock_guard lock(mutex_);
    if (auto it = links_.find(member_id); it != links_.end()) links_.erase(it);
}

void RealtimeLinks::clear() {
    std::lock_guard lock(mutex_);
    links_.clear();
}

std::vector<std::string> RealtimeLinks::ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(links_.size());
    for (const auto& [id, link] : links_) out.push_back(id);
    return out;
}

void RealtimeLinks::drop_path(std::string_view member_id, core::ConnectionPath path) {
    auto link = find(member_id);
    if (!link || !link->channel_lock.try_lock()) return;
    AsyncMutex::Guard guard(&link->channel_lock);
    if (link->cached && link->cached->path == path) link->cached.reset();
}

}  // namespace corvane::network

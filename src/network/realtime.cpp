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

protocol::Timeout send_limit(core::ConnectionPath path) {
    return path == core::ConnectionPath::Relay ? kRelaySendLimit : kLanSendLimit;
}

namespace {

constexpr protocol::Timeout kUpgradeConnectLimit = 750ms;
constexpr auto kUpgradeHeldWait = 10s;
constexpr auto kUpgradeHeldPoll = 50ms;

// Sends the encoded message within the path's limit; none when it ran out.
Task<std::optional<Status>> send_in_time(protocol::SecureChannel& channel, const Bytes& message,
                                         core::ConnectionPath path, const Clock& clock) {
    co_return co_await channel.send_blob_within(message, send_limit(path), clock);
}

// Whether a cached channel runs on TCP to the place's address and port.
bool runs_to(const CachedChannel& cached, const LanAddress& place) {
    return cached.remote == SocketAddress{place.address, place.tcp_port};
}

// Whether a move to the member's LAN endpoint may start: it is fresh there
// and not backed off.
bool may_move(const core::AppCore& core, std::string_view id) {
    return core.is_lan_fresh(id) && !core.lan_failure_active(id);
}

// Whether nothing pressed through the link is still down; under the link's lock.
bool holds_nothing(RealtimeLink& link) {
    std::lock_guard held(link.held_mutex);
    return link.held.empty();
}

// The member's answer to Ping `n` on `cached` within the path's send
// limit from now.
Task<bool> answered(std::shared_ptr<CachedChannel> cached, std::uint64_t n, const CorePtr& core, std::string_view id) {
    const AnswerDeadline until{core->clock.mono() + send_limit(cached->path), std::nullopt};
    auto answer = co_await await_answer(std::move(cached), n, until, core, std::string(id));
    co_return answer == Answer::Answered;
}

// Closes the cached channel once the member has answered a Ping on it, or
// the path's send limit has passed. The answer shows that the member has read
// everything sent before it: an event sent on the next channel could arrive
// first otherwise, and the member's replay guard would then drop what the old
// channel still carried.
Task<void> leave(std::shared_ptr<CachedChannel>& cached, const CorePtr& core, std::string_view id) {
    auto n = co_await send_ping(*cached, core->clock);
    if (!n || !co_await answered(cached, *n, core, id))
        log::debug("closing the real-time stream to {} unanswered", id);
    cached.reset();
}

// Forgets the cached channel after it failed to take a message.
void drop_after_failed_send(RealtimeLink& link, std::string_view id) {
    link.cached.reset();
    log::debug("reconnecting the real-time stream to {}", id);
}

// Where the member is on the LAN now, as the peer table has it.
std::optional<LanAddress> place_of(const core::AppCore& core, std::string_view id) {
    return core.peers.with_read([&](const core::PeerTable& table) -> std::optional<LanAddress> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second.main_place();
    });
}

// What a move keeps for the new channel at most; past that it gives up, and
// a later event starts another.
constexpr std::size_t kMoveKeepLimit = 4096;

// A message a send put on the cached channel while a move runs, under the
// link's lock.
void keep_for_move(RealtimeLink& link, const Bytes& message, const EventKind& kind) {
    if (!link.moving) return;
    if (link.moving->kept.size() >= kMoveKeepLimit) link.moving.reset();
    else link.moving->kept.push_back({message, kind});
}

// What the new channel sends again of what the move kept: all but the first
// `read`, which the member has read already. When the member did not answer
// on the old channel, it releases what that channel held pressed as the
// move began once the first input event comes on the new one, as it does
// for an older channel; a release of one of those that follows would come
// twice, and is left out (the event itself may release it).
std::vector<Bytes> to_send_again(LinkMove move, std::size_t read, bool answered) {
    auto& kept = move.kept;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(std::min(read, kept.size())));
    std::vector<HeldInput> released = answered ? std::vector<HeldInput>{} : std::move(move.held_before);
    bool before_input = true;
    std::vector<Bytes> out;
    for (auto& k : kept) {
        bool twice = false;
        if (const auto& change = k.kind.change) {
            auto it = std::find(released.begin(), released.end(), change->first);
            if (it != released.end()) {
                twice = !before_input && !change->second;
                released.erase(it);
            }
        }
        before_input = before_input && !k.kind.carries_input;
        if (!twice) out.push_back(std::move(k.message));
    }
    return out;
}

// The new channel in the old one's place, the link's lock held: first what
// the sends put on the old channel since the move began (to_send_again). The
// member's replay guard drops the copies of what the old channel still
// brings.
Task<void> take_channel(RealtimeLink& link, std::shared_ptr<CachedChannel> fresh, std::string_view id,
                        const Clock& clock, std::size_t read = 0, bool answered = false) {
    log::debug("real-time stream to {} moved back to the LAN", id);
    link.cached = std::move(fresh);
    const auto again = link.moving ? to_send_again(std::exchange(*link.moving, {}), read, answered) : std::vector<Bytes>{};
    for (const auto& message : again) {
        auto outcome = co_await send_in_time(link.cached->channel, message, link.cached->path, clock);
        if (!outcome || !*outcome) {
            drop_after_failed_send(link, id);
            co_return;
        }
    }
}

// A channel to the member's LAN endpoint on which the member has heard from
// this computer: until the member has, it holds the channel as a stranger's
// (a recorded first handshake message proves nothing), and a fresh channel
// may wait a while before it carries an event. The Ping has no displays or
// pause state, so it changes nothing on the member.
Task<Result<protocol::SecureChannel>> connect_proven(const core::AppCore& core, const PeerEndpoint& endpoint) {
    CO_TRY_ASSIGN(protocol::SecureChannel channel,
                  co_await protocol::initiate_with_timeout(endpoint, core.static_private_key(), kUpgradeConnectLimit,
                                                           core.clock, protocol::Waits::Together));
    auto answer = co_await within(core.clock, kUpgradeConnectLimit,
                                  protocol::ping_channel(channel, {}, std::nullopt, core.clock));
    if (!answer) co_return fail("no answer to the first ping in time");
    CO_TRY_STATUS(*answer);
    co_return std::move(channel);
}

// Moves the link to a fresh channel to the member's LAN endpoint. Events go
// on on the old channel meanwhile, and nothing waits for the move: once
// nothing pressed through the old channel is held, the member is asked on
// it whether it has read everything, and the new channel takes over when it
// answers (or its limit passes).
Task<void> move_link(const CorePtr& core, const std::string& id, RealtimeLink& link) {
    auto endpoint = core->member_lan_endpoint(id);
    if (!endpoint) co_return;
    auto connected = co_await connect_proven(*core, *endpoint);
    if (!connected) {
        log::debug("real-time LAN upgrade to {} failed: {:#}", id, connected.error());
        core->record_lan_failure(id);
        co_return;
    }
    auto fresh = std::make_shared<CachedChannel>(std::move(*connected), core::ConnectionPath::Lan, core->clock.mono());
    const auto place = endpoint->main_place();
    const auto deadline = core->clock.mono() + kUpgradeHeldWait;
    for (;;) {
        std::shared_ptr<CachedChannel> old;
        std::size_t before_ping = 0;
        std::uint64_t ping = 0;
        {
            auto guard = co_await link.channel_lock.lock();
            // Another send reconnected to the same place meanwhile.
            if (link.cached && runs_to(*link.cached, place)) co_return;
            if (holds_nothing(link)) {
                std::optional<std::uint64_t> asked;
                if (link.cached) asked = co_await send_ping(*link.cached, core->clock);
                // No old channel, or one that no longer takes anything: the new one takes over at once.
                if (!asked) {
                    co_await take_channel(link, std::move(fresh), id, core->clock);
                    co_return;
                }
                old = link.cached;
                ping = *asked;
                before_ping = link.moving ? link.moving->kept.size() : 0;
            }
        }
        if (old) {
            const bool answer = co_await answered(old, ping, core, id);
            auto guard = co_await link.channel_lock.lock();
            // A send replaced or dropped the old channel, kept too much, or the
            // member moved again meanwhile.
            const auto now_at = place_of(*core, id);
            if (link.cached != old || !link.moving || !now_at || !runs_to(*fresh, *now_at)) co_return;
            // An old channel that did not answer in time is given up even
            // with something pressed through it: kept on it, the press and
            // what follows would be lost. The new channel carries again all
            // that went out since the move began, the press included.
            if (holds_nothing(link) || !answer) {
                if (!answer) log::debug("closing the real-time stream to {} unanswered", id);
                co_await take_channel(link, std::move(fresh), id, core->clock, answer ? before_ping : 0, answer);
                co_return;
            }
            // Something was pressed meanwhile: asked again once it is released.
        }
        if (core->clock.mono() >= deadline || !core->is_lan_fresh(id)) co_return;
        co_await wait_for(core->clock, kUpgradeHeldPoll);
    }
}

Task<void> upgrade_to_lan(CorePtr core, std::string id, std::shared_ptr<RealtimeLink> link) {
    struct Done {
        RealtimeLink& link;
        ~Done() { link.upgrading.store(false, std::memory_order_release); }
    } done{*link};
    co_await move_link(core, id, *link);
    auto guard = co_await link->channel_lock.lock();
    link->moving.reset();
}

EventKind kind_of(const protocol::DatagramEvent& event) {
    const auto* input_event = std::get_if<protocol::InputEvent>(&event);
    if (!input_event) return {};
    return {.carries_input = true, .change = input::held_input_of(input_event->value)};
}

// Refused while paused: a Button or Key press, or any other input kind;
// key and button releases and cursor events are never refused.
std::optional<Status> refusal(const core::AppCore& core, std::string_view id, const EventKind& kind) {
    if (!kind.carries_input || (kind.change && !kind.change->second)) return std::nullopt;
    if (core.sharing_paused()) return fail("input sharing is paused on this computer");
    if (core.is_sharing_paused(id)) return fail("target computer paused input sharing");
    return std::nullopt;
}

// The event as a numbered message. Numbered under the link's lock, so that
// events to one member leave in the order of their numbers and the
// receiver's replay guard keeps them.
Result<Bytes> numbered(core::AppCore& core, protocol::DatagramEvent event) {
    const std::uint64_t sequence = core.next_sequence.fetch_add(1, std::memory_order_relaxed);
    return protocol::encode_wire(protocol::WireMessage(protocol::Realtime{{core.session_id, sequence, std::move(event)}}));
}

// A key or button press is held from before it is sent.
void note_press(RealtimeLink& link, const EventKind& kind) {
    if (!kind.change || !kind.change->second) return;
    std::lock_guard held(link.held_mutex);
    input::note_held(link.held, kind.change->first, true);
}

// What a send's outcome does to the held input and the count of events sent.
void settle(core::AppCore& core, RealtimeLink& link, const EventKind& kind, const Status& result) {
    {
        std::lock_guard held(link.held_mutex);
        if (!result) link.held.clear();
        else if (kind.change && !kind.change->second) input::note_held(link.held, kind.change->first, false);
    }
    if (result && kind.carries_input) core.input_events_sent.fetch_add(1, std::memory_order_relaxed);
}

// Whether this computer keeps a real-time link alive: input is on a member
// or has just left one. On the strand.
bool keeps_alive(const RealtimeLinks& links, MonoTime now) {
    for (const auto& id : links.ids())
        if (auto link = links.find(id); link && link->kept_alive(now)) return true;
    return false;
}

// The end of a send under the link's lock: when the cached channel did not
// take the message, a fresh channel on the member's current path does.
Task<Status> finish_send(CorePtr core, const RealtimeLinks& links, std::string id, std::shared_ptr<RealtimeLink> link,
                         AsyncMutex::Guard guard, Bytes message, EventKind kind, std::optional<LanAddress> place,
                         bool sent) {
    Status result;
    if (!sent) {
        auto connected = co_await connect_member_with_path(core, id, ConnectPurpose::Realtime);
        if (!connected) {
            result = unexpected(std::move(connected).error());
        } else {
            auto outcome = co_await send_in_time(connected->channel, message, connected->path, core->clock);
            if (!outcome) result = fail("real-time send timed out");
            else if (!*outcome) result = std::move(*outcome);
            else {
                link->cached =
                    std::make_shared<CachedChannel>(std::move(connected->channel), connected->path, core->clock.mono());
                // The member lets a silent controller's presses go only on a
                // channel that has had a Ping: asked at once, or a freeze
                // before the keep-alive's next ask leaves them held.
                if (keeps_alive(links, core->clock.mono()) && !co_await send_ping(*link->cached, core->clock))
                    drop_after_failed_send(*link, id);
            }
            // The connection may have found the member at another place.
            place = place_of(*core, id);
        }
    }
    settle(*core, *link, kind, result);
    const bool upgrade = link->cached && (link->cached->path == core::ConnectionPath::Relay ||
                                          !(place && runs_to(*link->cached, *place)));
    if (upgrade) start_lan_upgrade(core, id, link, message, kind);
    guard.release();
    co_return result;
}

// The rest of a frame that send_realtime_now began.
Task<Status> send_rest(CorePtr core, const RealtimeLinks& links, std::string id, std::shared_ptr<RealtimeLink> link,
                       AsyncMutex::Guard guard, Bytes message, EventKind kind, std::optional<LanAddress> place,
                       Bytes rest) {
    auto outcome = co_await link->cached->channel.send_rest_within(std::move(rest), kLanSendLimit, core->clock);
    const bool sent = outcome && *outcome;
    if (!sent) drop_after_failed_send(*link, id);
    co_return co_await finish_send(std::move(core), links, std::move(id), std::move(link), std::move(guard),
                                   std::move(message), kind, std::move(place), sent);
}

Task<Status> send_realtime_on_strand(CorePtr core, RealtimeLinks& links, std::string id,
                                     protocol::DatagramEvent event) {
    const EventKind kind = kind_of(event);
    if (auto refused = refusal(*core, id, kind)) co_return std::move(*refused);
    auto link = links.link(id);

    auto guard = co_await link->channel_lock.lock();
    CO_TRY_ASSIGN(Bytes message, numbered(*core, std::move(event)));

    // A channel the member has closed would take this event and lose it.
    if (link->cached && link->cached->channel.transport().peer_closed()) {
        log::debug("the member closed the real-time stream to {}", id);
        link->cached.reset();
    }
    if (link->cached && !cached_path_usable(*core, id, link->cached->path)) {
        log::debug("dropping the real-time stream to {} after a path change", id);
        link->cached.reset();
    }
    // Read once: where the member is on the LAN now. After an address change
    // the old channel carries on while a move to the new address runs; only
    // when no move may run is it left at once.
    const auto place = place_of(*core, id);
    if (link->cached && link->cached->path == core::ConnectionPath::Lan &&
        !(place && runs_to(*link->cached, *place)) && holds_nothing(*link) && !may_move(*core, id)) {
        log::debug("dropping the real-time stream to {} after an address change", id);
        co_await leave(link->cached, core, id);
    }
    note_press(*link, kind);

    bool sent = false;
    if (link->cached) {
        auto outcome = co_await send_in_time(link->cached->channel, message, link->cached->path, core->clock);
        sent = outcome && *outcome;
        if (sent) keep_for_move(*link, message, kind);
        else drop_after_failed_send(*link, id);
    }
    co_return co_await finish_send(std::move(core), links, std::move(id), std::move(link), std::move(guard),
                                   std::move(message), kind, place, sent);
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

void start_lan_upgrade(const CorePtr& core, const std::string& member_id, const std::shared_ptr<RealtimeLink>& link,
                       const Bytes& sent, const EventKind& kind) {
    if (!may_move(*core, member_id)) return;
    if (link->upgrading.exchange(true, std::memory_order_acq_rel)) return;
    LinkMove move;
    {
        std::lock_guard held(link->held_mutex);
        move.held_before = link->held;
    }
    // As it was before `sent`.
    if (kind.change) input::note_held(move.held_before, kind.change->first, !kind.change->second);
    move.kept.push_back({sent, kind});
    link->moving = std::move(move);
    spawn_on_strand(core->executor(), upgrade_to_lan(core, member_id, link));
}

Task<Status> send_realtime(CorePtr core, RealtimeLinks& links, std::string member_id, protocol::DatagramEvent event) {
    auto ex = core->executor();
    auto now = send_realtime_now(core, links, member_id, event);
    if (auto* done = std::get_if<Status>(&now)) co_return std::move(*done);
    if (auto* rest = std::get_if<Task<Status>>(&now)) co_return co_await on_strand(ex, std::move(*rest));
    co_return co_await on_strand(ex,
                                 send_realtime_on_strand(std::move(core), links, std::move(member_id), std::move(event)));
}

// Only what needs no wait goes here: a link that nothing else holds, its
// cached channel on the LAN, usable and still where the member is (or moving
// to where it is now), and a stream with room. Anything else is left,
// unchanged, to send_realtime.
RealtimeNow send_realtime_now(CorePtr core, RealtimeLinks& links, std::string_view member_id,
                              const protocol::DatagramEvent& event) {
    const EventKind kind = kind_of(event);
    if (auto refused = refusal(*core, member_id, kind)) return std::move(*refused);
    auto link = links.find(member_id);
    if (!link || !link->channel_lock.try_lock()) return {};
    AsyncMutex::Guard guard(&link->channel_lock);
    auto& cached = link->cached;
    if (!cached || cached->path != core::ConnectionPath::Lan || !cached->channel.transport().takes_frame_now() ||
        !cached_path_usable(*core, member_id, cached->path))
        return {};
    // While a move to the member's new address runs, the old channel carries on.
    const auto place = place_of(*core, member_id);
    if (!(place && runs_to(*cached, *place)) && !link->moving) return {};

    auto message = numbered(*core, event);
    if (!message) return Status(unexpected(std::move(message).error()));
    note_press(*link, kind);
    auto rest = cached->channel.send_blob_now(*message);
    if (!rest) {
        // The reconnect path sends it on a fresh channel.
        drop_after_failed_send(*link, member_id);
        return {};
    }
    keep_for_move(*link, *message, kind);
    if (!rest->empty())
        return send_rest(std::move(core), links, std::string(member_id), link, std::move(guard), std::move(*message),
                         kind, place, std::move(*rest));
    settle(*core, *link, kind, Status{});
    return Status{};
}

}  // namespace detail

CachedChannel::CachedChannel(protocol::SecureChannel c, core::ConnectionPath p, MonoTime made)
    : channel(std::move(c)), path(p), last_answer(made) {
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

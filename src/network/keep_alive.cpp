// Whether the two ends of a real-time link still hear each other, when
// neither has anything to send: the controlling computer asks the member
// with a Ping on the cached channel, which every build answers with a Pong,
// and the member lets go of what a controller holds once that controller,
// which has shown that it keeps the link alive, has gone silent.

#include "network/internal.hpp"
#include "network/realtime_link.hpp"

#include "base/log.hpp"
#include "core/app_core.hpp"
#include "protocol/handshake.hpp"
#include "protocol/messaging.hpp"

#include <algorithm>
#include <utility>

namespace corvane::network {

namespace detail {

namespace {

// A deadline passed by more than this before it was looked at: this
// computer was not running, and the silence was its own.
constexpr auto kOverslept = 200ms;

MonoTime heard_at(const ControllerWatch& watch) {
    return MonoTime(MonoTime::duration(watch.last_heard.load(std::memory_order_acquire)));
}

void set_heard(ControllerWatch& watch, MonoTime at) {
    watch.last_heard.store(at.time_since_epoch().count(), std::memory_order_release);
}

// Whether injection holds something here for the sender through this channel.
bool holds_for(core::AppCore& core, std::string_view sender, std::string_view connection_id) {
    return core.receiving.held_input.with([&](const HeldInputTable& table) {
        auto it = table.find(sender);
        return it != table.end() && it->second.connection_id == connection_id && !it->second.held.empty();
    });
}

// Until what the sender holds through the channel is let go of, or the
// channel ends: once nothing came from the sender for kControllerSilence,
// injection lets go of it all, as at the channel's end.
Task<void> watch_while_held(const std::weak_ptr<core::AppCore>& weak, const std::shared_ptr<ControllerWatch>& watch,
                            const std::string& sender, const std::string& connection_id, const Clock& clock) {
    for (;;) {
        const MonoTime due = heard_at(*watch) + kControllerSilence;
        co_await wait_until(clock, due);
        auto core = weak.lock();
        if (!core || watch->ended.load(std::memory_order_acquire)) break;
        const MonoTime now = clock.mono();
        if (now < heard_at(*watch) + kControllerSilence) continue;
        if (!holds_for(*core, sender, connection_id)) break;
        if (now - due > kOverslept) {
            set_heard(*watch, now);
            continue;
        }
        log::info("released what {} held here: it has been silent for {} ms", sender,
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - heard_at(*watch)).count());
        core->release_injected_for_connection(sender, connection_id);
        break;
    }
}

// A press injected after the watcher's last look saw `watching` still set and
// started no watcher: once it is cleared, what is held is looked at again, and
// watched on unless another watcher took over.
Task<void> watch_controller(std::weak_ptr<core::AppCore> weak, std::shared_ptr<ControllerWatch> watch,
                            std::string sender, std::string connection_id, Clock clock) {
    for (;;) {
        co_await watch_while_held(weak, watch, sender, connection_id, clock);
        if (auto hook = std::exchange(watch->before_unwatching, nullptr)) hook();
        watch->watching.store(false, std::memory_order_release);
        auto core = weak.lock();
        if (!core || watch->ended.load(std::memory_order_acquire) || !holds_for(*core, sender, connection_id))
            co_return;
        if (watch->watching.exchange(true, std::memory_order_acq_rel)) co_return;
    }
}

}  // namespace

Task<std::optional<std::uint64_t>> send_ping(CachedChannel& cached, const Clock& clock) {
    auto message = protocol::encode_wire(protocol::WireMessage(protocol::make_ping(clock, {}, std::nullopt)));
    if (!message) co_return std::nullopt;
    auto sent = co_await cached.channel.send_blob_within(*message, send_limit(cached.path), clock);
    if (!sent || !*sent) co_return std::nullopt;
    co_return ++cached.pings_sent;
}

Task<Answer> await_answer(std::shared_ptr<CachedChannel> cached, std::uint64_t n, AnswerDeadline until,
                          CorePtr core, std::string member_id) {
    auto reading = co_await cached->reading.lock();
    const Clock clock = core->clock;
    while (cached->pongs_read < n) {
        const MonoTime deadline =
            until.after_answer ? std::max(until.at_least, cached->last_answer + *until.after_answer) : until.at_least;
        auto next = co_await within(clock, deadline - clock.mono(), cached->channel.receive_wire());
        if (!next) co_return clock.mono() - deadline > kOverslept ? Answer::Overslept : Answer::Late;
        if (!*next || !**next) co_return Answer::Closed;
        auto* pong = std::get_if<protocol::Pong>(&***next);
        if (!pong) continue;
        ++cached->pongs_read;
        cached->last_answer = clock.mono();
        core->apply_authenticated_heartbeat(member_id, pong->sharing_paused, std::move(pong->displays));
    }
    co_return Answer::Answered;
}

namespace {

// The most a LAN connect of the keep-alive's own may take.
constexpr protocol::Timeout kLanAskLimit = 750ms;

// Whether the member answered on a channel of the link other than `asked`
// after `since` (one the move or a send made, or the keep-alive's own); the
// link's lock held.
bool heard_since(const RealtimeLink& link, const std::shared_ptr<CachedChannel>& asked, MonoTime since) {
    return link.heard > since || (link.cached && link.cached != asked && link.cached->last_answer > since);
}

Status no_answer(const Clock& clock, MonoTime silent_since) {
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - silent_since);
    return failf("no answer for {} ms", silent.count());
}

// A channel to the member made by `deadline`, without the link's lock: on
// the LAN first when the member is fresh there, even while a failed attempt
// holds other LAN connects back (the channel made clears that, so the
// real-time stream may move there too); else, or then, on its path.
Task<Result<MemberChannel>> connect_anew(const CorePtr& core, const std::string& id, MonoTime deadline) {
    const Clock clock = core->clock;
    Result<MemberChannel> made = fail("target computer is offline");
    if (auto endpoint = core->member_lan_endpoint(id); endpoint && core->is_lan_fresh(id)) {
        const LanAddress place = endpoint->main_place();
        const protocol::Timeout limit = std::min<protocol::Timeout>(kLanAskLimit, deadline - clock.mono());
        auto channel = co_await protocol::initiate_with_timeout(std::move(*endpoint), core->static_private_key(), limit,
                                                               clock);
        if (!channel) made = unexpected(std::move(channel).error());
        else {
            core->mark_lan_authenticated(id, place, std::nullopt);
            co_return MemberChannel{std::move(*channel), core::ConnectionPath::Lan};
        }
    }
    if (clock.mono() >= deadline) co_return made;
    auto outcome =
        co_await within(clock, deadline - clock.mono(), connect_member_with_path(core, id, ConnectPurpose::Realtime));
    if (!outcome) co_return made;
    co_return std::move(*outcome);
}

// The member asked on a channel of the keep-alive's own: the channel once it
// has answered, by `deadline` or within the silence after the channel was
// made (a handshake is an answer too).
Task<Result<std::shared_ptr<CachedChannel>>> ask_on_new_channel(CorePtr core, std::string id, MonoTime deadline,
                                                                MonoTime silent_since) {
    CO_TRY_ASSIGN(MemberChannel made, co_await connect_anew(core, id, deadline));
    auto fresh = std::make_shared<CachedChannel>(std::move(made.channel), made.path, core->clock.mono());
    auto n = co_await send_ping(*fresh, core->clock);
    if (!n) co_return fail("the real-time link took no keep-alive");
    if (co_await await_answer(fresh, *n, {deadline, kMemberSilence}, core, id) != Answer::Answered)
        co_return unexpected(no_answer(core->clock, std::max(silent_since, fresh->last_answer)).error());
    co_return fresh;
}

// After the member answered on a new channel: the link's channel when it
// has none; else the link's channel (the old one, or one a send made
// meanwhile) is asked once more and waited for, so that the member watches
// what it presses and no answer of it is read late. One that answers is
// kept, or what it carries could be overtaken; one that does not is dead and
// gives way to the new one.
Task<void> settle_channels(const CorePtr& core, RealtimeLink& link, std::string_view id,
                           std::shared_ptr<CachedChannel> fresh) {
    std::shared_ptr<CachedChannel> asked;
    std::uint64_t n = 0;
    {
        auto guard = co_await link.channel_lock.lock();
        if (!link.cached) {
            link.cached = std::move(fresh);
            co_return;
        }
        asked = link.cached;
        n = (co_await send_ping(*asked, core->clock)).value_or(0);
    }
    const AnswerDeadline until{core->clock.mono() + kAnswerWait, std::nullopt};
    const bool answered = n > 0 && co_await await_answer(asked, n, until, core, std::string(id)) == Answer::Answered;
    auto guard = co_await link.channel_lock.lock();
    if (answered || link.cached != asked || link.moving) {
        if (!answered) asked->channel.transport().close();
        fresh->channel.transport().close();
        co_return;
    }
    log::debug("the real-time stream to {} is made again: the old one no longer answered", id);
    asked->channel.transport().close();
    link.cached = std::move(fresh);
    std::lock_guard held(link.held_mutex);
    link.held.clear();
}

// Waits for the member's answer to Ping `n` on the link's channel.
Task<Status> await_on_cached(CorePtr core, std::shared_ptr<RealtimeLink> link, std::string id,
                             std::shared_ptr<CachedChannel> cached, std::uint64_t n, MonoTime deadline,
                             MonoTime asked_at, MonoTime silent_since) {
    const Answer answer = co_await await_answer(cached, n, {deadline, kMemberSilence}, core, id);
    if (answer == Answer::Answered) co_return Status{};
    // The channel cannot be read any more: it goes, and the member sees it
    // close once it hears from this computer again.
    bool elsewhere = false;
    {
        auto guard = co_await link->channel_lock.lock();
        if (link->cached == cached) link->cached.reset();
        cached->channel.transport().close();
        elsewhere = heard_since(*link, cached, asked_at);
    }
    if (answer == Answer::Overslept) {
        log::debug("the real-time stream to {} is made again after this computer was stopped", id);
        co_return Status{};
    }
    // The member answered on a channel made meanwhile (the move back to
    // the LAN, a send's reconnect): this one's silence is not the member's.
    if (elsewhere) co_return Status{};
    if (answer == Answer::Closed) co_return fail("the member closed the real-time link");
    co_return no_answer(core->clock, std::max(silent_since, cached->last_answer));
}

}  // namespace

// The member's silence is counted from its last answer on any channel of the
// link, or from the first ask while input is on it, whichever is later; it is
// taken for gone only on what a send would take it for gone on: no answer on
// a channel that has been answering, or no channel to be made on any path.
// No connect runs under the link's lock, so sends go on meanwhile.
Task<Status> keep_alive(CorePtr core, RealtimeLinks& links, std::string id) {
    auto link = links.link(id);
    const Clock clock = core->clock;
    const MonoTime asked_at = clock.mono();
    if (link->asked_last == MonoTime{} || asked_at - link->asked_last > kMemberSilence) link->asking_since = asked_at;
    struct Ended {
        RealtimeLink& link;
        Clock clock;
        ~Ended() { link.asked_last = clock.mono(); }
    } ended{*link, clock};

    std::shared_ptr<CachedChannel> cached;
    std::shared_ptr<CachedChannel> stale;
    std::uint64_t n = 0;
    MonoTime silent_since;
    MonoTime deadline;
    {
        auto guard = co_await link->channel_lock.lock();
        auto& c = link->cached;
        if (c && (c->channel.transport().peer_closed() || !cached_path_usable(*core, id, c->path))) {
            link->heard = std::max(link->heard, c->last_answer);
            c.reset();
        }
        silent_since = std::max({link->heard, c ? c->last_answer : MonoTime{}, link->asking_since});
        deadline = std::max(asked_at + kAnswerWait, silent_since + kMemberSilence);
        // A channel that has not answered for longer than the silence allows
        // says nothing of the member: it may have died while nothing was sent
        // on it (a relay stream gone, a path cut while input was home). It is
        // left to the sends, and the member is asked on a new one.
        if (c && asked_at - c->last_answer > kMemberSilence) stale = c;
        else if (c) {
            auto sent = co_await send_ping(*c, clock);
            if (!sent) {
                c.reset();
                co_return fail("the real-time link took no keep-alive");
            }
            cached = c;
            n = *sent;
        }
    }
    if (cached)
        co_return co_await await_on_cached(core, link, id, std::move(cached), n, deadline, asked_at, silent_since);

    auto fresh = co_await ask_on_new_channel(core, id, deadline, silent_since);
    if (!fresh) {
        auto guard = co_await link->channel_lock.lock();
        if (heard_since(*link, stale, asked_at)) co_return Status{};
        co_return unexpected(std::move(fresh).error());
    }
    link->heard = (*fresh)->last_answer;
    co_await settle_channels(core, *link, id, std::move(*fresh));
    co_return Status{};
}

void heard_from_controller(ConnectionContext& ctx) {
    if (ctx.watch) set_heard(*ctx.watch, ctx.core->clock.mono());
}

void note_keep_alive(ConnectionContext& ctx) {
    if (!ctx.watch) {
        ctx.watch = std::make_shared<ControllerWatch>();
        set_heard(*ctx.watch, ctx.core->clock.mono());
    }
    watch_what_controller_holds(ctx);
}

void watch_what_controller_holds(ConnectionContext& ctx) {
    auto& watch = ctx.watch;
    if (!watch || !holds_for(*ctx.core, ctx.device_id, ctx.connection_id)) return;
    if (watch->watching.exchange(true, std::memory_order_acq_rel)) return;
    spawn_on_strand(ctx.core->executor(),
                    watch_controller(ctx.core, watch, ctx.device_id, ctx.connection_id, ctx.core->clock));
}

}  // namespace detail

}  // namespace corvane::network

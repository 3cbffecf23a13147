// Whether the two ends of a real-time link still hear each other, when
// neither has anything to send: the controlling computer asks the member
// with a Ping on the cached channel, which every build answers with a Pong,
// and the member lets go of what a controller holds once that controller,
// which has shown that it keeps the link alive, has gone silent.

#include "network/internal.hpp"
#include "network/realtime_link.hpp"

#include "base/log.hpp"
#include "core/app_core.hpp"
#include "protocol/messaging.hpp"

#include <algorithm>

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
Task<void> watch_controller(std::weak_ptr<core::AppCore> weak, std::shared_ptr<ControllerWatch> watch,
                            std::string sender, std::string connection_id, Clock clock) {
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
    watch->watching.store(false, std::memory_order_release);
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

Task<Status> keep_alive(CorePtr core, RealtimeLinks& links, std::string id) {
    auto link = links.link(id);
    std::shared_ptr<CachedChannel> cached;
    std::uint64_t n = 0;
    {
        auto guard = co_await link->channel_lock.lock();
        auto& c = link->cached;
        // A channel that has not answered for longer than the silence allows
        // says nothing of the member: it may have died while nothing was sent
        // on it (a relay stream gone, a path cut while input was home). Asking
        // on it would take the member for gone; the member is asked anew.
        if (c && (c->channel.transport().peer_closed() || !cached_path_usable(*core, id, c->path) ||
                  core->clock.mono() - c->last_answer > kMemberSilence))
            c.reset();
        if (!c) {
            CO_TRY_ASSIGN(MemberChannel connected, co_await connect_member_with_path(core, id, ConnectPurpose::Realtime));
            c = std::make_shared<CachedChannel>(std::move(connected.channel), connected.path, core->clock.mono());
        }
        auto sent = co_await send_ping(*c, core->clock);
        if (!sent) {
            c.reset();
            co_return fail("the real-time link took no keep-alive");
        }
        cached = c;
        n = *sent;
    }
    const AnswerDeadline until{core->clock.mono() + kAnswerWait, kMemberSilence};
    const Answer answer = co_await await_answer(cached, n, until, core, id);
    if (answer == Answer::Answered) co_return Status{};
    // The channel cannot be read any more: it goes, and the member sees it
    // close once it hears from this computer again.
    {
        auto guard = co_await link->channel_lock.lock();
        if (link->cached == cached) link->cached.reset();
        cached->channel.transport().close();
    }
    switch (answer) {
        case Answer::Overslept:
            log::debug("the real-time stream to {} is made again after this computer was stopped", id);
            co_return Status{};
        case Answer::Closed: co_return fail("the member closed the real-time link");
        default: break;
    }
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(core->clock.mono() - cached->last_answer);
    co_return failf("no answer for {} ms", silent.count());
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

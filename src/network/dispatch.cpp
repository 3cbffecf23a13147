// The message loop of an authenticated channel: each message is checked
// against the key the handshake proved and handed to the core. Every refusal
// ends the channel without an answer.

#include "network/internal.hpp"

#include "base/log.hpp"
#include "core/app_core.hpp"
#include "core/trust.hpp"
#include "protocol/keys.hpp"
#include "protocol/messaging.hpp"

#include <algorithm>

namespace corvane::network::detail {

namespace {

// After a message: read the next one, end the channel, or go on reading on
// the real-time receiver.
enum class Next { Read, Stop, ToReceiver };

// The peer record of a sender whose group package came along.
PeerEndpoint with_group_fields(PeerEndpoint endpoint, const GroupPackage& package) {
    const auto& group = package.group;
    endpoint.group_id = group.id;
    endpoint.group_name = group.name;
    endpoint.group_member_count = group.members.size();
    const GroupMember* member = core::group::find_member(group.members, endpoint.identity.id);
    endpoint.paused = member && member->paused;
    return endpoint;
}

Task<void> refuse_join(CorePtr core, PeerEndpoint requester, protocol::JoinDecision decision) {
    protocol::WireMessage message(std::move(decision));
    auto sent = co_await send_once(std::move(core), std::move(requester), std::move(message));
    if (!sent) log::debug("could not deliver a join refusal: {:#}", sent.error());
}

Task<void> spread_group(CorePtr core) { co_await core->broadcast_group(); }

// One heartbeat at the place a member told besides the one it answers at: a
// member that restarted listens on a new port, and is reached there before
// the next heartbeat pass.
Task<void> probe_told_place(CorePtr core, std::string member_id) {
    auto places = core->member_probe_targets(member_id);
    if (places.size() < 2) co_return;
    PeerEndpoint& told = places[1];
    auto beat = co_await protocol::ping(told, core->static_private_key(), core->input().display_topology(),
                                        core->sharing_paused(), core->clock);
    if (!beat) {
        log::debug("probe of the place {} told at {}:{} failed: {:#}", member_id, told.address.to_string(),
                   told.tcp_port, beat.error());
        co_return;
    }
    if (core->mark_lan_authenticated(member_id, told.main_place(), beat->latency_ms))
        core->apply_authenticated_heartbeat(member_id, beat->sharing_paused, std::move(beat->displays));
}

Task<void> return_merged_group(CorePtr core, std::string member_id) {
    auto sent = co_await send_group_sync(std::move(core), member_id);
    if (!sent) log::debug("could not return the merged group to {}: {:#}", member_id, sent.error());
}

// What each kind does once the trust checks (core/trust.hpp) have passed.
class Dispatcher {
public:
    Dispatcher(ConnectionContext& context, protocol::SecureChannel& channel)
        : ctx_(context), core_(*context.core), channel_(channel) {}

    Task<Result<Next>> handle(protocol::JoinRequestMessage m) {
        PeerEndpoint requester = lan_peer(m.request.from_device, m.reply_tcp_port, m.reply_udp_port);
        note_told(requester);
        auto refusal = core_.state.with([&](const storage::PersistedState& s) {
            return core::join_refusal(s.group ? &s.group->state : nullptr, m.request);
        });
        const std::string request_id = m.request.id;
        if (!refusal) {
            const std::string name = m.request.from_device.name;
            auto admitted = core_.add_pending_join(std::move(m.request), requester);
            // A request that cannot wait is refused as one the group refuses:
            // the requester learns it, never waiting for an answer in vain.
            if (!admitted) refusal = admitted.error().message();
            else if (core::announced(*admitted))
                core_.shell().notify_request(request_id, "Corvane connection request",
                                             fmt::format("{} wants to connect. Approve or deny from the popup.", name));
            if (admitted) co_return Next::Read;
        }
        protocol::JoinDecision answer{request_id,           false,         *refusal, std::nullopt, core_.identity(),
                                      core_.listening_port, core_.udp_port};
        spawn_on_strand(core_.executor(), refuse_join(ctx_.core, std::move(requester), std::move(answer)));
        co_return unexpected(Error(fmt::format("join request refused: {}", *refusal)));
    }

    Task<Result<Next>> handle(protocol::JoinDecision m) {
        PeerEndpoint sender = lan_peer(m.sender, m.reply_tcp_port, m.reply_udp_port);
        if (m.package) sender = with_group_fields(std::move(sender), *m.package);
        // The core shows a denial itself.
        CO_TRY_STATUS(co_await core_.accept_join_decision(std::move(m), ctx_.peer_key));
        note_told(std::move(sender));
        core_.emit_snapshot();
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::GroupSync m) {
        if (ctx_.peer_address)
            note_told(with_group_fields(lan_peer(m.sender, m.reply_tcp_port, m.reply_udp_port), m.package));
        CO_TRY_ASSIGN(core::SyncFollowUp follow_up, co_await core_.apply_group_package(std::move(m.package), true));
        switch (follow_up) {
            case core::SyncFollowUp::ReplyToSender:
                spawn_on_strand(core_.executor(), return_merged_group(ctx_.core, ctx_.device_id));
                break;
            case core::SyncFollowUp::BroadcastToGroup:
                spawn_on_strand(core_.executor(), spread_group(ctx_.core));
                break;
            case core::SyncFollowUp::Nothing: break;
        }
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::MemberLeft m) {
        // Removes the member with this key, if any, saves, forgets it and
        // sends the group to the rest.
        CO_TRY_STATUS(co_await core_.record_member_left(std::move(m), ctx_.peer_key));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::Clipboard m) {
        if (core_.is_sharing_paused(ctx_.device_id)) co_return Next::Read;
        if (auto applied = accept_clipboard(core_, std::move(m.value)); !applied)
            log::warn("incoming clipboard could not be applied: {:#}", applied.error());
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::LeaseProposal m) {
        co_await core_.grant_video(std::move(m.proposal_id), std::move(m.viewer_device_id),
                                   std::move(m.target_device_id));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::LeaseGranted m) {
        log::debug("accepted remote-view lease {}", m.value.id);
        core_.apply_video_lease(std::move(m.value));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::LeaseRevoked m) {
        core_.apply_video_revocation(m.lease_id);
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::VideoStreamRequest m) {
        auto lease = core_.runtime.with_read([](const core::RuntimeInternal& r) { return r.video_lease; });
        if (!lease || lease->id != m.lease_id) co_return fail("unexpected video stream request");
        log::debug("accepted outbound-viewer stream request for lease {}", lease->id);
        // The channel now belongs to the stream; nothing more is read from it.
        CO_TRY_STATUS(co_await stream_to_viewer(channel_, ctx_.core, std::move(*lease), ctx_.path));
        co_return Next::Stop;
    }

    Task<Result<Next>> handle(protocol::VideoPathProbe m) {
        const protocol::WireMessage ready(protocol::VideoPathReady{m.probe_id});
        CO_TRY_STATUS(co_await send_limited(channel_, ready, core_.clock));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::VideoStreamStart) { co_return Next::Read; }

    Task<Result<Next>> handle(protocol::VideoFrame m) {
        CO_TRY_STATUS(accept_video_frame(core_, ctx_.device_id, m));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::Realtime m) {
        // Set first: whatever the checks say, the end of the channel releases.
        if (std::holds_alternative<protocol::InputEvent>(m.value.event)) ctx_.input_seen = true;
        CO_TRY_STATUS(accept_realtime(core_, ctx_.device_id, ctx_.peer_key, ctx_.connection_id, m.value));
        watch_what_controller_holds(ctx_);
        // A relay stream has threads of its own to come through.
        co_return ctx_.peer_address && !ctx_.on_receiver ? Next::ToReceiver : Next::Read;
    }

    Task<Result<Next>> handle(protocol::Ping m) {
        // A Ping keeps the channel alive: its sender asks while input is here.
        note_keep_alive(ctx_);
        protocol::Pong answer;
        if (core_.is_trusted_member_key(ctx_.device_id, ctx_.peer_key)) {
            core_.apply_authenticated_heartbeat(ctx_.device_id, m.sharing_paused, m.displays);
            answer = protocol::answer_ping(m, core_.input().display_topology(), core_.sharing_paused());
        } else {
            if (ctx_.peer_address) {
                if (auto known = core_.endpoint(ctx_.device_id)) {
                    known->address = ctx_.peer_address->ip;
                    core_.notice_removed_contact(ctx_.peer_key, std::move(*known));
                }
            }
            answer = protocol::answer_ping(m, {}, std::nullopt);
        }
        const protocol::WireMessage reply(std::move(answer));
        CO_TRY_STATUS(co_await send_limited(channel_, reply, core_.clock));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::VideoPathReady) { co_return Next::Read; }
    Task<Result<Next>> handle(protocol::Pong) { co_return Next::Read; }

private:
    [[nodiscard]] PeerEndpoint lan_peer(const DeviceIdentity& identity, std::uint16_t tcp_port,
                                        std::uint16_t udp_port) const {
        return lan_endpoint(identity, ctx_.peer_address->ip, tcp_port, udp_port, core_.clock.mono());
    }

    // The sender's record from the reply ports it told, a told place besides
    // the one it answers at probed at once.
    void note_told(PeerEndpoint sender) {
        const std::string id = sender.identity.id;
        if (core_.note_authenticated_peer(std::move(sender), core::PlaceProof::Told))
            spawn_on_strand(core_.executor(), probe_told_place(ctx_.core, id));
    }

    ConnectionContext& ctx_;
    core::AppCore& core_;
    protocol::SecureChannel& channel_;
};

// The trust checks of one message, with what a refusal asks for.
Status check(ConnectionContext& ctx, const protocol::WireMessage& message) {
    // Real-time input: accept_realtime applies the same rule under the lock
    // in which it reads the sender's platform.
    if (std::holds_alternative<protocol::Realtime>(message)) return {};
    if (const auto* granted = std::get_if<protocol::LeaseGranted>(&message)) {
        const auto& lease = granted->value;
        log::debug("received remote-view lease {} from {} for viewer {} and target {}", lease.id, ctx.device_id,
                   lease.viewer_device_id, lease.target_device_id);
    }
    const core::trust::Sender sender{ctx.device_id, ctx.peer_key, ctx.peer_address.has_value()};
    auto refusal = ctx.core->refusal_of(message, sender);
    if (!refusal) return {};
    if (refusal->from_non_member && ctx.peer_address) {
        const auto& sync = std::get<protocol::GroupSync>(message);
        ctx.core->notice_removed_contact(ctx.peer_key, lan_endpoint(sync.sender, ctx.peer_address->ip,
                                                                    sync.reply_tcp_port, sync.reply_udp_port,
                                                                    ctx.core->clock.mono()));
    }
    return fail(std::move(refusal->text));
}

// Who the channel's sender is now: a member once a trusted member's session
// is `proven` on the channel.
Standing standing_of(const ConnectionContext& ctx, bool proven) {
    auto& core = *ctx.core;
    if (proven && core.is_trusted_member_key(ctx.device_id, ctx.peer_key)) return Standing::Member;
    const std::string key = protocol::encode_key(ctx.peer_key);
    const bool awaited = core.outgoing_joins.with([&](const core::OutgoingJoins& joins) {
        return std::any_of(joins.entries().begin(), joins.entries().end(),
                           [&](const auto& entry) { return entry.second.target_key == key; });
    });
    return awaited ? Standing::AwaitedDecider : Standing::Stranger;
}

// Whether this computer views `target`'s screen now: only then may a frame
// from it be longer than one chunk.
bool views(const core::AppCore& core, std::string_view target) {
    const std::string me = core.identity().id;
    return core.runtime.with_read([&](const core::RuntimeInternal& r) {
        const auto& lease = r.video_lease;
        return lease && lease->active && lease->viewer_device_id == me && lease->target_device_id == target;
    });
}

// What a message may hold, asked of its first chunk once that has decrypted,
// which proves the session. A frame for a view this computer did not open is
// cut there.
protocol::MessageLimit limit_of(const ConnectionContext& ctx) {
    return [&ctx](std::span<const std::uint8_t> head) {
        const auto kind = protocol::wire_kind_index(head);
        if (kind == protocol::kind_index<protocol::VideoFrame>) {
            if (!views(*ctx.core, ctx.device_id)) return protocol::kSmallMessageLimit;
        }
        return inbound_message_limit(kind, standing_of(ctx, true));
    };
}

constexpr const char* kPlaceTaken = "a newer channel took the place of this one, which proved no member's session";
constexpr const char* kMemberPlaceTaken = "a newer channel of the member took the place of this one";

// A message longer than one chunk is joined and handled in the sender's
// turn (ctx.turn, let go of by the loop once the message is handled), and
// one whose limit is a chunk is cut at its first. A channel whose place is
// taken while it waits stops waiting.
protocol::MessageTurn turn_of(ConnectionContext& ctx) {
    return [&ctx](std::span<const std::uint8_t> head) -> Task<Status> {
        using namespace asio::experimental::awaitable_operators;
        if (const std::size_t limit = limit_of(ctx)(head); limit <= protocol::kChunkDataSize)
            co_return failf("secure message exceeded its limit of {} bytes", limit);
        auto turn = ctx.inbound->take_turn(ctx.device_id);
        if (!ctx.place) {
            ctx.turn = co_await std::move(turn);
            co_return Status{};
        }
        auto outcome = co_await (std::move(turn) || ctx.place->evicted.wait());
        if (outcome.index() == 1) co_return fail(ctx.member_place ? kMemberPlaceTaken : kPlaceTaken);
        ctx.turn = std::move(std::get<0>(outcome));
        co_return Status{};
    };
}

// Whether an unproven channel carries a trusted member's key from that
// member's known place, where no stranger can come from.
bool from_its_member_place(const ConnectionContext& ctx) {
    auto place = ctx.core->member_lan_endpoint(ctx.device_id);
    return place && place->last_lan_contact && place->address == ctx.peer_address->ip;
}

// The place a local-network channel holds while it waits: a member's once
// a trusted member's session is proven on it, or while it comes with the
// member's key from the member's place; a stranger's before. A newer channel
// that takes a member's place closes this one.
void hold_place(ConnectionContext& ctx, bool member) {
    if (ctx.place && ctx.member_place == member) return;
    ctx.place.reset();
    ctx.member_place = member;
    ++ctx.places_held;
    if (!member) {
        ctx.place = ctx.inbound->admit_stranger(ctx.peer_address->ip);
        return;
    }
    ctx.place = ctx.inbound->admit_member(ctx.device_id);
    ctx.place->on_eviction([closer = std::weak_ptr<ChannelCloser>(ctx.closer)] {
        if (auto c = closer.lock()) c->close();
    });
}

// Ends with why a channel that has proved no member's session must close: a
// newer channel took its place, or nothing came for kStrangerIdle. One that
// proves a member's session meanwhile holds the member's place from its first
// decrypted chunk on, and only the member's newer channels take it.
Task<const char*> unproven_closing(const ConnectionContext& ctx, const protocol::SecureChannel& channel) {
    const Clock clock = ctx.core->clock;
    Notify evicted = ctx.place->evicted;
    const auto held = ctx.places_held;
    const bool taken = co_await evicted.wait_until(clock, clock.mono() + kStrangerIdle);
    const bool proven = ctx.member_place && channel.heard_from_peer();
    if (!proven) co_return taken ? kPlaceTaken : "a channel that proved no member's session stayed idle";
    if (!taken || ctx.places_held != held) co_await ctx.place->evicted.wait();
    co_return kMemberPlaceTaken;
}

// The next message. A local-network channel holds a place while it waits;
// until a member's session is proven on it, it loses the channel after
// kStrangerIdle of quiet or when a newer one takes its place.
Task<Result<std::optional<protocol::WireMessage>>> next_message(ConnectionContext& ctx,
                                                                protocol::SecureChannel& channel) {
    using namespace asio::experimental::awaitable_operators;
    auto limit = limit_of(ctx);
    auto turn = turn_of(ctx);
    if (!ctx.peer_address) co_return co_await channel.receive_wire(std::move(limit), std::move(turn));
    const bool heard = channel.heard_from_peer();
    const bool proven = standing_of(ctx, heard) == Standing::Member;
    hold_place(ctx, proven || (!heard && from_its_member_place(ctx)));
    if (proven) co_return co_await channel.receive_wire(std::move(limit), std::move(turn));
    if (!heard) {
        channel.on_first_heard([&ctx] {
            if (ctx.core->is_trusted_member_key(ctx.device_id, ctx.peer_key)) hold_place(ctx, true);
        });
    }
    auto outcome = co_await (channel.receive_wire(std::move(limit), std::move(turn)) || unproven_closing(ctx, channel));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return fail(std::get<1>(outcome));
}

}  // namespace

Task<Status> run_message_loop(ConnectionContext& context, protocol::SecureChannel& channel) {
    if (context.closer) context.closer->serve(&channel, co_await asio::this_coro::executor);
    Dispatcher dispatcher(context, channel);
    auto handle = [&dispatcher](auto& m) { return dispatcher.handle(std::move(m)); };
    for (;;) {
        CO_TRY_ASSIGN(std::optional<protocol::WireMessage> message, co_await next_message(context, channel));
        if (!message) co_return Status{};
        heard_from_controller(context);
        if (context.peer_address)
            context.core->note_authenticated_lan_contact(context.device_id, context.peer_key, context.peer_address->ip);
        CO_TRY_STATUS(check(context, *message));
        CO_TRY_ASSIGN(Next next, co_await std::visit(handle, *message));
        // The message is handled: the sender's next long one may come.
        context.turn.reset();
        if (next == Next::Stop) co_return Status{};
        if (next == Next::ToReceiver) {
            const auto receiver = realtime_receiver(context.core->executor());
            if (context.closer) context.closer->serve(&channel, receiver);
            CO_TRY_STATUS(channel.transport().move_to(receiver));
            context.on_receiver = true;
            co_return co_await asio::co_spawn(receiver, run_message_loop(context, channel), asio::use_awaitable);
        }
    }
}

}  // namespace corvane::network::detail

namespace corvane::network {

void ChannelCloser::serve(protocol::SecureChannel* channel, asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    channel_ = channel;
    executor_ = std::move(executor);
}

void ChannelCloser::close() {
    asio::any_io_executor executor;
    {
        std::lock_guard lock(mutex_);
        if (!channel_) return;
        executor = executor_;
    }
    asio::post(executor, [self = shared_from_this(), executor] { self->close_on(executor); });
}

void ChannelCloser::close_on(const asio::any_io_executor& posted_to) {
    std::lock_guard lock(mutex_);
    if (!channel_) return;
    // The loop moved meanwhile: closed where it runs now.
    if (executor_ != posted_to) {
        asio::post(executor_, [self = shared_from_this(), executor = executor_] { self->close_on(executor); });
        return;
    }
    channel_->transport().close();
}

}  // namespace corvane::network

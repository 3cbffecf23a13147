// The message loop of an authenticated channel: each message is checked
// against the key the handshake proved and handed to the core. Every refusal
// ends the channel without an answer.

#include "network/internal.hpp"

#include "base/log.hpp"
#include "core/app_core.hpp"

#include <algorithm>

namespace corvane::network {

namespace {

enum class Next { Read, Stop };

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

Task<void> return_merged_group(CorePtr core, std::string member_id) {
    auto sent = co_await send_group_sync(std::move(core), member_id);
    if (!sent) log::debug("could not return the merged group to {}: {:#}", member_id, sent.error());
}

class Dispatcher {
public:
    Dispatcher(ConnectionContext& context, protocol::SecureChannel& channel)
        : ctx_(context), core_(*context.core), channel_(channel) {}

    Task<Result<Next>> handle(protocol::JoinRequestMessage m) {
        CO_TRY_STATUS(verify_identity(m.request.from_device, ctx_.peer_key));
        PeerEndpoint requester = lan_peer(m.request.from_device, m.reply_tcp_port, m.reply_udp_port);
        core_.note_authenticated_peer(requester);
        auto refusal = core_.state.with([&](const storage::PersistedState& s) {
            return core::join_refusal(s.group ? &s.group->state : nullptr, m.request);
        });
        if (!refusal) {
            const std::string name = m.request.from_device.name;
            CO_TRY_STATUS(core_.add_pending_join(std::move(m.request), std::move(requester)));
            windows::notify(core_.app, "Corvane connection request",
                            fmt::format("{} wants to connect. Approve or deny from the popup.", name));
            co_return Next::Read;
        }
        protocol::JoinDecision answer{m.request.id,         false,         *refusal, std::nullopt, core_.identity(),
                                      core_.listening_port, core_.udp_port};
        spawn_on_strand(core_.executor, refuse_join(ctx_.core, std::move(requester), std::move(answer)));
        co_return unexpected(Error(fmt::format("join request refused: {}", *refusal)));
    }

    Task<Result<Next>> handle(protocol::JoinDecision m) {
        CO_TRY_STATUS(verify_identity(m.sender, ctx_.peer_key));
        PeerEndpoint sender = lan_peer(m.sender, m.reply_tcp_port, m.reply_udp_port);
        if (m.package) sender = with_group_fields(std::move(sender), *m.package);
        // The core shows a denial itself.
        CO_TRY_STATUS(co_await core_.accept_join_decision(std::move(m), ctx_.peer_key));
        core_.note_authenticated_peer(std::move(sender));
        core_.emit_snapshot();
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::GroupSync m) {
        CO_TRY_STATUS(verify_identity(m.sender, ctx_.peer_key));
        auto own = core_.group_package();
        if (!own) co_return fail("group updates are accepted only from the current group");
        if (m.package.group.id != own->group.id) co_return fail("untrusted group update");
        if (!core_.is_trusted_member_key(m.sender.id, ctx_.peer_key)) {
            if (ctx_.peer_address)
                core_.notice_removed_contact(ctx_.peer_key, lan_peer(m.sender, m.reply_tcp_port, m.reply_udp_port));
            co_return fail("untrusted group update");
        }
        if (ctx_.peer_address)
            core_.note_authenticated_peer(
                with_group_fields(lan_peer(m.sender, m.reply_tcp_port, m.reply_udp_port), m.package));
        CO_TRY_ASSIGN(core::SyncFollowUp follow_up, co_await core_.apply_group_package(std::move(m.package), true));
        switch (follow_up) {
            case core::SyncFollowUp::ReplyToSender:
                spawn_on_strand(core_.executor, return_merged_group(ctx_.core, ctx_.device_id));
                break;
            case core::SyncFollowUp::BroadcastToGroup:
                spawn_on_strand(core_.executor, broadcast_group(ctx_.core));
                break;
            case core::SyncFollowUp::Nothing: break;
        }
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::MemberLeft m) {
        if (m.device_id != ctx_.device_id) co_return fail("member identity did not match secure channel");
        if (!core_.is_trusted_member_key(ctx_.device_id, ctx_.peer_key)) {
            // No member holds this key: nothing changes once the group checks pass.
            auto group = core_.group_state();
            if (!group) co_return fail("not connected");
            if (group->id != m.group_id) co_return fail("member-left message is for another group");
            co_return Next::Read;
        }
        // Removes, saves, forgets the member and sends the group to the rest.
        CO_TRY_STATUS(co_await core_.record_member_left(std::move(m)));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::Clipboard m) {
        if (m.value.origin_device_id != ctx_.device_id || !trusted()) co_return fail("untrusted clipboard sender");
        if (core_.is_sharing_paused(ctx_.device_id)) co_return Next::Read;
        if (auto applied = accept_clipboard(core_, m.value); !applied)
            log::warn("incoming clipboard could not be applied: {:#}", applied.error());
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::LeaseProposal m) {
        if (m.viewer_device_id != ctx_.device_id || !trusted() || !core_.is_group_member(m.target_device_id))
            co_return fail("untrusted remote-view proposal");
        co_await core_.grant_video(std::move(m.proposal_id), std::move(m.viewer_device_id),
                                   std::move(m.target_device_id));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::LeaseGranted m) {
        const auto& lease = m.value;
        log::debug("received remote-view lease {} from {} for viewer {} and target {}", lease.id, ctx_.device_id,
                   lease.viewer_device_id, lease.target_device_id);
        if (core_.coordinator_id() != ctx_.device_id)
            co_return fail("remote-view lease was not issued by the group coordinator");
        log::debug("accepted remote-view lease {}", lease.id);
        core_.apply_video_lease(std::move(m.value));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::LeaseRevoked m) {
        auto lease = active_lease();
        if (!lease) co_return fail("untrusted remote-view revocation");
        if (ctx_.device_id != lease->target_device_id && ctx_.device_id != lease->viewer_device_id &&
            core_.coordinator_id() != ctx_.device_id)
            co_return fail("untrusted remote-view revocation");
        core_.apply_video_revocation(m.lease_id);
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::VideoStreamRequest m) {
        CO_TRY_STATUS(video_path_allowed());
        auto lease = active_lease();
        if (!lease || lease->id != m.lease_id || lease->viewer_device_id != ctx_.device_id ||
            lease->target_device_id != m.target_device_id || m.target_device_id != core_.identity().id)
            co_return fail("unexpected video stream request");
        log::debug("accepted outbound-viewer stream request for lease {}", lease->id);
        // The channel now belongs to the stream; nothing more is read from it.
        CO_TRY_STATUS(co_await stream_to_viewer(channel_, ctx_.core, std::move(*lease), ctx_.path));
        co_return Next::Stop;
    }

    Task<Result<Next>> handle(protocol::VideoPathProbe m) {
        CO_TRY_STATUS(video_path_allowed());
        const protocol::WireMessage ready(protocol::VideoPathReady{m.probe_id});
        CO_TRY_STATUS(co_await send_limited(channel_, ready));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::VideoStreamStart m) {
        auto lease = active_lease();
        if (m.target_device_id != ctx_.device_id || !lease || lease->id != m.lease_id ||
            lease->target_device_id != m.target_device_id)
            co_return fail("unexpected video stream");
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::VideoFrame m) {
        CO_TRY_STATUS(accept_video_frame(core_, ctx_.device_id, m));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::Realtime m) {
        // Set first: whatever the checks say, the end of the channel releases.
        if (std::holds_alternative<protocol::InputEvent>(m.value.event)) ctx_.input_seen = true;
        CO_TRY_STATUS(accept_realtime(core_, ctx_.device_id, ctx_.peer_key, ctx_.connection_id, m.value));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::Ping m) {
        protocol::Pong answer;
        if (trusted()) {
            core_.apply_authenticated_heartbeat(ctx_.device_id, m.sharing_paused, m.displays);
            answer = protocol::answer_ping(m, input::display_topology(), core_.sharing_paused());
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
        CO_TRY_STATUS(co_await send_limited(channel_, reply));
        co_return Next::Read;
    }

    Task<Result<Next>> handle(protocol::VideoPathReady) { co_return Next::Read; }
    Task<Result<Next>> handle(protocol::Pong) { co_return Next::Read; }

private:
    [[nodiscard]] bool trusted() const { return core_.is_trusted_member_key(ctx_.device_id, ctx_.peer_key); }

    [[nodiscard]] PeerEndpoint lan_peer(const DeviceIdentity& identity, std::uint16_t tcp_port,
                                        std::uint16_t udp_port) const {
        return lan_endpoint(identity, ctx_.peer_address->ip, tcp_port, udp_port, core_.clock.mono());
    }

    [[nodiscard]] std::optional<protocol::VideoLease> active_lease() const {
        return core_.runtime.with_read([](const core::RuntimeInternal& r) { return r.video_lease; });
    }

    [[nodiscard]] Status video_path_allowed() const {
        if (!ctx_.peer_address && !core_.internet_policy().video) return fail("video over the Internet is turned off");
        return {};
    }

    ConnectionContext& ctx_;
    core::AppCore& core_;
    protocol::SecureChannel& channel_;
};

bool is_join_traffic(const protocol::WireMessage& m) {
    return std::holds_alternative<protocol::JoinRequestMessage>(m) || std::holds_alternative<protocol::JoinDecision>(m);
}

}  // namespace

Task<Status> run_message_loop(ConnectionContext& context, protocol::SecureChannel& channel) {
    Dispatcher dispatcher(context, channel);
    auto handle = [&dispatcher](auto& m) { return dispatcher.handle(std::move(m)); };
    for (;;) {
        CO_TRY_ASSIGN(std::optional<protocol::WireMessage> message, co_await channel.receive_wire());
        if (!message) co_return Status{};
        if (is_join_traffic(*message) && !context.peer_address)
            co_return fail("joining is accepted only over the local network");
        if (context.peer_address)
            context.core->note_authenticated_lan_contact(context.device_id, context.peer_key, context.peer_address->ip);
        CO_TRY_ASSIGN(Next next, co_await std::visit(handle, *message));
        if (next == Next::Stop) co_return Status{};
    }
}

}  // namespace corvane::network

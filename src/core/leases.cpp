// Remote-view leases: the coordinator's grant, revocation, and what each
// member does with a lease it learns of.

#include "core/app_core.hpp"

#include "base/async/async.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace corvane::core {

Task<void> AppCore::grant_video(std::string lease_id, std::string viewer_device_id, std::string target_device_id) {
    const auto coordinator = coordinator_id();
    if (!coordinator || *coordinator != identity().id) co_return;

    auto target_name = state.with([&](const storage::PersistedState& s) -> std::string {
        const GroupMember* target = s.group ? group::find_member(s.group->state.members, target_device_id) : nullptr;
        return target ? target->name : "Remote computer";
    });
    protocol::VideoLease lease{std::move(lease_id),
                               std::move(viewer_device_id),
                               std::move(target_device_id),
                               std::move(target_name),
                               true,
                               true,
                               0.0,
                               std::nullopt};
    // Built before the await: g++ 12 destroys aggregate temporaries of an awaited call twice.
    protocol::WireMessage granted(protocol::LeaseGranted{lease});
    co_await transport().broadcast(std::move(granted));
    apply_video_lease(std::move(lease));
}

Task<void> AppCore::revoke_video(std::string reason) {
    auto lease = runtime.with([](RuntimeInternal& r) { return std::exchange(r.video_lease, std::nullopt); });
    if (!lease) co_return;
    relay_video_lease.with([&](std::optional<std::string>& id) {
        if (id == lease->id) id.reset();
    });
    shell().hide_pip();
    protocol::WireMessage revoked(protocol::LeaseRevoked{lease->id, std::move(reason)});
    co_await transport().broadcast(std::move(revoked));
    emit_snapshot();
}

void AppCore::apply_video_lease(protocol::VideoLease lease) {
    const auto me = identity();
    log::debug("applying remote-view lease {} locally as {}", lease.id, me.id);
    runtime.with([&](RuntimeInternal& r) { r.video_lease = lease; });
    const auto current = settings();
    const bool viewing = lease.viewer_device_id == me.id;
    const bool target = lease.target_device_id == me.id;

    std::optional<std::string> refusal;
    if ((viewing || target) && current.sharing_paused) refusal = "Sharing is paused on this computer";
    else if (viewing && !current.remote_view_enabled) refusal = "Remote view is not enabled on the viewing computer";
    if (refusal) {
        // The revocation takes the lease out again and tells the members.
        spawn([reason = std::move(*refusal)](AppCore& core) mutable { return core.revoke_video(std::move(reason)); });
        return;
    }
    if (viewing) {
        const bool fullscreen = lease.fullscreen;
        viewer().start_viewer(std::move(lease));
        shell().show_pip(fullscreen);
    } else {
        shell().hide_pip();
    }
    emit_snapshot();
}

void AppCore::apply_video_revocation(std::string_view lease_id) {
    const bool cleared = runtime.with([&](RuntimeInternal& r) {
        if (!r.video_lease || r.video_lease->id != lease_id) return false;
        r.video_lease.reset();
        return true;
    });
    if (!cleared) return;
    relay_video_lease.with([&](std::optional<std::string>& id) {
        if (id == lease_id) id.reset();
    });
    shell().hide_pip();
    emit_snapshot();
}

void AppCore::set_video_fullscreen(bool fullscreen) {
    runtime.with([&](RuntimeInternal& r) {
        if (r.video_lease) r.video_lease->fullscreen = fullscreen;
    });
    emit_snapshot();
}

Task<void> AppCore::propose_video(std::string target_device_id) {
    const auto me = identity().id;
    if (!settings().remote_view_enabled || target_device_id == me) co_return;
    if (connection_path(target_device_id) == ConnectionPath::Relay && !internet_policy().video) co_return;

    log::debug("proposing remote view from {} to {}", me, target_device_id);
    if (auto path = co_await transport().verify_video_path(target_device_id); !path) {
        log::debug("remote view path is unavailable: {:#}", path.error());
        co_return;
    }
    protocol::LeaseProposal proposal{random_uuid_v4(), me, target_device_id, clock.wall_ms()};
    const auto coordinator = coordinator_id();
    if (!coordinator) co_return;
    if (*coordinator == me) {
        log::debug("granting remote view locally as coordinator {}", *coordinator);
        co_await grant_video(std::move(proposal.proposal_id), std::move(proposal.viewer_device_id),
                             std::move(proposal.target_device_id));
        co_return;
    }
    log::debug("forwarding remote view proposal to coordinator {}", *coordinator);
    (void)co_await transport().send_to_member(*coordinator,
                                           protocol::WireMessage(std::move(proposal)));
}

Task<void> AppCore::stop_video_lease() { co_await revoke_video("Remote preview was closed"); }

}  // namespace corvane::core

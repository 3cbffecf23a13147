// Leaving the group, removing a member, and what this computer drops when a
// member goes.

#include "core/app_core.hpp"

#include "base/log.hpp"
#include "core/permission_gate.hpp"
#include "core/task_set.hpp"

#include <chrono>

namespace corvane::core {

namespace {

constexpr std::chrono::seconds kMemberLeftWait{3};

constexpr std::string_view kNotInGroup = "This computer is not connected to a group";
constexpr std::string_view kLeftReason = "Computer disconnected from the group";
constexpr std::string_view kForgottenReason = "The computer was removed from the group";

Task<void> tell_member_left(std::shared_ptr<AppCore> core, std::string member_id, protocol::MemberLeft message,
                            TaskSet::Watch watch) {
    auto sent = co_await network::send_to_member(std::move(core), member_id, protocol::WireMessage(std::move(message)));
    if (!sent && !watch.abandoned())
        log::debug("could not tell {} that this computer left: {:#}", member_id, sent.error());
}

Task<void> deliver_removal_notice(std::shared_ptr<AppCore> core, PeerEndpoint endpoint, GroupPackage package) {
    auto sync = core->group_sync_of(std::move(package));
    auto sent = co_await network::send_once(std::move(core), std::move(endpoint), std::move(sync));
    if (!sent) log::debug("could not tell a removed computer it was removed: {:#}", sent.error());
}

}  // namespace

Task<Status> AppCore::disconnect_group() {
    CO_TRY_STATUS(require_permissions());
    // Only the group's id is needed: a group whose saved secret no longer
    // decodes can still be left.
    auto group = group_state();
    if (!group) co_return fail(std::string(kNotInGroup));
    const auto my_id = identity().id;

    TaskSet tells(executor);
    for (auto& id : group_member_ids())
        tells.start(tell_member_left(shared_from_this(), id, protocol::MemberLeft{group->id, my_id}, tells.watch()));
    co_await tells.wait_until(clock, deadline_after(clock.mono(), kMemberLeftWait));

    co_return co_await leave_group_locally();
}

Task<Status> AppCore::leave_group_locally() {
    {
        auto saved = state.lock();
        saved->group.reset();
        saved->needs_group_name = false;
        // On failure the group stays cleared in memory; the next save writes it.
        CO_TRY_STATUS(store.save(*saved));
    }
    note_group_change();
    runtime.with([](RuntimeInternal& r) { r.routes.clear(); });
    input::release_all_injected(*this);
    co_await revoke_video(std::string(kLeftReason));
    realtime_links.clear();
    peer_pauses.with([](PauseTable& t) { t.clear(); });
    anti_entropy.with([](AntiEntropyLimiter& l) { l.clear(); });
    outgoing_joins.with([](OutgoingJoins& j) { j.clear(); });
    if (auto rotated = rotate_device_key(); !rotated)
        log::warn("could not rotate the device key: {:#}", rotated.error());
    discovery::refresh(shared_from_this());
    emit_snapshot();
    co_return Status{};
}

Task<Status> AppCore::remove_group_member(std::string device_id) {
    CO_TRY_STATUS(require_permissions());
    if (device_id == identity().id) co_return fail("Use Leave group to disconnect this computer from its group");
    std::optional<PeerEndpoint> endpoint;
    if (is_lan_fresh(device_id)) endpoint = member_lan_endpoint(device_id);
    const auto me = local_member();

    std::optional<GroupPackage> notice;
    {
        auto saved = state.lock();
        if (!saved->group) co_return fail(std::string(kNotInGroup));
        auto& group = saved->group->state;
        const auto* found = group::find_member(group.members, device_id);
        if (!found) co_return fail("That computer is no longer in this group");
        const GroupMember removed = *found;
        group::remove_member_with_tombstone(group, removed, clock.wall_ms());
        // The notice carries no group secret: the removed computer is no longer trusted with it.
        notice = group::removal_notice_package(group, me, removed.public_key);
        CO_TRY_STATUS(store.save(*saved));
    }

    co_await forget_member(device_id);
    if (endpoint && notice) send_removal_notice(std::move(*endpoint), std::move(*notice));
    co_await network::broadcast_group(shared_from_this());
    emit_snapshot();
    co_return Status{};
}

Task<void> AppCore::forget_member(std::string device_id) {
    note_group_change();
    realtime_links.remove(device_id);
    peer_pauses.with([&](PauseTable& t) {
        if (auto it = t.find(device_id); it != t.end()) t.erase(it);
    });
    const bool in_lease = runtime.with([&](RuntimeInternal& r) {
        std::erase_if(r.routes, [&](const auto& entry) { return entry.second.target_device_id == device_id; });
        return r.video_lease &&
               (r.video_lease->viewer_device_id == device_id || r.video_lease->target_device_id == device_id);
    });
    if (in_lease) co_await revoke_video(std::string(kForgottenReason));
    discovery::refresh(shared_from_this());
}

void AppCore::send_removal_notice(PeerEndpoint endpoint, GroupPackage package) {
    spawn([endpoint = std::move(endpoint), package = std::move(package)](AppCore& core) mutable {
        return deliver_removal_notice(core.shared_from_this(), std::move(endpoint), std::move(package));
    });
}

void AppCore::notice_removed_contact(const protocol::Key32& peer_key, PeerEndpoint endpoint) {
    const auto key_text = protocol::encode_key(peer_key);
    const auto peer_id = protocol::device_id_of_key(peer_key);
    const auto me = local_member();
    auto notice = state.with([&](const storage::PersistedState& s) -> std::optional<GroupPackage> {
        if (!s.group || !group::is_removed(s.group->state.removed, key_text)) return std::nullopt;
        return group::removal_notice_package(s.group->state, me, key_text);
    });
    if (!notice) return;
    const bool granted = anti_entropy.with(
        [&](AntiEntropyLimiter& limiter) { return limiter.try_acquire("removed:" + peer_id, clock.mono()); });
    if (!granted) return;
    endpoint.identity.id = peer_id;
    endpoint.identity.public_key = key_text;
    send_removal_notice(std::move(endpoint), std::move(*notice));
}

Task<Status> AppCore::record_member_left(protocol::MemberLeft message) {
    const auto my_id = identity().id;
    bool removed = false;
    {
        auto saved = state.lock();
        if (!saved->group) co_return fail("not connected");
        auto& group = saved->group->state;
        if (group.id != message.group_id) co_return fail("member-left message is for another group");
        const auto* found = message.device_id == my_id ? nullptr : group::find_member(group.members, message.device_id);
        if (found) {
            const GroupMember leaving = *found;
            group::remove_member_with_tombstone(group, leaving, clock.wall_ms());
            removed = true;
            CO_TRY_STATUS(store.save(*saved));
        }
    }
    co_await forget_member(message.device_id);
    emit_snapshot();
    if (removed) co_await network::broadcast_group(shared_from_this());
    co_return Status{};
}

}  // namespace corvane::core

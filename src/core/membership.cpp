// Leaving the group, removing a member, and what this computer drops when a
// member goes.

#include "core/app_core.hpp"

#include "base/async/async.hpp"
#include "base/log.hpp"

#include <chrono>

namespace corvane::core {

namespace {

constexpr std::chrono::seconds kMemberLeftWait{3};

constexpr std::string_view kLeftReason = "Computer disconnected from the group";
constexpr std::string_view kForgottenReason = "The computer was removed from the group";

Task<void> tell_member_left(std::shared_ptr<AppCore> core, std::string member_id, protocol::MemberLeft message) {
    auto sent = co_await core->transport().send_to_member(member_id, protocol::WireMessage(std::move(message)));
    if (!sent) log::debug("could not tell {} that this computer left: {:#}", member_id, sent.error());
}

Task<void> deliver_removal_notice(std::shared_ptr<AppCore> core, PeerEndpoint endpoint, GroupPackage package) {
    auto sync = core->group_sync_of(std::move(package));
    auto sent = co_await core->transport().send_once(std::move(endpoint), std::move(sync));
    if (!sent) log::debug("could not tell a removed computer it was removed: {:#}", sent.error());
}

}  // namespace

Task<Status> AppCore::disconnect_group() {
    CO_TRY_STATUS(require_permissions());
    // Only the group's id is needed: a group whose saved secret no longer
    // decodes can still be left.
    auto group = group_state();
    if (!group) co_return fail(std::string(group::kNotInGroup));
    const auto my_id = identity().id;

    // Told in parallel; those still running after 3 s are cancelled.
    std::vector<Task<void>> tells;
    for (auto& id : group_member_ids())
        tells.push_back(tell_member_left(shared_from_this(), id, protocol::MemberLeft{group->id, my_id}));
    (void)co_await within(clock, kMemberLeftWait, all_of(std::move(tells)));

    co_return co_await leave_group_locally();
}

Task<Status> AppCore::leave_group_locally() {
    CO_TRY_STATUS(update_state([](storage::PersistedState& s) -> Status {
        s.group.reset();
        s.needs_group_name = false;
        return {};
    }, Save::Always));
    note_group_change();
    runtime.with([](RuntimeInternal& r) { r.routes.clear(); });
    release_all_injected();
    co_await revoke_video(std::string(kLeftReason));
    transport().forget_links();
    peer_pauses.with([](PauseTable& t) { t.clear(); });
    anti_entropy.with([](AntiEntropyLimiter& l) { l.clear(); });
    outgoing_joins.with([](OutgoingJoins& j) { j.clear(); });
    if (auto rotated = rotate_device_key(); !rotated)
        log::warn("could not rotate the device key: {:#}", rotated.error());
    discovery().refresh();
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
    CO_TRY_STATUS(update_state([&](storage::PersistedState& s) -> Status {
        if (!s.group) return fail(std::string(group::kNotInGroup));
        auto& group = s.group->state;
        const auto* found = group::find_member(group.members, device_id);
        if (!found) return fail("That computer is no longer in this group");
        const GroupMember removed = *found;
        group::remove_member_with_tombstone(group, removed, clock.wall_ms());
        // The notice carries no group secret: the removed computer is no longer trusted with it.
        notice = group::removal_notice_package(group, me, removed.public_key);
        return {};
    }, Save::Always));

    co_await forget_member(device_id);
    if (endpoint && notice) send_removal_notice(std::move(*endpoint), std::move(*notice));
    co_await broadcast_group();
    emit_snapshot();
    co_return Status{};
}

Task<void> AppCore::forget_member(std::string device_id) {
    note_group_change();
    transport().forget_link(device_id);
    peer_pauses.with([&](PauseTable& t) {
        if (auto it = t.find(device_id); it != t.end()) t.erase(it);
    });
    const bool in_lease = runtime.with([&](RuntimeInternal& r) {
        std::erase_if(r.routes, [&](const auto& entry) { return entry.second.target_device_id == device_id; });
        return r.video_lease &&
               (r.video_lease->viewer_device_id == device_id || r.video_lease->target_device_id == device_id);
    });
    if (in_lease) co_await revoke_video(std::string(kForgottenReason));
    discovery().refresh();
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

Task<Result<bool>> AppCore::record_member_left(protocol::MemberLeft message, protocol::Key32 key) {
    CO_TRY_ASSIGN(const bool removed, update_state([&](storage::PersistedState& s) -> Result<bool> {
                      if (!s.group) return fail("not connected");
                      auto& group = s.group->state;
                      if (group.id != message.group_id) return fail("member-left message is for another group");
                      const auto* found = trust::trusted_member(&group, s.device.identity.id, message.device_id, key);
                      if (!found) return false;
                      const GroupMember leaving = *found;
                      group::remove_member_with_tombstone(group, leaving, clock.wall_ms());
                      return true;
                  }));
    // A member that was not there changes nothing.
    if (!removed) co_return false;
    co_await forget_member(message.device_id);
    emit_snapshot();
    co_await broadcast_group();
    co_return true;
}

}  // namespace corvane::core

// Applying a group that another computer sent: a group update from a member
// or the package of an approving join decision.

#include "core/app_core.hpp"

#include "base/async/async.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <unordered_set>

namespace corvane::core {

namespace {

// A received policy may be dated at most one day ahead.
void clamp_policy_time(std::optional<GroupInternetPolicy>& policy, std::uint64_t now_ms) {
    if (policy) policy->updated_at_ms = std::min(policy->updated_at_ms, group::latest_policy_time(now_ms));
}

// What the steps after the save need to know of the change.
struct Applied {
    std::vector<std::string> departed;
    std::vector<std::pair<std::string, std::string>> arrived;  // id, name
    bool changed = false;
    bool send_back = false;
    group::EffectivePolicy policy_before;
    group::EffectivePolicy policy_after;
};

// A package that removes this computer: an update of its own group makes it
// leave that group, and say so.
Task<Result<SyncFollowUp>> leave_when_removed(AppCore& core, const GroupPackage& package, bool is_update) {
    if (!is_update) co_return fail("received a join decision that removes this computer");
    auto saved =
        core.state.with([](const storage::PersistedState& s) -> std::optional<std::pair<std::string, std::string>> {
            if (!s.group) return std::nullopt;
            return std::pair{s.group->state.id, s.group->state.name};
        });
    if (!saved) co_return SyncFollowUp::Nothing;
    if (saved->first != package.group.id) co_return fail("received an update for another group");
    CO_TRY_STATUS(co_await core.leave_group_locally());
    core.shell().notify("Removed from group", fmt::format("This computer was removed from {}", saved->second));
    co_return SyncFollowUp::Nothing;
}

// Whether the received group may change the saved one: an update only this
// computer's own group, a join decision only when it is in none.
Status check_target(const std::optional<GroupState>& old, const GroupState& received, bool is_update) {
    if (is_update && !old) return fail("group updates are accepted only from the current group");
    if (is_update && old->id != received.id) return fail("received an update for another group");
    if (!is_update && old) return fail("this computer is already in a group");
    return {};
}

// The members that arrived (but this computer) and departed from `old` to
// `merged`.
void note_membership(const std::optional<GroupState>& old, const GroupState& merged, const std::string& me,
                     Applied& a) {
    std::unordered_set<std::string_view> old_ids;
    if (old) {
        for (const auto& m : old->members) old_ids.insert(m.id);
    }
    std::unordered_set<std::string_view> merged_ids;
    for (const auto& m : merged.members) {
        merged_ids.insert(m.id);
        if (m.id != me && !old_ids.contains(m.id)) a.arrived.emplace_back(m.id, m.name);
    }
    if (old) {
        for (const auto& m : old->members) {
            if (!merged_ids.contains(m.id)) a.departed.push_back(m.id);
        }
    }
}

// The received group merged into the saved state `s`, checked, with what the
// steps after the save need to know.
Result<Applied> merge_into_state(storage::PersistedState& s, GroupPackage& package, bool is_update,
                                 const GroupMember& me, std::vector<DisplayInfo> displays, std::uint64_t now_ms) {
    std::optional<GroupState> old;
    if (s.group) old = s.group->state;
    TRY_STATUS(check_target(old, package.group, is_update));

    std::optional<GroupState> local = old;
    if (local) clamp_policy_time(local->internet, now_ms);
    auto merge = group::merge_group_states(local ? &*local : nullptr, std::move(package.group), me, std::move(displays));
    GroupState& merged = merge.group;
    Applied a;
    a.send_back = merge.send_back;
    if (!merged.internet) {
        merged.internet = group::seeded_policy(s.settings, me.id);
        if (old) {
            merged.revision = raised_revision(merged.revision);
            a.send_back = true;
        }
    }
    TRY_STATUS(validate_layout(merged.layout));

    a.policy_before = group::effective_policy(old ? &*old : nullptr);
    a.policy_after = group::effective_policy(&merged);
    note_membership(old, merged, me.id, a);
    a.changed = !a.departed.empty() || !a.arrived.empty() || !old || merged.removed != old->removed;

    std::string secret = old ? s.group->secret : base64url_encode(package.secret);
    s.group = storage::PersistedGroup{std::move(merged), std::move(secret)};
    group::mirror_policy_to_settings(&s.group->state, s.settings);
    return a;
}

SyncFollowUp follow_up(bool is_update, const Applied& a) {
    if (!is_update || !a.send_back) return SyncFollowUp::Nothing;
    if (a.changed) return SyncFollowUp::BroadcastToGroup;
    return a.policy_before == a.policy_after ? SyncFollowUp::ReplyToSender : SyncFollowUp::BroadcastToGroup;
}

}  // namespace

Task<Result<SyncFollowUp>> AppCore::apply_group_package(GroupPackage package, bool is_update) {
    CO_TRY_STATUS(group::validate_package(package));
    const std::uint64_t now_ms = clock.wall_ms();
    for (auto& tombstone : package.group.removed) tombstone.removed_at_ms = std::min(tombstone.removed_at_ms, now_ms);
    clamp_policy_time(package.group.internet, now_ms);

    const GroupMember me = local_member();
    auto displays = input().display_topology();

    if (group::is_removed(package.group.removed, me.public_key))
        co_return co_await leave_when_removed(*this, package, is_update);
    if (!is_update && !group::find_member(package.group.members, me.id)) {
        co_return fail("received a group update that does not include this computer");
    }

    // Merge, check and save as one change of the state.
    auto applied = update_state(
        [&](storage::PersistedState& s) {
            return merge_into_state(s, package, is_update, me, std::move(displays), now_ms);
        },
        Save::Always);
    if (!applied) co_return unexpected(std::move(applied).error());

    if (applied->changed) note_group_change();
    for (const auto& id : applied->departed) co_await forget_member(id);
    if (applied->policy_before.video && !applied->policy_after.video) {
        co_await revoke_relay_video("Preview over the Internet was turned off");
    }
    discovery().refresh();
    for (const auto& [id, name] : applied->arrived) {
        if (is_lan_fresh(id)) show_connection_pulse(id, name);
    }
    emit_snapshot();
    co_return follow_up(is_update, *applied);
}

Task<void> AppCore::broadcast_group() {
    auto sync = group_sync_message();
    if (!sync) co_return;
    co_await transport().broadcast(std::move(*sync));
}

Task<void> AppCore::revoke_relay_video(std::string reason) {
    if (internet_policy().video) co_return;
    const std::string self_id = identity().id;
    auto view = runtime.with_read([&](const RuntimeInternal& r) -> std::optional<std::pair<std::string, std::string>> {
        if (!r.video_lease) return std::nullopt;
        const auto& lease = *r.video_lease;
        if (lease.viewer_device_id == self_id) return std::pair{lease.id, lease.target_device_id};
        if (lease.target_device_id == self_id) return std::pair{lease.id, lease.viewer_device_id};
        return std::nullopt;
    });
    if (!view) co_return;
    const auto& [lease_id, peer_id] = *view;
    auto relayed = relay_video_lease.with([](const std::optional<std::string>& id) { return id; });
    if (connection_path(peer_id) == ConnectionPath::Relay || relayed == lease_id)
        co_await revoke_video(std::move(reason));
}

}  // namespace corvane::core

// The group and settings commands of the user interface: renaming, the
// layout, this computer's settings and the group's Internet policy.

#include "core/app_core.hpp"

#include "base/async/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace corvane::core {

namespace {

constexpr std::chrono::seconds kRelayHold{5};

// The trimmed name, or none when it is empty or longer than 48 characters.
std::optional<std::string> checked_name(std::string_view name) {
    if (!group::name_fits(name)) return std::nullopt;
    return std::string(trim_whitespace(name));
}

// The time of a new policy: now, and always after the one it replaces, whose
// time counts as at most one day ahead.
std::uint64_t policy_time(const std::optional<GroupInternetPolicy>& previous, std::uint64_t now_ms) {
    if (!previous) return now_ms;
    auto capped = std::min(previous->updated_at_ms, group::latest_policy_time(now_ms));
    return std::max(now_ms, capped == std::numeric_limits<std::uint64_t>::max() ? capped : capped + 1);
}

// Runs the announcement and the revocation side by side; whether the
// announcement finished in time.
Task<bool> announce_alongside(Task<bool> announce, Task<void> revoke) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (std::move(announce) && std::move(revoke));
}

}  // namespace

Result<GroupSettingsPatch> AppCore::read_group_settings_patch(const codec::JsonValue& argument) {
    static constexpr std::array<std::string_view, 2> kKeys = {"internetFallbackEnabled", "internetVideoEnabled"};
    if (const auto* object = argument.as_object()) {
        for (const auto& [key, value] : *object)
            if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
                return failf("unknown field `{}`, {}", key, codec::one_of(kKeys));
    }
    return codec::from_json_value<GroupSettingsPatch>(argument);
}

Task<Status> AppCore::rename_group(std::string name) {
    CO_TRY_STATUS(require_permissions());
    auto trimmed = checked_name(name);
    if (!trimmed) co_return fail("Group names must contain 1 to 48 characters");
    CO_TRY_STATUS(update_state([&](storage::PersistedState& s) -> Status {
        if (!s.group) return fail(std::string(group::kNotInGroup));
        auto& group = s.group->state;
        group.name = std::move(*trimmed);
        group.revision = raised_revision(group.revision);
        s.needs_group_name = false;
        return {};
    }, Save::Always));
    discovery().refresh();
    co_await broadcast_group();
    emit_snapshot();
    co_return Status{};
}

Task<Status> AppCore::rename_device(std::string name) {
    CO_TRY_STATUS(require_permissions());
    auto trimmed = checked_name(name);
    if (!trimmed) co_return fail("Computer names must contain 1 to 48 characters");
    bool member_renamed = false;
    CO_TRY_STATUS(update_state([&](storage::PersistedState& s) -> Status {
        auto& device = s.device;
        device.identity.name = *trimmed;
        device.custom_name = true;
        if (s.group) {
            auto& group = s.group->state;
            if (GroupMember* m = group::find_member(group.members, device.identity.id)) {
                m->name = *trimmed;
                group.revision = raised_revision(group.revision);
                member_renamed = true;
            }
        }
        return {};
    }, Save::Always));
    discovery().refresh();
    if (member_renamed) co_await broadcast_group();
    emit_snapshot();
    co_return Status{};
}

Task<Status> AppCore::update_layout(std::vector<LayoutNode> layout) {
    CO_TRY_STATUS(require_permissions());
    CO_TRY_STATUS(validate_layout(layout));
    CO_TRY_STATUS(update_state([&](storage::PersistedState& s) -> Status {
        if (!s.group) return fail(std::string(group::kNotInGroup));
        auto& group = s.group->state;
        if (!places_every_member_it_can(layout, group.members))
            return fail("The layout must include every group computer exactly once");
        group.layout = std::move(layout);
        group.revision = raised_revision(group.revision);
        return {};
    }, Save::Always));
    co_await broadcast_group();
    emit_snapshot();
    co_return Status{};
}

Task<Status> AppCore::update_settings(codec::JsonValue patch) {
    CO_TRY_STATUS(require_permissions());
    AppSettings next;
    bool paused_changed = false;
    bool member_updated = false;
    CO_TRY_STATUS(update_state([&](storage::PersistedState& s) -> Status {
        const bool old_paused = s.settings.sharing_paused;
        auto current = codec::to_json_value(s.settings);
        auto* merged = current.as_object();
        if (!merged) return fail("invalid saved settings");
        const auto* changes = patch.as_object();
        if (!changes) return fail("settings patch must be an object");
        // A shallow merge in key order; keys the settings do not know are ignored by the reader.
        for (const auto& [key, value] : *changes) (*merged)[key] = value;
        TRY_ASSIGN(next, codec::from_json_value<AppSettings>(current));

        next.input_enabled = true;
        next.clipboard_enabled = true;
        next.launch_minimized = true;
        next.internet_fallback_enabled = s.settings.internet_fallback_enabled;
        next.internet_video_enabled = s.settings.internet_video_enabled;

        paused_changed = next.sharing_paused != old_paused;
        if (paused_changed && s.group) {
            auto& group = s.group->state;
            if (GroupMember* m = group::find_member(group.members, s.device.identity.id)) {
                m->paused = next.sharing_paused;
                group.revision = raised_revision(group.revision);
                member_updated = true;
            }
        }
        s.settings = next;
        return {};
    }, Save::Always));

    if (auto login = shell().set_login_item(next.run_at_startup); !login)
        log::warn("could not update autostart: {:#}", login.error());

    const auto my_id = identity().id;
    const bool watching = runtime.with_read(
        [&](const RuntimeInternal& r) { return r.video_lease && r.video_lease->viewer_device_id == my_id; });
    if ((watching && !next.remote_view_enabled) || next.sharing_paused)
        co_await revoke_video("Remote view was turned off");
    if (next.sharing_paused) release_all_injected();
    if (paused_changed) {
        discovery().refresh();
        if (member_updated) co_await broadcast_group();
    }
    emit_snapshot();
    co_return Status{};
}

Task<Status> AppCore::update_group_settings(GroupSettingsPatch patch) {
    CO_TRY_STATUS(require_permissions());
    const auto my_id = identity().id;

    auto group_now = group_state();
    if (!group_now) co_return fail(std::string(group::kNotInGroup));
    const auto policy = group::effective_policy(&*group_now);
    const bool cur_f = policy.fallback;
    const bool cur_v = policy.video;
    const bool new_f = patch.internet_fallback_enabled.value_or(cur_f);
    if (!new_f && patch.internet_video_enabled.value_or(false))
        co_return fail("Turn on Internet fallback before allowing preview over the Internet");
    const bool new_v = patch.internet_video_enabled.value_or(cur_v) && new_f;
    if (new_f == cur_f && new_v == cur_v) co_return Status{};

    // While fallback goes off, the relay stays usable for control traffic
    // long enough to announce it.
    const bool turning_off = cur_f && !new_f;
    const MonoTime hold = clock.mono() + kRelayHold;
    if (turning_off) relay_hold.with([&](std::optional<MonoTime>& h) { h = hold; });

    Status changed = update_state([&](storage::PersistedState& s) -> Status {
        if (!s.group) return fail(std::string(group::kNotInGroup));
        auto& group = s.group->state;
        group.internet = GroupInternetPolicy{new_f, new_v, policy_time(group.internet, clock.wall_ms()), my_id};
        group::mirror_policy_to_settings(&group, s.settings);
        return {};
    }, Save::OrDrop);
    if (!changed) {
        if (turning_off) clear_relay_hold(hold);
        co_return changed;
    }
    emit_snapshot();

    // The broadcast is cancelled when it has not finished by the end of the hold.
    auto announce = within(clock, hold - clock.mono(), broadcast_group());
    bool announced = false;
    if (cur_v && !new_v)
        announced = co_await on_strand(
            announce_alongside(std::move(announce), revoke_relay_video("Preview over the Internet was turned off")));
    else announced = co_await std::move(announce);
    if (!announced) log::debug("group setting broadcast did not finish within the relay hold");
    if (turning_off) clear_relay_hold(hold);
    emit_snapshot();
    co_return Status{};
}

}  // namespace corvane::core

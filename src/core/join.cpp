// Joining: the requests this computer sends and the answers it expects, the
// requests other computers send here and this user's answer to them.

#include "core/app_core.hpp"

#include "base/async/async.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

#include <algorithm>

namespace corvane::core {

namespace {

constexpr std::string_view kLeaveGroupFirst = "Disconnect from the current group before joining another one.";
constexpr std::string_view kComputerGone = "That computer is no longer available";
constexpr std::string_view kRequestExpired = "This request has expired";

UtcTime utc_now(const Clock& clock) { return UtcTime::from_wall(clock.wall()); }

}  // namespace

// ---------------------------------------------------------------- requests sent from here

void OutgoingJoins::insert(std::string request_id, OutgoingJoin entry, UtcTime now) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.expiry <= now; });
    while (entries_.size() >= kMaxOutgoingJoins) {
        auto earliest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.expiry < b.second.expiry;
        });
        entries_.erase(earliest);
    }
    entries_.insert_or_assign(std::move(request_id), std::move(entry));
}

Result<OutgoingJoin> OutgoingJoins::take_matching(std::string_view request_id, std::string_view sender_key,
                                                  UtcTime now) {
    auto it = entries_.find(request_id);
    if (it == entries_.end()) return fail("join decision does not answer a request from this computer");
    if (it->second.target_key != sender_key) return fail("join decision came from a different computer");
    OutgoingJoin entry = std::move(it->second);
    entries_.erase(it);
    if (entry.expiry <= now) return fail("join decision arrived after the request expired");
    return entry;
}

Status join::validate_join_package(const OutgoingJoin& entry, std::string_view own_id, std::string_view own_key,
                                   const GroupPackage& package) {
    TRY_STATUS(group::validate_package(package));
    const GroupState& g = package.group;
    if (entry.requested_group_id && g.id != *entry.requested_group_id) {
        return fail("join decision is for a different group");
    }
    if (!group::find_member(g.members, own_id) || !group::find_member(g.members, entry.target_id)) {
        return fail("join decision must include this computer and the approving computer");
    }
    if (group::is_removed(g.removed, own_key)) return fail("join decision removes this computer");
    return {};
}

Task<Status> AppCore::request_join(std::string peer_id, std::optional<std::string> group_id) {
    CO_TRY_STATUS(require_permissions());
    if (state.with([](const storage::PersistedState& s) { return s.group.has_value(); })) {
        co_return fail(std::string(kLeaveGroupFirst));
    }
    auto target = endpoint(peer_id);
    if (!target) co_return fail(std::string(kComputerGone));
    if (group_id && target->group_id != group_id) {
        co_return fail("That group is no longer advertised by this computer.");
    }
    if (!group_id && target->group_id) co_return fail("Choose the advertised group instead of forming a new one.");
    if (!group::identity_matches_key(target->identity.id, target->identity.public_key)) {
        co_return fail(std::string(kComputerGone));
    }

    auto rotated = rotate_device_key_outside_group();
    if (!rotated) {
        log::warn("could not rotate the device key: {:#}", rotated.error());
    } else if (*rotated == KeyRotation::InGroup) {
        // A decision for an earlier request was applied since the test above.
        co_return fail(std::string(kLeaveGroupFirst));
    } else {
        pending_joins.with([](PendingJoins& table) { table.clear(); });
        discovery().refresh();
    }

    auto now = utc_now(clock);
    JoinRequest request{random_uuid_v4(),   identity(), group_id,
                        target->group_name, now,        now.plus_seconds(kJoinRequestLifeSeconds)};
    const std::string request_id = request.id;
    outgoing_joins.with([&](OutgoingJoins& table) {
        table.insert(request_id,
                     OutgoingJoin{target->identity.id, target->identity.public_key, group_id, request.expires_at}, now);
    });

    protocol::JoinRequestMessage message{std::move(request), listening_port, udp_port};
    auto sent = co_await transport().send_once(*target, protocol::WireMessage(std::move(message)));
    if (!sent) {
        outgoing_joins.with([&](OutgoingJoins& table) { table.remove(request_id); });
        co_return sent;
    }
    emit_snapshot();
    co_return Status{};
}

Task<Status> AppCore::accept_join_decision(protocol::JoinDecision decision, protocol::Key32 channel_key) {
    if (decision.approved && !decision.package) co_return fail("approved request did not include the group");
    auto sender_key = protocol::encode_key(channel_key);
    auto now = utc_now(clock);
    auto matched = outgoing_joins.with(
        [&](OutgoingJoins& table) { return table.take_matching(decision.request_id, sender_key, now); });
    if (!matched) co_return unexpected(std::move(matched).error());

    if (!decision.approved) {
        shell().notify("Connection request denied", decision.reason.value_or("The request was denied"));
        co_return Status{};
    }
    if (state.with([](const storage::PersistedState& s) { return s.group.has_value(); })) {
        co_return fail("join decision arrived after joining a group");
    }
    auto me = identity();
    CO_TRY_STATUS(join::validate_join_package(*matched, me.id, me.public_key, *decision.package));
    auto applied = co_await apply_group_package(std::move(*decision.package), false);
    if (!applied) co_return unexpected(std::move(applied).error());
    co_return Status{};
}

// ---------------------------------------------------------------- requests waiting here

Result<Admitted> admit_pending_join(PendingJoins& table, PendingJoin entry, UtcTime now) {
    JoinRequest& request = entry.request;
    auto limit = now.plus_seconds(kJoinRequestLifeSeconds);
    if (request.expires_at <= now) return fail("connection request already expired");
    request.received_at = now;
    request.expires_at = std::min(request.expires_at, limit);
    std::erase_if(table, [&](const auto& e) { return e.second.request.expires_at <= now; });
    bool replaced = false, same_computer = false;
    std::erase_if(table, [&](const auto& e) {
        const bool computer = e.second.request.from_device.id == request.from_device.id;
        if (!computer && e.second.reply.address != entry.reply.address) return false;
        replaced = true;
        same_computer = same_computer || computer;
        entry.shown_again = entry.shown_again || e.second.shown_again;
        return true;
    });
    Admitted admitted = Admitted::New;
    if (replaced) admitted = same_computer && !entry.shown_again ? Admitted::Repeated : Admitted::Replacement;
    if (admitted == Admitted::Repeated) entry.shown_again = true;
    if (table.size() >= kMaxPendingJoins) return fail("too many connection requests are waiting");
    std::string id = request.id;
    table.insert_or_assign(std::move(id), std::move(entry));
    return admitted;
}

std::optional<std::string> join_refusal(const GroupState* group, const JoinRequest& request) {
    if (!group) return std::nullopt;
    if (group::is_removed(group->removed, request.from_device.public_key)) {
        return "This computer was removed from the group. Update Corvane and ask to join again.";
    }
    if (!group::find_member(group->members, request.from_device.id) && group->members.size() >= kMaxJoinedMembers) {
        return fmt::format("This group already has the maximum of {} computers.", kMaxJoinedMembers);
    }
    return std::nullopt;
}

Result<Admitted> AppCore::add_pending_join(JoinRequest request, PeerEndpoint reply) {
    TRY_STATUS(require_permissions());
    if (!group::identity_matches_key(request.from_device.id, request.from_device.public_key)) {
        return fail("connection request has an invalid identity");
    }
    auto refusal = state.with([&](const storage::PersistedState& s) -> std::optional<std::string> {
        const GroupState* group = s.group ? &s.group->state : nullptr;
        if (!group && request.requested_group_id) return "requested group is not available";
        if (group && !request.requested_group_id) return "requester must join the current group";
        if (group && *request.requested_group_id != group->id) return "requested group does not match";
        return join_refusal(group, request);
    });
    if (refusal) return fail(std::move(*refusal));
    auto now = utc_now(clock);
    TRY_ASSIGN(const Admitted admitted, pending_joins.with([&](PendingJoins& table) {
        return admit_pending_join(table, PendingJoin{std::move(request), std::move(reply)}, now);
    }));
    emit_snapshot();
    // A replacement is in the popup already.
    if (announced(admitted)) shell().show_approval();
    return admitted;
}

void AppCore::expire_requests() {
    auto now = utc_now(clock);
    pending_joins.with([&](PendingJoins& table) {
        std::erase_if(table, [&](const auto& e) { return e.second.request.expires_at <= now; });
    });
}

namespace {

void forget_request(AppCore& core, const std::string& request_id) {
    core.pending_joins.with([&](PendingJoins& table) {
        if (auto it = table.find(request_id); it != table.end()) table.erase(it);
    });
}

// The group after admitting the requester into a copy of the saved one, or
// the refusal; `drop` tells whether the request goes with the refusal.
struct Admission {
    std::optional<GroupState> group;
    std::string refusal;
    bool drop = false;
};

Admission admit_into(GroupState group, const DeviceIdentity& requester) {
    if (group::is_removed(group.removed, requester.public_key)) {
        return {
            std::nullopt,
            fmt::format("{} was removed from this group. Update Corvane on it and ask to join again.", requester.name),
            true};
    }
    if (group::find_member(group.members, requester.id)) return {std::move(group), {}, false};
    if (group.members.size() >= kMaxJoinedMembers) {
        return {std::nullopt, fmt::format("This group already has the maximum of {} computers", kMaxJoinedMembers),
                true};
    }
    group.members.push_back(group::member_from_identity(requester));
    // A computer for which the grid has no free place joins without a node.
    (void)ensure_layout_members(group.layout, group.members);
    group.revision = raised_revision(group.revision);
    return {std::move(group), {}, false};
}

// A new group of this computer and the requester, with a fresh secret.
GroupPackage form_group(const DeviceIdentity& me, const DeviceIdentity& requester,
                        const std::vector<DisplayInfo>& displays) {
    std::vector<GroupMember> members{group::member_from_identity(me), group::member_from_identity(requester)};
    GroupState group{random_uuid_v4(),
                     storage::random_group_name(),
                     1,
                     members,
                     default_layout_with_topology(members, DisplayTopology{me.id, displays}),
                     group::new_group_policy(me.id),
                     {}};
    auto bytes = random_array<group::kGroupSecretBytes>();
    Bytes secret(bytes.begin(), bytes.end());
    secure_wipe(bytes.data(), bytes.size());
    return GroupPackage{std::move(group), std::move(secret)};
}

// The saved group with the requester admitted, for a request that names it
// or one that it holds already (a group formed for this requester by an
// approval that was not delivered: it goes again), else the refusal; `drop`
// tells whether the request goes with it.
Result<GroupPackage> grow_group(const storage::PersistedGroup& saved, const JoinRequest& request, bool& drop) {
    const auto& requested = request.requested_group_id;
    const bool named = requested && *requested == saved.state.id;
    const bool resend = !requested && group::find_member(saved.state.members, request.from_device.id);
    if (!named && !resend) return fail("This computer is already in a different group");
    auto admission = admit_into(saved.state, request.from_device);
    if (!admission.group) {
        drop = admission.drop;
        return fail(std::move(admission.refusal));
    }
    auto decoded = base64url_decode(saved.secret);
    if (!decoded) return fail("saved Corvane group secret is invalid");
    return GroupPackage{std::move(*admission.group), std::move(*decoded)};
}

// The saved state with the requester in its group, a group formed for it
// when there is none: the package its approval carries, or the refusal.
Result<GroupPackage> admit_into_state(storage::PersistedState& s, const JoinRequest& request,
                                      const std::vector<DisplayInfo>& displays, bool& drop) {
    const bool formed = !s.group;
    if (formed && request.requested_group_id) return fail("The requested group is not available on this computer");
    Result<GroupPackage> package = formed ? form_group(s.device.identity, request.from_device, displays)
                                          : grow_group(*s.group, request, drop);
    if (!package) return package;
    // A group delivered again still wants the name it wanted.
    s.needs_group_name = formed || (!request.requested_group_id && s.needs_group_name);
    s.group = storage::PersistedGroup{package->group, formed ? base64url_encode(package->secret) : s.group->secret};
    group::mirror_policy_to_settings(&s.group->state, s.settings);
    return package;
}

// Forgets the request and shows that it went.
void drop_request(AppCore& core, const std::string& request_id) {
    forget_request(core, request_id);
    core.emit_snapshot();
}

// The request waiting under `request_id`; none when there is none or it has
// expired (then it goes).
std::optional<PendingJoin> waiting_request(AppCore& core, const std::string& request_id) {
    auto entry = core.pending_joins.with([&](PendingJoins& table) -> std::optional<PendingJoin> {
        auto it = table.find(request_id);
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
    if (entry && entry->request.expires_at <= utc_now(core.clock)) {
        drop_request(core, request_id);
        return std::nullopt;
    }
    return entry;
}

// The answer to the request: an approval carries the group, a denial says so.
protocol::JoinDecision decision(AppCore& core, const std::string& request_id, std::optional<GroupPackage> package) {
    const bool approved = package.has_value();
    return protocol::JoinDecision{request_id,
                                  approved,
                                  approved ? std::nullopt : std::optional<std::string>("Connection denied"),
                                  std::move(package),
                                  core.identity(),
                                  core.listening_port,
                                  core.udp_port};
}

}  // namespace

Task<Status> AppCore::respond_to_join(std::string request_id, bool approved) {
    if (approved) CO_TRY_STATUS(require_permissions());
    auto entry = waiting_request(*this, request_id);
    if (!entry) co_return fail(std::string(kRequestExpired));
    auto self = shared_from_this();

    if (!approved) {
        (void)co_await transport().send_once(entry->reply, protocol::WireMessage(decision(*this, request_id, {})));
        drop_request(*this, request_id);
        co_return Status{};
    }
    const DeviceIdentity requester = entry->request.from_device;
    if (!group::identity_matches_key(requester.id, requester.public_key)) {
        drop_request(*this, request_id);
        co_return fail("This computer cannot join the group");
    }

    // Decide, change and save as one change of the state; refusals leave the
    // saved state as it was, and some take the request with them.
    bool drop = false;
    const auto displays = input().display_topology();
    auto admitted = update_state(
        [&](storage::PersistedState& s) { return admit_into_state(s, entry->request, displays, drop); }, Save::Always);
    if (!admitted) {
        if (drop) drop_request(*this, request_id);
        co_return unexpected(std::move(admitted).error());
    }
    note_group_change();

    auto approval = decision(*this, request_id, std::move(*admitted));
    CO_TRY_STATUS(co_await transport().send_once(entry->reply, protocol::WireMessage(std::move(approval))));
    show_connection_pulse(requester.id, requester.name);
    forget_request(*this, request_id);
    discovery().refresh();
    co_await broadcast_group();
    emit_snapshot();
    co_return Status{};
}

Task<std::optional<std::string>> AppCore::respond_to_join_command(std::string request_id, bool approved) {
    auto answered = co_await respond_to_join(std::move(request_id), approved);
    // A refused answer leaves the approval window to say why (its page
    // follows the view state, and closes itself once nothing is left).
    if (answered) shell().hide_approval();
    if (approved && answered && state.with([](const storage::PersistedState& s) { return s.needs_group_name; }))
        shell().show_main();
    if (pending_joins.with([](const PendingJoins& table) { return !table.empty(); })) shell().show_approval();
    if (!answered) co_return answered.error().message();
    co_return std::nullopt;
}

}  // namespace corvane::core

#include "core/group.hpp"

#include "base/text.hpp"
#include "core/layout.hpp"
#include "model/codec/writers.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace corvane::core::group {

namespace {

using protocol::Key32;

// The seven small-order points of Curve25519, little-endian, top bit clear:
// 0, 1, the two points of order 8, and p - 1, p, p + 1 for p = 2^255 - 19.
constexpr std::array<Key32, 7> kSmallOrderPoints = {{
    {},
    {1},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

Result<Key32> usable_device_key(std::string_view public_key) {
    TRY_ASSIGN(Key32 key, decode_device_key(public_key));
    Key32 masked = key;
    masked[31] &= 0x7f;
    if (std::find(kSmallOrderPoints.begin(), kSmallOrderPoints.end(), masked) != kSmallOrderPoints.end())
        return fail("device public key is a low-order point");
    return key;
}

int enabled_flags(const GroupInternetPolicy& p) {
    return int{p.fallback_enabled} + int{p.fallback_enabled && p.video_enabled};
}

GroupInternetPolicy with_effective_video(GroupInternetPolicy p) {
    p.video_enabled = p.fallback_enabled && p.video_enabled;
    return p;
}

// The policy of a merge; it does not depend on which copy won the revision.
std::optional<GroupInternetPolicy> merged_policy(const std::optional<GroupInternetPolicy>& local,
                                                 const std::optional<GroupInternetPolicy>& received) {
    if (!local && !received) return std::nullopt;
    if (!local) return with_effective_video(*received);
    if (!received) return with_effective_video(*local);
    bool take_received;
    if (local->updated_at_ms != received->updated_at_ms) take_received = received->updated_at_ms > local->updated_at_ms;
    else if (enabled_flags(*local) != enabled_flags(*received))
        take_received = enabled_flags(*received) < enabled_flags(*local);
    else take_received = received->updated_by > local->updated_by;
    return with_effective_video(take_received ? *received : *local);
}

bool same_member_fields(const GroupMember& a, const GroupMember& b) {
    return a.name == b.name && a.platform == b.platform && a.public_key == b.public_key && a.paused == b.paused;
}

KeySet tombstone_keys(std::span<const RemovedMember> removed) {
    KeySet keys;
    for (const auto& r : removed) keys.insert(r.public_key);
    return keys;
}

bool revision_bump_due(const GroupState& merged, const GroupState& received, const GroupMember& self,
                       bool local_tie_win) {
    if (local_tie_win) return true;
    const GroupMember* own = find_member(received.members, self.id);
    if (!own || !same_member_fields(*own, self)) return true;
    std::unordered_set<std::string_view> received_ids;
    for (const auto& m : received.members) received_ids.insert(m.id);
    for (const auto& m : merged.members)
        if (!received_ids.contains(m.id)) return true;
    KeySet received_keys = tombstone_keys(received.removed);
    for (const auto& r : merged.removed)
        if (!received_keys.contains(r.public_key)) return true;
    return merged.internet != received.internet;
}

MergeOutcome merge_without_local(GroupState received, const GroupMember& self, std::vector<DisplayInfo> displays) {
    if (received.internet) received.internet = with_effective_video(*received.internet);
    received.removed = merge_removed({}, received.removed, member_keys({received.members}));
    KeySet removed = tombstone_keys(received.removed);
    std::erase_if(received.members,
                  [&](const GroupMember& m) { return m.id != self.id && removed.contains(m.public_key); });
    if (GroupMember* own = find_member(received.members, self.id)) *own = self;
    received.layout = finish_layout(std::move(received.layout), received.members, self.id, std::move(displays));
    return MergeOutcome{std::move(received), false};
}

}  // namespace

Result<Key32> decode_device_key(std::string_view public_key) {
    TRY_ASSIGN(Bytes bytes, protocol::decode_key(public_key));
    if (bytes.size() != 32) return fail("device public key must be 32 bytes");
    Key32 key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

bool identity_matches_key(std::string_view id, std::string_view public_key) {
    // The trust check of every real-time event asks this of the same member:
    // the last pair that matched on this thread is kept, since the hash is
    // the costly part and a pair that matched always matches.
    thread_local std::string matched_id, matched_key;
    if (!matched_id.empty() && id == matched_id && public_key == matched_key) return true;
    auto key = usable_device_key(public_key);
    if (!key || protocol::device_id_of_key(*key) != id) return false;
    matched_id = id;
    matched_key = public_key;
    return true;
}

bool name_fits(std::string_view name) {
    const auto trimmed = trim_whitespace(name);
    return !trimmed.empty() && is_valid_utf8(trimmed) && utf8_length(trimmed) <= kMaxNameChars;
}

std::string name_within_rule(std::string_view name, std::string_view blank) {
    if (name_fits(name)) return std::string(name);
    const auto cut = trim_whitespace(first_characters(trim_whitespace(name), kMaxNameChars));
    return std::string(name_fits(cut) ? cut : blank);
}

bool keep_names_within_rule(DeviceIdentity& self, GroupState* group, const BlankNames& blank) {
    bool changed = false;
    auto keep = [&](std::string& name, std::string_view blank_name) {
        if (name_fits(name)) return;
        name = name_within_rule(name, blank_name);
        changed = true;
    };
    keep(self.name, blank.computer);
    if (!group) return changed;
    keep(group->name, blank.group);
    for (GroupMember& m : group->members) keep(m.name, blank.computer);
    return changed;
}

GroupMember member_from_identity(const DeviceIdentity& identity) {
    return GroupMember{identity.id, identity.name, identity.platform, identity.public_key, true, false, 0};
}

const GroupMember* find_member(std::span<const GroupMember> members, std::string_view id) {
    auto it = std::find_if(members.begin(), members.end(), [&](const GroupMember& m) { return m.id == id; });
    return it == members.end() ? nullptr : &*it;
}

GroupMember* find_member(std::vector<GroupMember>& members, std::string_view id) {
    return const_cast<GroupMember*>(find_member(std::span<const GroupMember>(members), id));
}

bool is_removed(std::span<const RemovedMember> removed, std::string_view public_key) {
    return std::any_of(removed.begin(), removed.end(),
                       [&](const RemovedMember& r) { return r.public_key == public_key; });
}

Status validate_package(const GroupPackage& package) {
    const GroupState& g = package.group;
    if (package.secret.size() != kGroupSecretBytes) return fail("received an invalid group key");
    if (trim_whitespace(g.id).empty() || trim_whitespace(g.name).empty())
        return fail("received a group without an id or name");
    // What the group's members advertise must fit a beacon and a TXT entry.
    if (g.id.size() > kMaxGroupIdBytes) return fail("received a group with an invalid id");
    if (!name_fits(g.name)) return fail("received a group with an invalid name");
    if (g.revision > kMaxRevision) return fail("received a group with an invalid revision");
    if (g.members.empty() || g.members.size() > kMaxReceivedMembers)
        return fail("received a group with an invalid member count");
    std::unordered_set<std::string_view> ids;
    for (const auto& m : g.members) {
        if (!identity_matches_key(m.id, m.public_key)) return fail("received a group member with an invalid identity");
        if (!name_fits(m.name)) return fail("received a group member with an invalid name");
        if (!ids.insert(m.id).second) return fail("received a group with a duplicate member");
    }
    if (g.removed.size() > kMaxReceivedTombstones) return fail("received invalid group removals");
    for (const auto& r : g.removed)
        if (!decode_device_key(r.public_key)) return fail("received invalid group removals");
    if (g.internet && g.internet->updated_by.size() > kMaxPolicyAuthorBytes)
        return fail("received an invalid group policy");
    return {};
}

std::string shared_content_key(const GroupState& group) {
    using NodeKey = std::tuple<std::string_view, std::uint64_t, std::uint64_t>;
    std::vector<NodeKey> nodes;
    nodes.reserve(group.layout.size());
    for (const auto& n : group.layout)
        nodes.emplace_back(n.device_id, std::bit_cast<std::uint64_t>(n.x), std::bit_cast<std::uint64_t>(n.y));
    std::sort(nodes.begin(), nodes.end());

    using MemberKey = std::tuple<std::string_view, std::string_view, std::string_view, bool>;
    std::vector<MemberKey> members;
    members.reserve(group.members.size());
    for (const auto& m : group.members) members.emplace_back(m.id, m.name, m.public_key, m.paused);
    std::sort(members.begin(), members.end());

    std::string out;
    codec::JsonWriter w(out);
    w.begin_array();
    w.string(group.name);
    w.begin_array();
    for (const auto& [id, x, y] : nodes) {
        w.begin_array();
        w.string(id);
        w.uinteger(x);
        w.uinteger(y);
        w.end_array();
    }
    w.end_array();
    w.begin_array();
    for (const auto& [id, name, key, paused] : members) {
        w.begin_array();
        w.string(id);
        w.string(name);
        w.string(key);
        w.boolean(paused);
        w.end_array();
    }
    w.end_array();
    w.end_array();
    return out;
}

KeySet member_keys(std::initializer_list<std::span<const GroupMember>> lists) {
    KeySet keys;
    for (auto list : lists)
        for (const auto& m : list) keys.insert(m.public_key);
    return keys;
}

std::vector<RemovedMember> merge_removed(std::span<const RemovedMember> local, std::span<const RemovedMember> received,
                                         const KeySet& kept_keys) {
    std::unordered_map<std::string_view, std::uint64_t> earliest;
    for (auto list : {local, received})
        for (const auto& r : list) {
            auto [it, inserted] = earliest.try_emplace(r.public_key, r.removed_at_ms);
            if (!inserted) it->second = std::min(it->second, r.removed_at_ms);
        }
    std::vector<RemovedMember> merged;
    merged.reserve(earliest.size());
    for (const auto& [key, at] : earliest) merged.push_back(RemovedMember{std::string(key), at});
    std::sort(merged.begin(), merged.end(), [](const RemovedMember& a, const RemovedMember& b) {
        return std::tie(a.removed_at_ms, a.public_key) < std::tie(b.removed_at_ms, b.public_key);
    });

    if (merged.size() <= kMaxKeptTombstones) return merged;
    std::size_t kept_for_members = static_cast<std::size_t>(std::count_if(
        merged.begin(), merged.end(), [&](const RemovedMember& r) { return kept_keys.contains(r.public_key); }));
    std::size_t others = merged.size() - kept_for_members;
    std::size_t room = kMaxKeptTombstones > kept_for_members ? kMaxKeptTombstones - kept_for_members : 0;
    std::size_t drop = others > room ? others - room : 0;
    std::erase_if(merged, [&](const RemovedMember& r) {
        if (drop == 0 || kept_keys.contains(r.public_key)) return false;
        --drop;
        return true;
    });
    return merged;
}

std::uint64_t latest_policy_time(std::uint64_t now_ms) {
    constexpr std::uint64_t kAheadMs = 86'400'000;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return now_ms > kMax - kAheadMs ? kMax : now_ms + kAheadMs;
}

GroupInternetPolicy seeded_policy(const AppSettings& settings, std::string updated_by) {
    bool fallback = settings.internet_fallback_enabled;
    bool video = fallback && settings.internet_video_enabled;
    std::uint64_t at = video ? 1 : fallback ? 2 : 3;
    return GroupInternetPolicy{fallback, video, at, std::move(updated_by)};
}

GroupInternetPolicy new_group_policy(std::string updated_by) {
    return GroupInternetPolicy{false, false, 3, std::move(updated_by)};
}

EffectivePolicy effective_policy(const GroupState* group) {
    if (!group || !group->internet) return {};
    const auto& p = *group->internet;
    return EffectivePolicy{p.fallback_enabled, p.fallback_enabled && p.video_enabled};
}

bool mirror_policy_to_settings(const GroupState* group, AppSettings& settings) {
    if (!group || !group->internet) return false;
    EffectivePolicy p = effective_policy(group);
    bool changed = settings.internet_fallback_enabled != p.fallback || settings.internet_video_enabled != p.video;
    settings.internet_fallback_enabled = p.fallback;
    settings.internet_video_enabled = p.video;
    return changed;
}

std::vector<LayoutNode> finish_layout(std::vector<LayoutNode> layout, std::span<const GroupMember> members,
                                      std::string_view self_id, std::vector<DisplayInfo> displays) {
    if (validate_layout(layout)) {
        bool all_placed = ensure_layout_members(layout, members).empty();
        // New displays may free cells that a member found taken a moment ago.
        if (apply_topology_to_layout(layout, self_id, displays) && !all_placed) ensure_layout_members(layout, members);
        if (validate_layout(layout)) return layout;
    }
    return default_layout_with_topology(members, DisplayTopology{std::string(self_id), std::move(displays)});
}

MergeOutcome merge_group_states(const GroupState* local, GroupState received, const GroupMember& self,
                                std::vector<DisplayInfo> displays) {
    if (!local) return merge_without_local(std::move(received), self, std::move(displays));

    bool received_wins;
    bool local_tie_win = false;
    if (local->revision != received.revision) {
        received_wins = received.revision > local->revision;
    } else {
        std::string local_key = shared_content_key(*local);
        std::string received_key = shared_content_key(received);
        received_wins = received_key >= local_key;
        local_tie_win = !received_wins;
    }
    const GroupState& winner = received_wins ? received : *local;
    const GroupState& loser = received_wins ? *local : received;

    GroupState merged;
    merged.id = local->id;
    merged.name = winner.name;
    merged.internet = merged_policy(local->internet, received.internet);
    merged.removed = merge_removed(local->removed, received.removed, member_keys({local->members, received.members}));

    KeySet removed = tombstone_keys(merged.removed);
    std::unordered_set<std::string_view> ids;
    for (const auto* list : {&winner.members, &loser.members})
        for (const auto& m : *list) {
            if (ids.contains(m.id)) continue;
            if (m.id == self.id) {
                merged.members.push_back(self);
            } else if (removed.contains(m.public_key)) {
                continue;
            } else {
                merged.members.push_back(m);
            }
            ids.insert(m.id);
        }
    if (!ids.contains(self.id)) merged.members.push_back(self);

    std::vector<LayoutNode> layout = winner.layout;
    for (auto& node : layout) {
        if (!node.displays.empty()) continue;
        if (const LayoutNode* local_node = find_node(local->layout, node.device_id))
            node.displays = local_node->displays;
    }
    merged.layout = finish_layout(std::move(layout), merged.members, self.id, std::move(displays));

    bool bump = revision_bump_due(merged, received, self, local_tie_win);
    std::uint64_t revision = std::max(local->revision, received.revision);
    merged.revision = bump ? raised_revision(revision) : std::min(revision, kMaxRevision);
    bool send_back = bump || received.revision < local->revision;
    return MergeOutcome{std::move(merged), send_back};
}

void remove_member_with_tombstone(GroupState& group, const GroupMember& removed, std::uint64_t now_ms) {
    RemovedMember tombstone{removed.public_key, now_ms};
    group.removed = merge_removed(group.removed, std::span(&tombstone, 1), KeySet{removed.public_key});
    std::erase_if(group.members, [&](const GroupMember& m) { return m.id == removed.id; });
    std::erase_if(group.layout, [&](const LayoutNode& n) { return n.device_id == removed.id; });
    group.revision = raised_revision(group.revision);
}

std::optional<GroupPackage> removal_notice_package(const GroupState& group, const GroupMember& sender,
                                                   std::string_view removed_key) {
    auto tombstone = std::find_if(group.removed.begin(), group.removed.end(),
                                  [&](const RemovedMember& r) { return r.public_key == removed_key; });
    if (tombstone == group.removed.end()) return std::nullopt;
    GroupState notice;
    notice.id = group.id;
    notice.name = group.name;
    notice.revision = group.revision;
    notice.members = {sender};
    for (const auto& node : group.layout)
        if (node.device_id == sender.id) notice.layout.push_back(node);
    notice.removed = {*tombstone};
    // The removed computer never uses the secret, and it is no longer trusted with it.
    return GroupPackage{std::move(notice), Bytes(kGroupSecretBytes, 0)};
}

}  // namespace corvane::core::group

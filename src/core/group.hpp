#pragma once
// What a group received from another computer means for this one: package
// checks, the merge of two copies of a group, tombstones, the group Internet
// policy and removal. Pure functions on the records; no locks, no I/O.

#include "base/result.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"
#include "protocol/keys.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvane::core::group {

inline constexpr std::size_t kMaxReceivedMembers = 256;
inline constexpr std::size_t kMaxReceivedTombstones = 1024;
inline constexpr std::size_t kMaxKeptTombstones = 256;
inline constexpr std::size_t kMaxPolicyAuthorBytes = 64;
inline constexpr std::size_t kGroupSecretBytes = 32;
// The refusal of a command that needs a group when this computer has none.
inline constexpr std::string_view kNotInGroup = "This computer is not connected to a group";

// The 32 bytes of a key text: strict unpadded URL-safe base64. Fails with
// "invalid device public key" or "device public key must be 32 bytes".
Result<protocol::Key32> decode_device_key(std::string_view public_key);

// True when the key is a usable X25519 key (not a small-order point) and the
// id is the device id derived from it.
bool identity_matches_key(std::string_view id, std::string_view public_key);

// Group and computer names have 1 to 48 characters of valid UTF-8 once the
// white space around them is trimmed.
inline constexpr std::size_t kMaxNameChars = 48;
bool name_fits(std::string_view name);

// A name as the rule keeps it: one that fits stays as it is; a longer one is
// trimmed and cut to 48 characters where a character starts (as the
// advertisement cuts it); one with nothing left becomes `blank`.
std::string name_within_rule(std::string_view name, std::string_view blank);

// What a blank name becomes: a computer's as when its host name cannot be
// read, a group's as a group's that a join forms.
struct BlankNames {
    std::string_view computer;
    std::string_view group;
};
// Brings this computer's name, its group's and every member's to the rule
// (name_within_rule), which every member checks in a received group: a state
// saved before then may hold longer names. True when one changed.
bool keep_names_within_rule(DeviceIdentity& self, GroupState* group, const BlankNames& blank);

// The identity as a member: online, not paused, last seen 0.
GroupMember member_from_identity(const DeviceIdentity& identity);

// The first member with this id; nullptr when there is none.
const GroupMember* find_member(std::span<const GroupMember> members, std::string_view id);
GroupMember* find_member(std::vector<GroupMember>& members, std::string_view id);

// Whether some tombstone has exactly this key.
bool is_removed(std::span<const RemovedMember> removed, std::string_view public_key);

// A group id is a UUID (36 characters); a received one may have at most this many bytes.
inline constexpr std::size_t kMaxGroupIdBytes = 64;

// The checks of a received package, first failure first; the group's name
// and its members' names keep the name rule.
Status validate_package(const GroupPackage& package);

// Compact JSON of the name, layout positions and members, sorted; breaks the
// tie between two copies of a group at equal revisions.
std::string shared_content_key(const GroupState& group);

using KeySet = std::unordered_set<std::string>;

// The public keys of the members of the given lists.
KeySet member_keys(std::initializer_list<std::span<const GroupMember>> lists);

// One tombstone per key at its earliest time, sorted by time then key, and
// trimmed to 256 by dropping the oldest whose key is not in kept_keys.
std::vector<RemovedMember> merge_removed(std::span<const RemovedMember> local, std::span<const RemovedMember> received,
                                         const KeySet& kept_keys);

// The latest time a policy may carry: one day after now, saturating.
std::uint64_t latest_policy_time(std::uint64_t now_ms);

// A policy from this computer's settings, ranked below any policy set by a
// user and, among seeded ones, below those granting less.
GroupInternetPolicy seeded_policy(const AppSettings& settings, std::string updated_by);
// The policy of a group this computer founds: everything off.
GroupInternetPolicy new_group_policy(std::string updated_by);

struct EffectivePolicy {
    bool fallback = false;
    bool video = false;
    friend bool operator==(const EffectivePolicy&, const EffectivePolicy&) = default;
};
// Both off without a group (nullptr) or without a policy.
EffectivePolicy effective_policy(const GroupState* group);
// Copies the group's policy into the two Internet settings; true when one changed.
bool mirror_policy_to_settings(const GroupState* group, AppSettings& settings);

// Keeps a valid layout, completed for the members and this computer's
// displays, or builds the default one.
std::vector<LayoutNode> finish_layout(std::vector<LayoutNode> layout, std::span<const GroupMember> members,
                                      std::string_view self_id, std::vector<DisplayInfo> displays);

struct MergeOutcome {
    GroupState group;
    // The merged group holds something the received one lacks, or the
    // received revision was behind: the sender should get it back.
    bool send_back = false;
};

// Merges a received group into the local one (nullptr without a local group).
// `self` is this computer's member record, `displays` its display list.
MergeOutcome merge_group_states(const GroupState* local, GroupState received, const GroupMember& self,
                                std::vector<DisplayInfo> displays);

// Tombstones the member at `now_ms`, drops its entries and node, raises the revision.
void remove_member_with_tombstone(GroupState& group, const GroupMember& removed, std::uint64_t now_ms);

// The package that tells a removed computer it was removed: only the sender,
// its nodes and the tombstone of that key, and no group secret (32 zero
// bytes). None when the group has no tombstone for the key.
std::optional<GroupPackage> removal_notice_package(const GroupState& group, const GroupMember& sender,
                                                   std::string_view removed_key);

}  // namespace corvane::core::group

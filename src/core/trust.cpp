#include "core/trust.hpp"

#include "core/group.hpp"

#include <type_traits>
#include <variant>

namespace corvane::core::trust {

namespace {

using protocol::WireMessage;

std::optional<Refusal> refuse(std::string text) { return Refusal{std::move(text)}; }

bool is_member(const Facts& facts, std::string_view id) {
    return facts.group && group::find_member(facts.group->members, id);
}

bool trusted(const Facts& facts, const Sender& sender) {
    return trusted_member(facts.group, facts.self_id, sender.device_id, sender.key) != nullptr;
}

std::optional<Refusal> identity_refusal(const DeviceIdentity& identity, const Sender& sender) {
    if (auto verified = verify_identity(identity, sender.key); !verified) return refuse(verified.error().message());
    return std::nullopt;
}

constexpr std::string_view kOnlyLocal = "joining is accepted only over the local network";
constexpr std::string_view kNoInternetVideo = "video over the Internet is turned off";

}  // namespace

Needs needs(const WireMessage& message) {
    return std::visit(
        [](const auto& m) -> Needs {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, protocol::LeaseGranted>) return {.coordinator = true};
            else if constexpr (std::is_same_v<M, protocol::LeaseRevoked>) return {.coordinator = true, .lease = true};
            else if constexpr (std::is_same_v<M, protocol::VideoStreamRequest> ||
                               std::is_same_v<M, protocol::VideoStreamStart>)
                return {.lease = true};
            else return {};
        },
        message);
}

Status verify_identity(const DeviceIdentity& identity, std::span<const std::uint8_t> key) {
    if (identity.id != protocol::device_id_of_key(key) || identity.public_key != protocol::encode_key(key))
        return fail("device identity did not match secure channel");
    return {};
}

bool is_trusted(const GroupState& group, std::string_view self_id, const GroupMember& member) {
    return member.id != self_id && !group::is_removed(group.removed, member.public_key) &&
           group::identity_matches_key(member.id, member.public_key);
}

const GroupMember* trusted_member(const GroupState* group, std::string_view self_id, std::string_view device_id,
                                  std::span<const std::uint8_t> key) {
    if (!group) return nullptr;
    const GroupMember* m = group::find_member(group->members, device_id);
    // The key comparison is cheap and fails first; the id rule hashes.
    if (!m || m->public_key != protocol::encode_key(key) || !is_trusted(*group, self_id, *m)) return nullptr;
    return m;
}

namespace {

// Each kind of message by its own rule.

std::optional<Refusal> refusal_of(const protocol::JoinRequestMessage& m, const Sender& sender, const Facts&) {
    if (!sender.over_lan) return refuse(std::string(kOnlyLocal));
    return identity_refusal(m.request.from_device, sender);
}

std::optional<Refusal> refusal_of(const protocol::JoinDecision& m, const Sender& sender, const Facts&) {
    if (!sender.over_lan) return refuse(std::string(kOnlyLocal));
    return identity_refusal(m.sender, sender);
}

std::optional<Refusal> refusal_of(const protocol::GroupSync& m, const Sender& sender, const Facts& facts) {
    if (auto refused = identity_refusal(m.sender, sender)) return refused;
    if (!facts.group) return refuse("group updates are accepted only from the current group");
    if (m.package.group.id != facts.group->id) return refuse("untrusted group update");
    if (!trusted(facts, sender)) return Refusal{"untrusted group update", true};
    return std::nullopt;
}

std::optional<Refusal> refusal_of(const protocol::MemberLeft& m, const Sender& sender, const Facts&) {
    if (m.device_id != sender.device_id) return refuse("member identity did not match secure channel");
    return std::nullopt;
}

std::optional<Refusal> refusal_of(const protocol::Clipboard& m, const Sender& sender, const Facts& facts) {
    if (m.value.origin_device_id != sender.device_id || !trusted(facts, sender))
        return refuse("untrusted clipboard sender");
    return std::nullopt;
}

std::optional<Refusal> refusal_of(const protocol::LeaseProposal& m, const Sender& sender, const Facts& facts) {
    if (m.viewer_device_id != sender.device_id || !trusted(facts, sender) || !is_member(facts, m.target_device_id))
        return refuse("untrusted remote-view proposal");
    return std::nullopt;
}

std::optional<Refusal> refusal_of(const protocol::LeaseGranted&, const Sender& sender, const Facts& facts) {
    if (facts.coordinator != sender.device_id)
        return refuse("remote-view lease was not issued by the group coordinator");
    return std::nullopt;
}

std::optional<Refusal> refusal_of(const protocol::LeaseRevoked&, const Sender& sender, const Facts& facts) {
    const auto* lease = facts.lease;
    if (!lease || (sender.device_id != lease->target_device_id && sender.device_id != lease->viewer_device_id &&
                   facts.coordinator != sender.device_id))
        return refuse("untrusted remote-view revocation");
    return std::nullopt;
}

std::optional<Refusal> refusal_of(const protocol::VideoStreamRequest& m, const Sender& sender, const Facts& facts) {
    if (!sender.over_lan && !facts.internet_video) return refuse(std::string(kNoInternetVideo));
    const auto* lease = facts.lease;
    if (!lease || lease->id != m.lease_id || lease->viewer_device_id != sender.device_id ||
        lease->target_device_id != m.target_device_id || m.target_device_id != facts.self_id)
        return refuse("unexpected video stream request");
    return std::nullopt;
}

std::optional<Refusal> refusal_of(const protocol::VideoPathProbe&, const Sender& sender, const Facts& facts) {
    if (!sender.over_lan && !facts.internet_video) return refuse(std::string(kNoInternetVideo));
    return std::nullopt;
}

std::optional<Refusal> refusal_of(const protocol::VideoStreamStart& m, const Sender& sender, const Facts& facts) {
    const auto* lease = facts.lease;
    if (m.target_device_id != sender.device_id || !lease || lease->id != m.lease_id ||
        lease->target_device_id != m.target_device_id)
        return refuse("unexpected video stream");
    return std::nullopt;
}

std::optional<Refusal> refusal_of(const protocol::VideoFrame& m, const Sender& sender, const Facts&) {
    if (m.target_device_id != sender.device_id) return refuse("video source did not match secure channel");
    return std::nullopt;
}

std::optional<Refusal> refusal_of(const protocol::Realtime&, const Sender& sender, const Facts& facts) {
    if (!trusted(facts, sender)) return refuse("untrusted real-time input sender");
    return std::nullopt;
}

// Anyone on an authenticated channel; a message kind without a rule does
// not compile.
template <typename M>
    requires std::is_same_v<M, protocol::Ping> || std::is_same_v<M, protocol::Pong> ||
             std::is_same_v<M, protocol::VideoPathReady>
std::optional<Refusal> refusal_of(const M&, const Sender&, const Facts&) {
    return std::nullopt;
}

}  // namespace

std::optional<Refusal> check(const WireMessage& message, const Sender& sender, const Facts& facts) {
    return std::visit([&](const auto& m) { return refusal_of(m, sender, facts); }, message);
}

}  // namespace corvane::core::trust

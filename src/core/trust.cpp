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

std::optional<Refusal> check(const WireMessage& message, const Sender& sender, const Facts& facts) {
    return std::visit(
        [&](const auto& m) -> std::optional<Refusal> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, protocol::JoinRequestMessage>) {
                if (!sender.over_lan) return refuse(std::string(kOnlyLocal));
                return identity_refusal(m.request.from_device, sender);
            } else if constexpr (std::is_same_v<M, protocol::JoinDecision>) {
                if (!sender.over_lan) return refuse(std::string(kOnlyLocal));
                return identity_refusal(m.sender, sender);
            } else if constexpr (std::is_same_v<M, protocol::GroupSync>) {
                if (auto refused = identity_refusal(m.sender, sender)) return refused;
                if (!facts.group) return refuse("group updates are accepted only from the current group");
                if (m.package.group.id != facts.group->id) return refuse("untrusted group update");
                if (!trusted(facts, sender)) return Refusal{"untrusted group update", true};
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, protocol::MemberLeft>) {
                if (m.device_id != sender.device_id) return refuse("member identity did not match secure channel");
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, protocol::Clipboard>) {
                if (m.value.origin_device_id != sender.device_id || !trusted(facts, sender))
                    return refuse("untrusted clipboard sender");
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, protocol::LeaseProposal>) {
                if (m.viewer_device_id != sender.device_id || !trusted(facts, sender) ||
                    !is_member(facts, m.target_device_id))
                    return refuse("untrusted remote-view proposal");
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, protocol::LeaseGranted>) {
                if (facts.coordinator != sender.device_id)
                    return refuse("remote-view lease was not issued by the group coordinator");
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, protocol::LeaseRevoked>) {
                const auto* lease = facts.lease;
                if (!lease || (sender.device_id != lease->target_device_id &&
                               sender.device_id != lease->viewer_device_id && facts.coordinator != sender.device_id))
                    return refuse("untrusted remote-view revocation");
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, protocol::VideoStreamRequest>) {
                if (!sender.over_lan && !facts.internet_video) return refuse(std::string(kNoInternetVideo));
                const auto* lease = facts.lease;
                if (!lease || lease->id != m.lease_id || lease->viewer_device_id != sender.device_id ||
                    lease->target_device_id != m.target_device_id || m.target_device_id != facts.self_id)
                    return refuse("unexpected video stream request");
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, protocol::VideoPathProbe>) {
                if (!sender.over_lan && !facts.internet_video) return refuse(std::string(kNoInternetVideo));
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, protocol::VideoStreamStart>) {
                const auto* lease = facts.lease;
                if (m.target_device_id != sender.device_id || !lease || lease->id != m.lease_id ||
                    lease->target_device_id != m.target_device_id)
                    return refuse("unexpected video stream");
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, protocol::VideoFrame>) {
                if (m.target_device_id != sender.device_id) return refuse("video source did not match secure channel");
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, protocol::Realtime>) {
                if (!trusted(facts, sender)) return refuse("untrusted real-time input sender");
                return std::nullopt;
            } else {
                // Ping, Pong, VideoPathReady: anyone on an authenticated channel.
                return std::nullopt;
            }
        },
        message);
}

}  // namespace corvane::core::trust

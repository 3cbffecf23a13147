#pragma once
// Who may send what: the checks a received message passes before anything
// acts on it, as pure functions of the message, the sender that the
// channel's handshake proved and what this computer holds at that moment (its
// group, the coordinator, the active lease, the Internet video switch). The
// message loop of the peer connections and the core's tests use the same
// ones. Not here: what a message then does (the core's operations), nor the
// checks that belong to that doing (a join request's admission, the replay
// guard, the pause rules).

#include "base/result.hpp"
#include "model/records.hpp"
#include "protocol/keys.hpp"
#include "protocol/wire/message.hpp"
#include "protocol/wire/video.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::core::trust {

// The other end of a channel, as its handshake proved it.
struct Sender {
    std::string_view device_id;  // the device id of `key`
    const protocol::Key32& key;
    bool over_lan = true;  // false over the Internet relay
};

// What the checks read of this computer's state.
struct Facts {
    const GroupState* group = nullptr;
    std::string_view self_id;
    std::optional<std::string> coordinator;
    const protocol::VideoLease* lease = nullptr;  // the active one
    bool internet_video = false;                  // fallback and video both on
};

// The facts that cost locks to gather, by whether a message needs them.
struct Needs {
    bool coordinator = false;
    bool lease = false;
};
Needs needs(const protocol::WireMessage& message);

struct Refusal {
    std::string text;
    // A group sync whose sender is no trusted member: a computer removed from
    // the group learns so on the local network (the core's removal notice).
    bool from_non_member = false;
};

// The refusal of a received message, or none when it may be handed on.
std::optional<Refusal> check(const protocol::WireMessage& message, const Sender& sender, const Facts& facts);

// The identity record carried inside a message must be the proved key's:
// "device identity did not match secure channel".
Status verify_identity(const DeviceIdentity& identity, std::span<const std::uint8_t> key);

// A member of the group is trusted when it is not this computer, its key is
// not tombstoned and its id matches its key.
bool is_trusted(const GroupState& group, std::string_view self_id, const GroupMember& member);

// The trusted member of the group with this id whose recorded key is `key`.
const GroupMember* trusted_member(const GroupState* group, std::string_view self_id, std::string_view device_id,
                                  std::span<const std::uint8_t> key);

}  // namespace corvane::core::trust

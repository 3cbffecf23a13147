#pragma once
// The building blocks of the relay sign-in: strict relay keys, the Noise
// prologue, the checks of the relay's challenge, the 77-byte claim, the
// group signing key every member derives from the group secret, the
// 101-byte membership record, and the Noise initiator that carries them.
// Pure functions on bytes; no error text holds a secret, key or signature.
//
// The relay's side (reading the claim, checking the record) is here too, so
// that both ends of each layout are written once.

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "protocol/keys.hpp"
#include "protocol/noise/noise.hpp"
#include "relay/wire/controls.hpp"
#include "relay/wire/uuid.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::relay::wire {

using Key32 = protocol::Key32;

inline constexpr std::size_t kClaimSize = 77;
inline constexpr std::size_t kJoinRecordSize = 101;
// The record as the first Noise transport message.
inline constexpr std::size_t kSealedJoinRecordSize = kJoinRecordSize + protocol::noise::kTagSize;
inline constexpr std::size_t kNoiseBufferSize = 1024;

// 32 bytes from strict unpadded URL-safe base64 that re-encodes to itself:
// "relay key is not URL-safe base64", "relay key has the wrong length",
// "relay key is not canonically encoded".
Result<Key32> decode_key32(std::string_view text);

// The prologue label, a zero byte and the auth context (1 to 255 digits,
// ASCII letters, "-", "." or ":"), else "encrypted relay auth context is invalid".
Result<Bytes> noise_prologue(std::string_view auth_context);

// The challenge fits this client and the host it dialled (an IPv6 host in
// brackets); gives the relay's static key.
Result<Key32> validate_challenge(const Challenge& challenge, std::string_view endpoint_host);

// "CVR2", version 1, the challenge id's 16 bytes, the 32 challenge bytes and
// the 24-character device id.
Result<std::array<std::uint8_t, kClaimSize>> auth_claim(std::string_view challenge_id, std::string_view challenge_b64,
                                                        std::string_view device_id);

// The group's Ed25519 key, derived from the 32-byte secret. Holds the seed;
// wiped when dropped.
class GroupKey {
public:
    static Result<GroupKey> derive(std::span<const std::uint8_t> secret);

    GroupKey(const GroupKey&) = default;
    GroupKey& operator=(const GroupKey&) = default;
    ~GroupKey();

    [[nodiscard]] const Key32& public_key() const { return public_key_; }
    // SHA-256 of the group-id label, a zero byte and the public key.
    [[nodiscard]] const Key32& group_id() const { return group_id_; }
    [[nodiscard]] std::string group_id_b64() const { return base64url_encode(group_id_); }

    // "CVRJ", version 2, the public key and the signature over the
    // membership message bound to this handshake and device key.
    [[nodiscard]] std::array<std::uint8_t, kJoinRecordSize> join_record(
        std::span<const std::uint8_t> handshake_hash, std::span<const std::uint8_t> device_public_key) const;

private:
    GroupKey() = default;
    Key32 seed_{};
    Key32 public_key_{};
    Key32 group_id_{};
};

// The group id of a group public key.
Key32 group_id_of(std::span<const std::uint8_t> group_public_key);

// The Noise IK initiator towards the relay's key, with the prologue of the
// auth context.
Result<protocol::noise::HandshakeState> relay_initiator(std::string_view auth_context,
                                                        std::span<const std::uint8_t> static_private,
                                                        const Key32& relay_key);

// After the relay's answer: the membership record sealed as the first
// transport message (117 bytes).
Result<Bytes> finish_relay_handshake(protocol::noise::HandshakeState handshake, const GroupKey& group_key,
                                     std::span<const std::uint8_t> device_public_key);

// ---- the relay's side

struct Claim {
    Uuid challenge_id{};
    Key32 challenge{};
    std::string device_id;
};
// Reads the claim; fails on a wrong size, magic or version.
Result<Claim> read_claim(std::span<const std::uint8_t> bytes);

// Checks a membership record against the handshake hash and the device's
// proved static key; gives the group public key it proves.
Result<Key32> verify_join_record(std::span<const std::uint8_t> record, std::span<const std::uint8_t> handshake_hash,
                                 std::span<const std::uint8_t> device_public_key);

}  // namespace corvane::relay::wire

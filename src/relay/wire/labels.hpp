#pragma once
// The five fixed labels of the relay sign-in. Client and relay must hold the
// same texts byte for byte: changing one locks every client out.

#include <string_view>

namespace corvane::relay::wire::labels {

// Starts the Noise prologue, before a zero byte and the auth context.
inline constexpr std::string_view kPrologue = "corvane/relay/noise2";
// HKDF extract salt and expand info of the group signing key.
inline constexpr std::string_view kGroupKeySalt = "corvane/relay/group-key/salt/2";
inline constexpr std::string_view kGroupKeyInfo = "group-key/v2";
// Hashed with a zero byte and the group public key into the group id.
inline constexpr std::string_view kGroupId = "corvane/relay/group-id/sha256";
// Starts the signed membership message.
inline constexpr std::string_view kMembership = "corvane/relay/group-membership/sign/2";

static_assert(kPrologue.size() == 20);
static_assert(kGroupKeySalt.size() == 30);
static_assert(kGroupKeyInfo.size() == 12);
static_assert(kGroupId.size() == 29);
static_assert(kMembership.size() == 37);

}  // namespace corvane::relay::wire::labels

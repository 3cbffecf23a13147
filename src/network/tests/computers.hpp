#pragma once
// Computers that the tests and benchmarks play, without a test framework:
// keys from a fixed seed, a group of them, and one member's saved state.

#include "model/records.hpp"
#include "protocol/keys.hpp"
#include "storage/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::network::testing {

// A computer's keys from a fixed private key (every byte `seed`).
struct Computer {
    protocol::Key32 private_key{};
    protocol::Key32 public_key{};
    DeviceIdentity identity;
};
Computer computer(std::uint8_t seed, std::string name = "Peer", Platform platform = Platform::Macos);

// A group of these computers, in this order, with its layout and a policy
// with the Internet switches off.
GroupState test_group(const std::vector<DeviceIdentity>& members);
// The saved state of `me` as a member of `group`.
storage::PersistedState member_state(const Computer& me, const std::optional<GroupState>& group);

}  // namespace corvane::network::testing

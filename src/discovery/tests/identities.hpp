#pragma once
// Valid identities for discovery tests: a key from a seed and the id it derives.

#include "model/records.hpp"
#include "protocol/keys.hpp"

#include <cstdint>
#include <string>

namespace corvane::discovery::testing {

inline DeviceIdentity identity(std::uint8_t seed, std::string name = "Lab") {
    protocol::Key32 secret{};
    secret.fill(seed);
    auto pub = protocol::public_key_of(secret).value();
    return DeviceIdentity{protocol::device_id_of_key(pub), std::move(name), Platform::Linux, protocol::encode_key(pub)};
}

}  // namespace corvane::discovery::testing

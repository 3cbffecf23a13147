#include "network/tests/computers.hpp"

#include "base/encoding.hpp"
#include "core/group.hpp"
#include "core/layout.hpp"

namespace corvane::network::testing {

Computer computer(std::uint8_t seed, std::string name, Platform platform) {
    Computer c;
    c.private_key.fill(seed);
    c.public_key = protocol::public_key_of(c.private_key).value();
    c.identity = DeviceIdentity{protocol::device_id_of_key(c.public_key), std::move(name), platform,
                                protocol::encode_key(c.public_key)};
    return c;
}

GroupState test_group(const std::vector<DeviceIdentity>& members) {
    GroupState group;
    group.id = "5f0c8a4e-2b1d-4c3e-9f7a-6d5e4c3b2a19";
    group.name = "Test Bench";
    group.revision = 1;
    for (const auto& m : members) group.members.push_back(core::group::member_from_identity(m));
    group.layout = core::default_layout_with_topology(group.members, std::nullopt);
    group.internet = core::group::new_group_policy(group.members.front().id);
    return group;
}

storage::PersistedState member_state(const Computer& me, const std::optional<GroupState>& group) {
    storage::PersistedState s;
    s.device.identity = me.identity;
    s.device.private_key = protocol::encode_key(me.private_key);
    s.device.custom_name = true;
    if (group) s.group = storage::PersistedGroup{*group, base64url_encode(Bytes(32, 0x5a))};
    return s;
}

}  // namespace corvane::network::testing

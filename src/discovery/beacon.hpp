#pragma once
// The LAN beacon: one compact JSON object per UDP datagram on port 42874,
// its writer and its strict reader. Pure; sockets live in the beacon task.

#include "base/clock.hpp"
#include "base/result.hpp"
#include "discovery/advert.hpp"
#include "model/peer.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::discovery {

inline constexpr std::uint16_t kBeaconPort = 42874;
inline constexpr std::size_t kBeaconBufferBytes = 8192;
// A beacon's group id may have at most this many bytes.
inline constexpr std::size_t kMaxBeaconGroupId = kMaxAdvertisedGroupId;

struct LanBeacon {
    std::uint8_t version = 1;
    DeviceIdentity device;
    std::uint16_t tcp_port = 0;
    std::uint16_t udp_port = 0;
    std::optional<std::string> group_id;
    std::optional<std::string> group_name;
    std::uint64_t group_member_count = 0;
    bool sharing_paused = false;
    friend bool operator==(const LanBeacon&, const LanBeacon&) = default;
};

// The computer's name as advertised_name gives it.
LanBeacon lan_beacon(const DeviceIdentity& identity, std::uint16_t tcp_port, std::uint16_t udp_port,
                     const std::optional<AdvertisedGroup>& group, bool paused);

// Compact JSON, keys in declaration order, absent groups as null.
std::string write_beacon(const LanBeacon& beacon);

// One JSON object and nothing but white space after it; a repeated key at
// any level, a wrong type or an out-of-range number refuses the whole text.
Result<LanBeacon> read_beacon(std::string_view text);

// The endpoint a datagram announces, or why there is none: a valid beacon of
// version 1 with both ports set, an identity whose id derives from its key,
// names that keep the name rule (an empty group name passes), a group id of
// at most 64 bytes,
// not this computer's own id, from an IPv4 sender outside 0.0.0.0 and
// 127.0.0.0/8. The address is always the sender's.
Result<PeerEndpoint> endpoint_from_beacon(std::span<const std::uint8_t> datagram, const IpAddress& sender,
                                          std::string_view own_id, MonoTime now);

}  // namespace corvane::discovery

namespace corvane::codec {
template <>
struct RecordInfo<discovery::LanBeacon> {
    using B = discovery::LanBeacon;
    static constexpr std::string_view name = "LanBeacon";
    static constexpr auto fields =
        std::make_tuple(field("version", &B::version), field("device", &B::device), field("tcpPort", &B::tcp_port),
                        field("udpPort", &B::udp_port), optional_field("groupId", &B::group_id),
                        optional_field("groupName", &B::group_name), field("groupMemberCount", &B::group_member_count),
                        default_field("sharingPaused", &B::sharing_paused));
};
}  // namespace corvane::codec

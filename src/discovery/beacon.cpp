#include "discovery/beacon.hpp"

#include "core/group.hpp"
#include "model/codec/json_reader.hpp"

#include <string>
#include <vector>

namespace corvane::discovery {

namespace {

// Walks one JSON value: every object's keys must differ, and the beacon and
// its device must be objects (the record reader would also take arrays).
Status check_shape(codec::JsonReader& r, bool must_be_object, std::size_t depth) {
    TRY_ASSIGN(codec::Kind kind, r.peek());
    if (must_be_object && kind != codec::Kind::Map) return fail("not a JSON object");
    if (kind == codec::Kind::Map) {
        TRY_STATUS(r.begin_map());
        std::vector<std::string> keys;
        while (true) {
            TRY_ASSIGN(bool more, r.map_has_next());
            if (!more) break;
            TRY_ASSIGN(std::string_view key, r.read_str());
            std::string k(key);
            for (const auto& seen : keys)
                if (seen == k) return failf("duplicate key `{}`", k);
            TRY_STATUS(r.after_key());
            TRY_STATUS(check_shape(r, depth == 0 && k == "device", depth + 1));
            keys.push_back(std::move(k));
        }
        return r.end_map();
    }
    if (kind == codec::Kind::Array) {
        TRY_STATUS(r.begin_seq());
        while (true) {
            TRY_ASSIGN(bool more, r.seq_has_next());
            if (!more) break;
            TRY_STATUS(check_shape(r, false, depth + 1));
        }
        return r.end_seq();
    }
    return r.skip();
}

bool refused_sender(const IpAddress& ip) {
    if (ip.v6) return true;
    if (ip.bytes[0] == 127) return true;
    return ip == IpAddress::v4(0, 0, 0, 0);
}

}  // namespace

LanBeacon lan_beacon(const DeviceIdentity& identity, std::uint16_t tcp_port, std::uint16_t udp_port,
                     const std::optional<AdvertisedGroup>& group, bool paused) {
    LanBeacon b;
    b.device = identity;
    b.device.name = advertised_name(identity.name);
    b.tcp_port = tcp_port;
    b.udp_port = udp_port;
    if (group) {
        b.group_id = group->id;
        b.group_name = group->name;
        b.group_member_count = group->member_count;
    }
    b.sharing_paused = paused;
    return b;
}

std::string write_beacon(const LanBeacon& beacon) { return codec::to_json(beacon); }

Result<LanBeacon> read_beacon(std::string_view text) {
    {
        // A small nesting budget: a beacon is two levels deep.
        codec::JsonReader shape(text, 16);
        TRY_STATUS(check_shape(shape, true, 0));
        TRY_STATUS(shape.finish());
    }
    return codec::from_json<LanBeacon>(text);
}

Result<PeerEndpoint> endpoint_from_beacon(std::span<const std::uint8_t> datagram, const IpAddress& sender,
                                          std::string_view own_id, MonoTime now) {
    std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    auto read = read_beacon(text);
    if (!read) return unexpected(std::move(read).error().context("invalid beacon"));
    auto& b = *read;
    if (b.version != 1) return failf("unsupported beacon version {}", b.version);
    if (b.tcp_port == 0 || b.udp_port == 0) return fail("beacon has a zero port");
    if (b.device.id.empty() || b.device.name.empty() || b.device.public_key.empty())
        return fail("beacon identity is incomplete");
    if (!core::group::identity_matches_key(b.device.id, b.device.public_key))
        return fail("beacon id does not match its key");
    // Whatever a beacon names is shown, and a datagram has room for 8 KiB.
    if (!core::group::name_fits(b.device.name)) return fail("beacon computer name breaks the name rule");
    if (b.group_name && !b.group_name->empty() && !core::group::name_fits(*b.group_name))
        return fail("beacon group name breaks the name rule");
    if (b.group_id && b.group_id->size() > kMaxBeaconGroupId) return fail("beacon group id is too long");
    if (b.device.id == own_id) return fail("own beacon");
    if (refused_sender(sender)) return failf("beacon from a refused sender {}", sender.to_string());
    PeerEndpoint e;
    e.identity = std::move(b.device);
    e.group_id = std::move(b.group_id);
    e.group_name = std::move(b.group_name);
    e.group_member_count = b.group_member_count;
    e.address = sender;
    e.tcp_port = b.tcp_port;
    e.udp_port = b.udp_port;
    e.paused = b.sharing_paused;
    e.last_seen = now;
    return e;
}

}  // namespace corvane::discovery

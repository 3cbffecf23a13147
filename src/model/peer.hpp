#pragma once
// Where a computer is reached on the local network, and what the peer table
// knows of it.

#include "base/clock.hpp"
#include "model/records.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// An IPv4 or IPv6 address, without any socket library.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        IpAddress ip;
        ip.bytes[0] = a;
        ip.bytes[1] = b;
        ip.bytes[2] = c;
        ip.bytes[3] = d;
        return ip;
    }
    static std::optional<IpAddress> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] bool is_loopback() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct LanAddress {
    IpAddress address;
    std::uint16_t tcp_port = 0;
    std::uint16_t udp_port = 0;
    friend bool operator==(const LanAddress&, const LanAddress&) = default;
};

struct PeerEndpoint {
    DeviceIdentity identity;
    std::optional<std::string> group_id;
    std::optional<std::string> group_name;
    std::uint64_t group_member_count = 0;
    std::optional<std::uint32_t> latency_ms;
    MonoTime last_seen{};
    std::optional<MonoTime> last_lan_contact;
    IpAddress address;
    std::uint16_t tcp_port = 0;
    std::uint16_t udp_port = 0;
    std::optional<LanAddress> alternate;
    bool paused = false;

    [[nodiscard]] LanAddress main_place() const { return {address, tcp_port, udp_port}; }
};

// "address:port", IPv6 addresses in brackets.
std::string socket_address_text(const IpAddress& ip, std::uint16_t port);

}  // namespace corvane

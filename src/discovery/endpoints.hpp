#pragma once
// From what the network says to a PeerEndpoint: a resolved mDNS instance, the
// local networks and the rank by which the best address of an instance is
// chosen, and the directed broadcast addresses of this computer's networks.
// Pure functions over records; reading the interfaces is the caller's.

#include "base/clock.hpp"
#include "base/result.hpp"
#include "model/peer.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::discovery {

// One address of a network interface with its netmask (of the same family).
struct InterfaceAddress {
    IpAddress address;
    IpAddress netmask;
    // The interface's index; 0 when not known.
    std::uint32_t interface = 0;
    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};
using LocalNetworks = std::vector<InterfaceAddress>;

// IPv4 pairs outside 127.0.0.0/8 with a netmask other than 0.0.0.0, IPv6 pairs
// other than ::1 with a non-zero netmask.
LocalNetworks local_networks(const std::vector<InterfaceAddress>& interfaces);

// True when the address lies in the network of the pair (same family).
bool in_network(const IpAddress& address, const InterfaceAddress& network);
bool in_local_networks(const IpAddress& address, const LocalNetworks& networks);

// (network, class): network 0 inside a local network, else 1; class 0 for
// private IPv4, 1 for IPv6 ULA, 2 for other IPv4, 3 for other IPv6. Lower is better.
struct AddressRank {
    std::uint8_t network = 1;
    std::uint8_t klass = 3;
    friend auto operator<=>(const AddressRank&, const AddressRank&) = default;
};
AddressRank address_rank(const IpAddress& address, const LocalNetworks& networks);

// The addresses this computer publishes, each on its own interface only: every
// interface address but 0.0.0.0 and 127.0.0.0/8, IPv4 only while the listener
// is (an IPv6 address could be chosen by a peer and then never reached).
std::vector<InterfaceAddress> published_addresses(const std::vector<InterfaceAddress>& interfaces);

// One instance as the responder resolved it, every address of it gathered.
struct ResolvedService {
    std::string full_name;
    std::string host_name;
    std::uint16_t port = 0;
    std::vector<IpAddress> addresses;  // in the order the responder gave them
    std::map<std::string, std::string> txt;
};

// The endpoint of a resolved instance, or the reason there is none. Only
// IPv4 candidates are taken while the listener is IPv4 only.
Result<PeerEndpoint> endpoint_from_service(const ResolvedService& service, const LocalNetworks& networks, MonoTime now);

// A 16-bit decimal: one optional "+", then digits only, at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Where a beacon goes: a directed broadcast address and the interface it
// leaves by (0: wherever the routes send it). An address on two interfaces,
// or two interfaces in one network, give one target each, since the routes
// alone would take one of them only.
struct BroadcastTarget {
    std::array<std::uint8_t, 4> address{};
    std::uint32_t interface = 0;
    friend auto operator<=>(const BroadcastTarget&, const BroadcastTarget&) = default;
};

// (address OR NOT netmask) of every usable IPv4 interface address, on its
// interface; {255.255.255.255} alone when there is none.
std::set<BroadcastTarget> broadcast_addresses(const Result<std::vector<InterfaceAddress>>& interfaces);

}  // namespace corvane::discovery

// The local-network verdict over interface addresses: which interface can
// carry discovery and which cannot.

#include "permissions/linux.hpp"
#include "permissions/permissions.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

namespace corvane::permissions {
namespace {

constexpr unsigned kLive = IFF_UP | IFF_RUNNING | IFF_MULTICAST | IFF_BROADCAST;

TEST(LocalNetwork, AnInterfaceUpAndRunningWithIPv4AndMulticastGrantsItAndNothingElseDoes) {
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> addresses;
        std::uint8_t verdict;
    };
    const InterfaceAddress loopback{"lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, true};
    const std::vector<Case> cases = {
        {"no interface", {}, kUnverified},
        {"loopback only", {loopback}, kUnverified},
        {"loopback with multicast", {{"lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK | IFF_MULTICAST, true}}, kUnverified},
        {"up, IPv4, multicast", {loopback, {"eth0", kLive, true}}, kVerified},
        {"IPv6 address only", {loopback, {"eth0", kLive, false}}, kUnverified},
        {"down", {loopback, {"eth0", kLive & ~(IFF_UP | IFF_RUNNING), true}}, kUnverified},
        {"up without a carrier", {loopback, {"wlan0", kLive & ~IFF_RUNNING, true}}, kUnverified},
        {"no multicast", {loopback, {"eth0", kLive & ~IFF_MULTICAST, true}}, kUnverified},
        // Several addresses of one interface, each its own record: the IPv4 one counts.
        {"IPv6 and IPv4 on one interface", {{"eth0", kLive, false}, {"eth0", kLive, true}}, kVerified},
        {"one usable among unusable", {{"eth1", kLive & ~IFF_UP, true}, {"wlan0", kLive, true}}, kVerified},
    };
    for (const auto& c : cases) EXPECT_EQ(local_network_verdict(c.addresses), c.verdict) << c.what;
}

}  // namespace
}  // namespace corvane::permissions

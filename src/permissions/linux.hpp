#pragma once
// The permission checks of this platform: there is no permission system as
// such, so each capability is granted when the X display offers what it
// needs (XInput 2 to capture input, XTEST to inject it, MIT-SHM or a readable
// root window to capture the screen), and the local network when an
// interface can carry it. Also the capability requests and the detail texts
// the snapshot shows.

#include "base/result.hpp"
#include "permissions/monitor.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::permissions {

// Checks against the X display named by DISPLAY (one connection held, asked
// once, and asked again only when that server has gone away) and the
// interfaces of the network.
std::shared_ptr<Checks> linux_checks();

// One address of a network interface, as getifaddrs gives it.
struct InterfaceAddress {
    std::string name;
    unsigned flags = 0;  // IFF_*
    bool ipv4 = false;
};

// Nothing stands between a program and the local network here but the
// network itself: kVerified while an interface other than loopback is up and
// running with an IPv4 address and multicast (what discovery's beacons and
// mDNS need), kUnverified otherwise. The mDNS daemon is discovery's concern.
std::uint8_t local_network_verdict(const std::vector<InterfaceAddress>& addresses);

// The verdict over this computer's interfaces; kUnverified when they cannot
// be read. Sends nothing.
std::uint8_t check_local_network();

// Asks for one capability. X11 has no prompt and no settings pane: a known
// identifier succeeds (the monitor's next pass reads it again), any other is
// "Unknown capability: {}".
Status request(std::string_view capability_id);

// The text shown under a capability in the snapshot.
std::string_view capability_detail(std::string_view capability_id, bool granted);

}  // namespace corvane::permissions

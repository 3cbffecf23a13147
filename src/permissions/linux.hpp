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

// The kind of desktop session. In a Wayland session DISPLAY names XWayland,
// whose extensions answer as a real X server's would, yet what passes
// through it reaches only X programs: the pointer never leaves at a Wayland
// edge, and nothing of a Wayland program is read or driven.
enum class Session { X11, Wayland };
// From XDG_SESSION_TYPE and WAYLAND_DISPLAY, as the session sets them (null
// when unset): the type when it is "wayland" or "x11", else Wayland when a
// Wayland display is named.
Session session_of(const char* session_type, const char* wayland_display);
// This process's session, read from its environment.
Session current_session();

// Under each check that cannot pass in a Wayland session.
inline constexpr std::string_view kX11SessionNeeded =
    "Input sharing needs an X11 session: log out and choose \"GNOME on Xorg\" (or your desktop's X11 session) at "
    "the login screen";

// Checks against the X display named by DISPLAY (one connection held, asked
// once, and asked again only when that server has gone away) and the
// interfaces of the network. In a Wayland session the X checks do not pass.
std::shared_ptr<Checks> linux_checks(Session session = current_session());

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
std::string_view capability_detail(std::string_view capability_id, bool granted,
                                   Session session = current_session());

}  // namespace corvane::permissions

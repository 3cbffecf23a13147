#pragma once
// The permission checks of this platform: there is no permission system as
// such, so each capability is granted when the X display offers what it
// needs (XInput 2 to capture input, XTEST to inject it, MIT-SHM or a readable
// root window to capture the screen), and the local network when the Avahi
// daemon registers and browses back this computer's probe service. Also the
// capability requests and the detail texts the snapshot shows.

#include "base/result.hpp"
#include "permissions/monitor.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::permissions {

// Checks against the X display named by DISPLAY (opened per question, so a
// server that went away is never held) and the Avahi probe.
std::shared_ptr<Checks> linux_checks();

// The local-network probe: registers "Corvane-access-<uuid>" of type
// "_corvane._tcp" in "local." on port 9 without a TXT record, browses the
// type and waits up to about 4 s for its own instance on an interface.
// kVerified when it came back, kDenied when the daemon refused access,
// kUnverified otherwise (no daemon, failure, silence). Multicasts: run it
// only where the program may use the network.
std::uint8_t probe_network_with_avahi();

// Asks for one capability. X11 has no prompt and no settings pane: a known
// identifier succeeds (the monitor's next pass reads it again), any other is
// "Unknown capability: {}".
Status request(std::string_view capability_id);

// The text shown under a capability in the snapshot.
std::string_view capability_detail(std::string_view capability_id, bool granted);

}  // namespace corvane::permissions

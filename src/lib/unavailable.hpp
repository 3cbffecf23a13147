#pragma once
// The neighbours of the core that this build does not have yet, each in a
// plain "not available" form: a shell without windows, no discovery, no
// injection and no display enumeration, no clipboard, no viewer, a relay that
// stays disabled, and the permission flags without a monitor behind them.

#include "core/services.hpp"

#include <memory>

namespace corvane::lib {

// Logs what a window would have shown; events go nowhere.
std::shared_ptr<core::Shell> headless_shell();
// Starts nothing; this computer is found by nobody on the local network.
std::shared_ptr<core::Discovery> no_discovery();
// The single default display; received input is dropped.
std::shared_ptr<core::Input> no_input();
// A received bundle fails with "clipboard sharing is not available".
std::shared_ptr<core::Clipboard> no_clipboard();
// A lease to view starts no receiver.
std::shared_ptr<core::Viewer> no_viewer();
// "disabled", nobody present; a stream fails with "the Internet relay is not connected".
std::shared_ptr<core::Relay> disabled_relay();
// READY and NETWORK as the process-wide flags hold them; no capability is granted.
std::shared_ptr<core::Permissions> process_permissions();
// The "network" capability's status for the NETWORK flag as it is now.
core::CapabilityStatus network_capability();

}  // namespace corvane::lib

#pragma once
// The system-permission monitor's process-wide flags and its start.

#include "base/result.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvane::core {
class AppCore;
}

namespace corvane::permissions {

class Checks;

// True while every required system permission is granted; read with acquire.
inline std::atomic<bool> READY{false};

// Probe the local network on the monitor's next pass, whatever its timer
// says; set by the commands, cleared only by the monitor.
inline std::atomic<bool> RECHECK{true};

// The last local-network permission result.
enum NetworkCheck : std::uint8_t { kNotChecked = 0, kVerified = 1, kDenied = 2, kUnverified = 3 };
inline std::atomic<std::uint8_t> NETWORK{kNotChecked};
// Whether the last conclusive probe (kVerified or kDenied) said granted.
inline std::atomic<bool> NETWORK_VERIFIED{false};

// Starts the thread "corvane-permissions". This build has no permission
// system to watch yet, so nothing is started.
Status start(const std::shared_ptr<core::AppCore>& core);

// The system's answers to the three permission questions of the snapshot,
// from the checks installed for the process; no checks installed (tests of
// the core) answers no.
bool listen_event_access();
bool post_event_access();
bool screen_capture_access();
// Installs the checks that the three questions above ask.
void install_checks(std::shared_ptr<Checks> checks);

}  // namespace corvane::permissions

#pragma once
// The system-permission monitor's process-wide flags.

#include <atomic>
#include <cstdint>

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

}  // namespace corvane::permissions

#pragma once
// The system-permission monitor's process-wide flags.

#include <atomic>
#include <cstdint>

namespace corvane::permissions {

// True while every required system permission is granted; read with acquire.
inline std::atomic<bool> READY{false};

// The last local-network permission result.
enum NetworkCheck : std::uint8_t { kNotChecked = 0, kVerified = 1, kDenied = 2, kUnverified = 3 };
inline std::atomic<std::uint8_t> NETWORK{kNotChecked};

}  // namespace corvane::permissions

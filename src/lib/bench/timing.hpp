#pragma once
// Timing helpers shared by the real-time benchmark and its peer process.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace corvane::bench {

// The steady clock in nanoseconds; one clock for every process on the machine.
inline double steady_ns() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The value at quantile `q` (0..1); sorts `v`.
inline double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace corvane::bench

#pragma once
// Waiting in tests for what other tasks or processes finish on their own.

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::network::testing {

// Waits, for at most `limit` of real time, until `done` holds. The limit only
// ends a wait that failed, so it is long: a loaded machine can leave a task
// unscheduled for seconds.
inline constexpr std::chrono::seconds kWaitLimit{20};
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) {
    const auto guard = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace corvane::network::testing

#pragma once
// The records of one heartbeat probe: the Ping a prober sends, the Pong that
// answers it, and the Heartbeat the prober makes of the answer.

#include "base/clock.hpp"
#include "base/result.hpp"
#include "model/records.hpp"
#include "protocol/wire/message.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::protocol {

struct Heartbeat {
    std::vector<DisplayInfo> displays;
    std::uint32_t latency_ms = 0;
    std::optional<bool> sharing_paused;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// A Ping stamped with the wall clock in milliseconds (0 before the epoch).
Ping make_ping(const Clock& clock, std::vector<DisplayInfo> displays, std::optional<bool> sharing_paused);

// The answer to a Ping: its `sent_at_ms` with the answerer's own displays and
// flag (an empty list and no flag for a prober that is not a trusted member).
Pong answer_ping(const Ping& ping, std::vector<DisplayInfo> displays, std::optional<bool> sharing_paused);

// Whole milliseconds, rounded down, saturated at 4294967295; 0 when negative.
std::uint32_t saturated_latency_ms(std::chrono::nanoseconds elapsed);

// The heartbeat in the first message after `ping`, received `elapsed` after
// the probe began. Anything but a Pong that echoes `sent_at_ms` fails with
// "peer returned an unexpected heartbeat response".
Result<Heartbeat> read_pong(WireMessage reply, const Ping& ping, std::chrono::nanoseconds elapsed);

}  // namespace corvane::protocol

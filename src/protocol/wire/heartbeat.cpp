#include "protocol/wire/heartbeat.hpp"

#include <limits>

namespace corvane::protocol {

Ping make_ping(const Clock& clock, std::vector<DisplayInfo> displays, std::optional<bool> sharing_paused) {
    return Ping{clock.wall_ms(), std::move(displays), sharing_paused};
}

Pong answer_ping(const Ping& ping, std::vector<DisplayInfo> displays, std::optional<bool> sharing_paused) {
    return Pong{ping.sent_at_ms, std::move(displays), sharing_paused};
}

std::uint32_t saturated_latency_ms(std::chrono::nanoseconds elapsed) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms < 0) return 0;
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint64_t>(ms) > max ? max : static_cast<std::uint32_t>(ms);
}

Result<Heartbeat> read_pong(WireMessage reply, const Ping& ping, std::chrono::nanoseconds elapsed) {
    auto* pong = std::get_if<Pong>(&reply);
    if (!pong || pong->sent_at_ms != ping.sent_at_ms) return fail("peer returned an unexpected heartbeat response");
    return Heartbeat{std::move(pong->displays), saturated_latency_ms(elapsed), pong->sharing_paused};
}

}  // namespace corvane::protocol

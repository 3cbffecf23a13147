#include "protocol/wire/video.hpp"

#include <algorithm>
#include <limits>

namespace corvane::protocol {

void note_accepted_frame(VideoLease& lease, std::uint64_t captured_at_ms, std::uint64_t now_ms,
                         std::optional<std::uint64_t> previous_frame_at_ms) {
    std::uint64_t delay = now_ms > captured_at_ms ? now_ms - captured_at_ms : 0;
    lease.latency_ms =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, std::numeric_limits<std::uint32_t>::max()));
    if (!previous_frame_at_ms) return;
    std::uint64_t interval = now_ms > *previous_frame_at_ms ? now_ms - *previous_frame_at_ms : 0;
    double rate = 1000.0 / static_cast<double>(std::max<std::uint64_t>(interval, 1));
    // A stored rate that is not above 0 (or not a number) starts afresh.
    lease.fps = lease.fps > 0 ? 0.78 * lease.fps + 0.22 * rate : rate;
}

}  // namespace corvane::protocol

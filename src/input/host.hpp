#pragma once
// What input sharing needs of the rest of the program, declared here so that
// input depends on no core: the group as this computer sees it, the
// settings, the error slot, the route record, real-time sends and the
// remote-view follow-ups. The application binds it to the core; tests to a
// fake. Every call may take the implementer's own locks and returns without
// waiting for input sharing, which calls it with its routing lock held
// (routing state first, core second).

#include "base/clock.hpp"
#include "base/result.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"
#include "protocol/wire/realtime.hpp"
#include "protocol/wire/video.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::input {

// Milliseconds since the Unix epoch, 12 ms after this computer last posted
// an event of each class or warped the pointer. Capture does not go by them:
// on this desktop an echo is told by its source (the injection mark), and a
// warp makes no device motion, so a time window would only drop real motion.
struct EchoDeadlines {
    std::atomic<std::uint64_t> pointer{0};
    std::atomic<std::uint64_t> button{0};
    std::atomic<std::uint64_t> wheel{0};
    std::atomic<std::uint64_t> key{0};
};

class Host {
public:
    virtual ~Host() = default;

    [[nodiscard]] virtual DeviceIdentity identity() const = 0;
    // sharing_paused reads true while system permissions are missing.
    [[nodiscard]] virtual AppSettings settings() const = 0;
    [[nodiscard]] virtual bool in_group() const = 0;
    // A copy of the group's layout; empty without a group.
    [[nodiscard]] virtual std::vector<LayoutNode> layout() const = 0;
    // The platform and name of a member of the saved group.
    [[nodiscard]] virtual std::optional<Platform> member_platform(std::string_view id) const = 0;
    [[nodiscard]] virtual std::optional<std::string> member_name(std::string_view id) const = 0;
    // This computer's sharingPaused for its own id, else the member's last report.
    [[nodiscard]] virtual bool is_sharing_paused(std::string_view id) const = 0;
    // The member is reachable on the LAN or over the relay.
    [[nodiscard]] virtual bool reachable(std::string_view id) const = 0;
    [[nodiscard]] virtual bool reached_over_relay(std::string_view id) const = 0;
    // Internet video of the group's policy (with the fallback on).
    [[nodiscard]] virtual bool internet_video() const = 0;
    [[nodiscard]] virtual std::optional<protocol::VideoLease> video_lease() const = 0;
    // All system permissions granted.
    [[nodiscard]] virtual bool ready() const = 0;
    [[nodiscard]] virtual bool quitting() const = 0;
    [[nodiscard]] virtual Clock clock() const = 0;

    virtual void set_error(std::string message) = 0;
    virtual void clear_error_prefix(std::string_view prefix) = 0;
    // Records the member that now owns keyboard and pointer (this computer's id: home).
    virtual void set_route(const std::string& target) = 0;
    // Blocks until the real-time send to `member` finished or failed.
    virtual Status send_realtime(std::string_view member, const protocol::DatagramEvent& event) = 0;
    // The same when the member's channel takes it at once; none when it
    // cannot go without waiting, and then nothing was sent.
    virtual std::optional<Status> send_realtime_now(std::string_view /*member*/,
                                                    const protocol::DatagramEvent& /*event*/) {
        return std::nullopt;
    }
    // Blocks until the member has answered on its real-time link, or fails
    // once it has been silent too long (its channel is then closed).
    virtual Status keep_alive(std::string_view member) {
        (void)member;
        return {};
    }
    // "corvane://cursor" to this computer's own user interface.
    virtual void emit_cursor(const protocol::CursorEvent& cursor) = 0;
    // Starts, detached, the remote-view proposal for `target`: verify the
    // video path and hand the proposal to the coordinator.
    virtual void propose_video(std::string target) = 0;
    // Starts, detached, the end of the active remote view.
    virtual void revoke_video(std::string reason) = 0;

    virtual EchoDeadlines& echo_deadlines() = 0;
    // Whether the real-time receiver has injected a member's pointer move
    // since the last call (the mark is cleared).
    virtual bool take_remote_pointer_seen() = 0;
    // Counts one injected pointer move; the count so far.
    virtual std::uint64_t count_pointer_injected() = 0;
};

}  // namespace corvane::input

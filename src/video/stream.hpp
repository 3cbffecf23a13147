#pragma once
// The remote-view stream on one secure channel: the sharing computer's
// sender (VideoStreamStart, then a paced JPEG frame whenever the screen
// changed, until its lease ends) and the viewer's receiver (the request, the
// start, every frame handed on). Each side reaches the core through a host
// interface declared here; the core binds them.

#include "base/async/async.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "core/ui_records.hpp"
#include "model/settings.hpp"
#include "protocol/channel.hpp"
#include "protocol/wire/video.hpp"
#include "video/encode.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::video {

// A one-shot frame with the time it was taken.
struct CapturedFrame {
    std::uint64_t captured_at_ms = 0;
    EncodedFrame frame;
};

// What the sender needs of the core and of the capture.
class SenderHost {
public:
    virtual ~SenderHost() = default;
    // The active lease is this one and active, and the program is not quitting.
    [[nodiscard]] virtual bool lease_active(std::string_view lease_id) const = 0;
    [[nodiscard]] virtual bool internet_video_allowed() const = 0;
    virtual Task<void> revoke_video(std::string reason) = 0;
    [[nodiscard]] virtual VideoQuality video_quality() const = 0;
    virtual void note_relay_video_stream(std::string lease_id) = 0;
    // Clears the relay-video record when it names this lease.
    virtual void clear_relay_video_stream(std::string_view lease_id) = 0;
    // Adds 1 to the frames-sent counter and gives its previous value.
    virtual std::uint64_t count_frame_sent() = 0;
    // A one-shot capture on the pool for blocking jobs: the outer error when
    // the job itself failed, the inner one when capture or encoding did.
    virtual Task<Result<Result<CapturedFrame>>> capture_single_frame(VideoQuality quality) = 0;
    [[nodiscard]] virtual MonoTime now() const = 0;
    virtual Task<void> sleep(MonoTime::duration d) = 0;
    // The clock a send's wait for the viewer runs on.
    [[nodiscard]] virtual Clock clock() const = 0;
};

inline constexpr auto kCaptureRetryPause = std::chrono::milliseconds(180);
inline constexpr std::uint8_t kMaxCaptureFailures = 8;
// A message of the stream that makes no progress for this long ends it with
// "secure send timed out": a viewer that stopped reading (a stopped program,
// a link gone without a word) would otherwise hold the stream, its channel
// and a frame until it read again, while a slow viewer that takes a few
// bytes now and then keeps its stream. As long as a control send waits.
inline constexpr protocol::Timeout kFrameSendIdle = std::chrono::seconds(10);
// A stream whose frames the viewer cannot show this many times in a row has
// failed; fewer are skipped.
inline constexpr std::uint8_t kMaxUnshownFrames = 8;

// Serves a granted stream request on `channel` until the lease ends (success)
// or the stream fails. Every frame is a one-shot capture.
Task<Status> stream_to_viewer(protocol::SecureChannel& channel, SenderHost& host, protocol::VideoLease lease,
                              core::ConnectionPath path);

// A channel to the lease's target and the path it runs on.
struct ViewerChannel {
    protocol::SecureChannel channel;
    core::ConnectionPath path = core::ConnectionPath::Lan;
};

// What the viewer needs of the core.
class ViewerHost {
public:
    virtual ~ViewerHost() = default;
    // A channel with purpose Video.
    virtual Task<Result<ViewerChannel>> connect(std::string target_id) = 0;
    virtual void note_relay_video_stream(std::string lease_id) = 0;
    // Clears the relay-video record when it names this lease.
    virtual void clear_relay_video_stream(std::string_view lease_id) = 0;
    [[nodiscard]] virtual bool lease_active(std::string_view lease_id) const = 0;
    [[nodiscard]] virtual bool internet_video_allowed() const = 0;
    virtual Task<void> revoke_video(std::string reason) = 0;
    virtual void set_error(std::string message) = 0;
    // Frames of a new lease start the frame-rate estimate afresh: the
    // previous frame of another lease does not count.
    virtual void begin_lease_frames(std::string_view lease_id) = 0;
    virtual Status accept_video_frame(std::string_view sender_id, const protocol::VideoFrame& frame) = 0;
    // The clock the start limit runs on.
    [[nodiscard]] virtual Clock clock() const = 0;
};

// How long the target may take to start the stream after the request.
inline constexpr auto kStreamStartLimit = std::chrono::seconds(10);
// A target that has not applied the grant yet refuses the request by closing
// the channel (the grant reaches the viewer and the target independently, and
// the coordinator's own grant may still be on its way): the viewer asks this
// many times in all while its lease holds, the pause between two requests
// doubling from the first.
inline constexpr int kStreamRequests = 6;
inline constexpr auto kStreamRequestPause = std::chrono::milliseconds(100);

// The request and the target's start: "screen-sharing computer closed before
// the stream started", "screen-sharing computer sent an unexpected response",
// "screen-sharing computer did not start the stream in time".
Task<Status> receive_stream(protocol::SecureChannel& channel, const protocol::VideoLease& lease, Clock clock,
                            protocol::Timeout start_limit = kStreamStartLimit);

// The viewer's whole task: connect, request (again while the target closes
// before the start), receive frames; a failure while the lease is still
// active shows "Remote view stopped: {:#}" and revokes the lease with "The
// video connection ended".
Task<void> start_viewer(ViewerHost& host, protocol::VideoLease lease,
                        protocol::Timeout start_limit = kStreamStartLimit,
                        MonoTime::duration request_pause = kStreamRequestPause);

// The time of the previous accepted frame for the frame-rate estimate, kept
// per lease: the first frame of a new lease has none.
class LeaseFrameTimes {
public:
    // Records `now_ms` for the lease and gives the time before it.
    std::optional<std::uint64_t> exchange(std::string_view lease_id, std::uint64_t now_ms);
    void begin(std::string_view lease_id);

private:
    std::string lease_id_;
    std::optional<std::uint64_t> last_;
};

}  // namespace corvane::video

#include "video/stream.hpp"

#include "base/log.hpp"
#include "image/jpeg.hpp"
#include "protocol/limits.hpp"
#include "protocol/time_limit.hpp"

namespace corvane::video {

namespace {

using protocol::WireMessage;

constexpr std::string_view kClosedBeforeStart = "screen-sharing computer closed before the stream started";

// Sends one message of the stream while the viewer keeps taking it.
Task<Status> send_to_viewer(protocol::SecureChannel& channel, const WireMessage& message, Clock clock) {
    CO_TRY_ASSIGN(Bytes bytes, protocol::encode_wire(message));
    auto sent = co_await channel.send_blob_progressing(bytes, kFrameSendIdle, std::move(clock));
    if (!sent) co_return fail("secure send timed out");
    co_return std::move(*sent);
}

Task<Status> send_frames(protocol::SecureChannel& channel, SenderHost& host, const protocol::VideoLease& lease,
                         core::ConnectionPath path) {
    // Named, not a temporary inside co_await: g++ 12 destroys those twice.
    const WireMessage start(protocol::VideoStreamStart{lease.id, lease.target_device_id});
    CO_TRY_STATUS(co_await send_to_viewer(channel, start, host.clock()));
    log::debug("using one-shot screen captures for the remote view {}", lease.id);
    std::optional<Bytes> last_sent;
    std::uint64_t frame_id = 0;
    std::uint8_t failures = 0;
    for (;;) {
        if (!host.lease_active(lease.id)) {
            log::debug("ending outbound remote view {} because its lease is no longer active", lease.id);
            co_return Status{};
        }
        if (path == core::ConnectionPath::Relay && !host.internet_video_allowed()) {
            co_await host.revoke_video("Preview over the Internet was turned off");
            co_return Status{};
        }
        const VideoQuality quality = host.video_quality();
        const MonoTime started = host.now();
        auto job = co_await host.capture_single_frame(quality);
        if (!job) co_return failf("screen capture worker failed: {}", job.error());
        if (!*job) {
            if (failures < 255) ++failures;
            log::warn("screen capture attempt {} failed for remote view {}: {:#}", failures, lease.id, job->error());
            if (failures >= kMaxCaptureFailures) co_return unexpected(std::move(*job).error());
            co_await host.sleep(kCaptureRetryPause);
            continue;
        }
        failures = 0;
        CapturedFrame& captured = **job;
        // An unchanged screen costs nothing.
        if (last_sent != captured.frame.jpeg) {
            ++frame_id;
            protocol::VideoFrame frame{lease.id,
                                       lease.target_device_id,
                                       frame_id,
                                       captured.captured_at_ms,
                                       captured.frame.width,
                                       captured.frame.height,
                                       std::move(captured.frame.jpeg)};
            const WireMessage message(std::move(frame));
            CO_TRY_STATUS(co_await send_to_viewer(channel, message, host.clock()));
            last_sent = std::get<protocol::VideoFrame>(message).jpeg;
            const std::uint64_t previous = host.count_frame_sent();
            if (previous == 0 || (previous + 1) % 30 == 0)
                log::info("remote view sent frame {} ({}x{})", frame_id, captured.frame.width, captured.frame.height);
        }
        const auto interval = std::chrono::milliseconds(video_quality_profile(quality).frame_interval_ms);
        const auto spent = host.now() - started;
        if (spent < interval) co_await host.sleep(interval - spent);
    }
}

}  // namespace

Task<Status> stream_to_viewer(protocol::SecureChannel& channel, SenderHost& host, protocol::VideoLease lease,
                              core::ConnectionPath path) {
    if (path == core::ConnectionPath::Relay) host.note_relay_video_stream(lease.id);
    Status result = co_await send_frames(channel, host, lease, path);
    host.clear_relay_video_stream(lease.id);
    co_return result;
}

Task<Status> receive_stream(protocol::SecureChannel& channel, const protocol::VideoLease& lease, Clock clock,
                            protocol::Timeout start_limit) {
    const WireMessage request(protocol::VideoStreamRequest{lease.id, lease.target_device_id});
    CO_TRY_STATUS(co_await channel.send_wire(request));
    // A target that accepts the channel and never answers must not hold the view.
    auto answer = co_await within(std::move(clock), start_limit, channel.receive_wire(protocol::view_stream_limit));
    if (!answer) co_return fail("screen-sharing computer did not start the stream in time");
    if (!*answer) co_return unexpected(std::move(*answer).error());
    if (!**answer) co_return fail(std::string(kClosedBeforeStart));
    const auto* start = std::get_if<protocol::VideoStreamStart>(&***answer);
    if (!start || start->lease_id != lease.id || start->target_device_id != lease.target_device_id)
        co_return fail("screen-sharing computer sent an unexpected response");
    co_return Status{};
}

namespace {

// The relay-video record a viewer noted, cleared when its stream ends however
// it ends.
struct RelayRecord {
    ViewerHost& host;
    std::string lease_id;
    bool noted = false;
    void note() {
        host.note_relay_video_stream(lease_id);
        noted = true;
    }
    ~RelayRecord() {
        if (noted) host.clear_relay_video_stream(lease_id);
    }
};

// Frames that could not be shown, in a row and in all: one is skipped, not
// passed on, and a stream of nothing else has failed.
class UnshownFrames {
public:
    // The stream's failure once too many came in a row.
    std::optional<Error> skip(const protocol::VideoFrame& frame, Error why) {
        if (++in_a_row_ >= kMaxUnshownFrames) return why;
        if (++skipped_ == 1) log::warn("skipped remote-view frame {}: {}", frame.frame_id, why);
        else log::debug("skipped remote-view frame {} ({} so far): {}", frame.frame_id, skipped_, why);
        return std::nullopt;
    }
    void shown() { in_a_row_ = 0; }

private:
    std::uint8_t in_a_row_ = 0;
    std::uint64_t skipped_ = 0;
};

// Hands each frame of a started stream to the window until the stream
// fails (its error) or the view ends here (none).
Task<std::optional<Error>> show_frames(protocol::SecureChannel& channel, ViewerHost& host,
                                       const protocol::VideoLease& lease, bool relay) {
    UnshownFrames unshown;
    for (;;) {
        auto message = co_await channel.receive_wire(protocol::view_stream_limit);
        if (!message) co_return std::move(message).error();
        if (!*message) co_return Error("screen-sharing computer closed the video stream");
        if (!host.lease_active(lease.id)) co_return std::nullopt;
        if (relay && !host.internet_video_allowed()) {
            co_await host.revoke_video("Preview over the Internet was turned off");
            co_return std::nullopt;
        }
        const auto* frame = std::get_if<protocol::VideoFrame>(&**message);
        if (!frame) co_return Error("screen-sharing computer sent unexpected stream data");
        if (auto whole = image::check_jpeg_frame(frame->jpeg, frame->width, frame->height); !whole) {
            if (auto failed = unshown.skip(*frame, std::move(whole).error())) co_return std::move(*failed);
            continue;
        }
        unshown.shown();
        if (auto accepted = host.accept_video_frame(lease.target_device_id, *frame); !accepted)
            co_return std::move(accepted).error();
    }
}

// A channel to the sharing computer on which the stream started. A target
// that closes before the start is asked again on a new channel while the
// lease holds, kStreamRequests times in all.
Task<Result<ViewerChannel>> open_stream(ViewerHost& host, const protocol::VideoLease& lease, RelayRecord& record,
                                        protocol::Timeout start_limit, MonoTime::duration pause) {
    for (int request = 1;; ++request) {
        auto connected = co_await host.connect(lease.target_device_id);
        if (!connected) co_return unexpected(std::move(connected).error());
        if (connected->path == core::ConnectionPath::Relay) record.note();
        auto started = co_await receive_stream(connected->channel, lease, host.clock(), start_limit);
        if (started) co_return std::move(*connected);
        if (started.error().message() != kClosedBeforeStart || request == kStreamRequests ||
            !host.lease_active(lease.id))
            co_return unexpected(std::move(started).error());
        log::debug("remote view {}: {}; asking again in {} ms", lease.id, kClosedBeforeStart,
                   std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
        co_await wait_for(host.clock(), pause);
        pause *= 2;
    }
}

// Connects to the sharing computer, asks for the stream and shows it; the
// channel closes on return, which ends the sender's stream, and the relay
// record goes with it.
Task<std::optional<Error>> view_stream(ViewerHost& host, const protocol::VideoLease& lease,
                                       protocol::Timeout start_limit, MonoTime::duration request_pause) {
    RelayRecord record{host, lease.id};
    auto opened = co_await open_stream(host, lease, record, start_limit, request_pause);
    if (!opened) co_return std::move(opened).error();
    host.begin_lease_frames(lease.id);
    co_return co_await show_frames(opened->channel, host, lease, opened->path == core::ConnectionPath::Relay);
}

}  // namespace

Task<void> start_viewer(ViewerHost& host, protocol::VideoLease lease, protocol::Timeout start_limit,
                        MonoTime::duration request_pause) {
    auto failure = co_await view_stream(host, lease, start_limit, request_pause);
    if (!failure || !host.lease_active(lease.id)) co_return;
    host.set_error(fmt::format("Remote view stopped: {:#}", *failure));
    co_await host.revoke_video("The video connection ended");
}

std::optional<std::uint64_t> LeaseFrameTimes::exchange(std::string_view lease_id, std::uint64_t now_ms) {
    if (lease_id != lease_id_) begin(lease_id);
    return std::exchange(last_, now_ms);
}

void LeaseFrameTimes::begin(std::string_view lease_id) {
    lease_id_ = std::string(lease_id);
    last_.reset();
}

}  // namespace corvane::video

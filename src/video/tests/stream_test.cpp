// The remote-view stream between a sender and a viewer on an in-memory
// secure channel pair, with fake hosts: pacing and unchanged screens,
// failures, the lease ending, the viewer's checks and its bounded wait for
// the stream to start; and on loopback TCP, a viewer that stops reading.

#include "video/stream.hpp"
#include "image/jpeg.hpp"
#include "protocol/noise/noise.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <deque>
#include <functional>
#include <future>
#include <thread>

namespace corvane::video {
namespace {

using namespace std::chrono_literals;
using protocol::WireMessage;

std::pair<protocol::SecureChannel, protocol::SecureChannel> channels_over(protocol::FrameTransport a,
                                                                         protocol::FrameTransport b) {
    protocol::Key32 k1{}, k2{};
    k1.fill(0x11);
    k2.fill(0x22);
    return {protocol::SecureChannel(std::move(a), protocol::noise::TransportState::from_keys(k1, k2)),
            protocol::SecureChannel(std::move(b), protocol::noise::TransportState::from_keys(k2, k1))};
}

std::pair<protocol::SecureChannel, protocol::SecureChannel> channel_pair() {
    auto [a, b] = relay::make_pipe_pair();
    return channels_over(protocol::FrameTransport(std::move(a)), protocol::FrameTransport(std::move(b)));
}

// The target's and the viewer's channel over loopback TCP, whose buffers a
// viewer that does not read fills.
std::pair<protocol::SecureChannel, protocol::SecureChannel> tcp_channel_pair(asio::io_context& io) {
    using asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket target(io), viewer(io);
    target.connect(acceptor.local_endpoint());
    acceptor.accept(viewer);
    return channels_over(protocol::FrameTransport(std::move(target)), protocol::FrameTransport(std::move(viewer)));
}

protocol::VideoLease lease_of(std::string id = "lease-1") {
    protocol::VideoLease l;
    l.id = std::move(id);
    l.viewer_device_id = "viewer";
    l.target_device_id = "target";
    l.active = true;
    return l;
}

Bytes jpeg_of(std::uint8_t shade) {
    image::RgbaImage img{16, 8, Bytes(16 * 8 * 4, shade)};
    return image::encode_jpeg(img, 80).value();
}

class FakeSender : public SenderHost {
public:
    bool lease_active(std::string_view id) const override { return active && id == "lease-1"; }
    bool internet_video_allowed() const override { return internet_video; }
    Task<void> revoke_video(std::string reason) override {
        revocations.push_back(std::move(reason));
        co_return;
    }
    VideoQuality video_quality() const override { return quality; }
    void note_relay_video_stream(std::string id) override { relay_record = std::move(id); }
    void clear_relay_video_stream(std::string_view id) override {
        if (relay_record == id) relay_record.reset();
    }
    std::uint64_t count_frame_sent() override { return frames_sent++; }
    Task<Result<Result<CapturedFrame>>> capture_single_frame(VideoQuality asked) override {
        ++passes;
        qualities.push_back(asked);
        if (script.empty()) {
            active = false;  // the lease ends with the script: the screen is unchanged meanwhile
            co_return last;
        }
        auto step = std::move(script.front());
        script.pop_front();
        auto r = step(*this);
        if (r && *r) last = *r;
        co_return r;
    }
    MonoTime now() const override { return mono; }
    Clock clock() const override { return time; }
    Task<void> sleep(MonoTime::duration d) override {
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        mono += d;
        co_return;
    }

    // One pass each: what the capture gives.
    std::deque<std::function<Result<Result<CapturedFrame>>(FakeSender&)>> script;
    bool active = true, internet_video = true;
    VideoQuality quality = VideoQuality::Balanced;
    std::optional<std::string> relay_record;
    std::uint64_t frames_sent = 0;
    int passes = 0;
    std::vector<VideoQuality> qualities;  // asked of each capture
    std::vector<std::string> revocations;
    std::vector<std::chrono::milliseconds> sleeps;
    MonoTime mono{std::chrono::hours(1)};
    Clock time;  // what a send's wait for the viewer runs on
    Result<CapturedFrame> last = CapturedFrame{};
};

auto shot(std::uint8_t shade, std::chrono::milliseconds takes = 0ms) {
    return [shade, takes](FakeSender& s) -> Result<Result<CapturedFrame>> {
        s.mono += takes;
        return Result<CapturedFrame>(CapturedFrame{100u + shade, {16, 8, jpeg_of(shade)}});
    };
}
Result<Result<CapturedFrame>> failed_capture(FakeSender&) {
    return Result<CapturedFrame>(fail("screen capture was denied or unavailable"));
}

struct SenderRun {
    Status result;
    std::vector<protocol::VideoFrame> frames;
    bool started = false;
};

SenderRun run_sender(FakeSender& host, core::ConnectionPath path = core::ConnectionPath::Lan) {
    asio::io_context io;
    auto [target, viewer] = channel_pair();
    SenderRun run;
    auto sent = asio::co_spawn(
        io,
        [&]() -> Task<Status> {
            auto r = co_await stream_to_viewer(target, host, lease_of(), path);
            target.transport().close();  // as the message loop does when the stream ends
            co_return r;
        },
        asio::use_future);
    auto read = asio::co_spawn(
        io,
        [&]() -> Task<void> {
            for (;;) {
                auto m = co_await viewer.receive_wire();
                if (!m || !*m) co_return;
                if (std::holds_alternative<protocol::VideoStreamStart>(**m)) run.started = true;
                if (auto* f = std::get_if<protocol::VideoFrame>(&**m)) run.frames.push_back(*f);
            }
        },
        asio::use_future);
    io.run_for(5s);
    run.result = sent.get();
    read.get();
    return run;
}

TEST(ScreenViewSender, UnchangedScreenSendsOneFramePaced) {
    FakeSender host;
    host.script = {shot(1), shot(1), shot(1), shot(2), shot(2, 200ms)};
    auto run = run_sender(host);
    ASSERT_TRUE(run.result) << run.result.error().full();
    EXPECT_TRUE(run.started);
    ASSERT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(run.frames[0].frame_id, 1u);
    EXPECT_EQ(run.frames[0].jpeg, jpeg_of(1));
    EXPECT_EQ(run.frames[0].captured_at_ms, 101u);
    EXPECT_EQ(run.frames[1].frame_id, 2u);
    EXPECT_EQ(run.frames[1].lease_id, "lease-1");
    EXPECT_EQ(run.frames[1].target_device_id, "target");
    EXPECT_EQ(host.frames_sent, 2u);
    // Every pass takes one "balanced" interval; the slow one (the fifth) is
    // not followed by a pause; the last pass found the lease ended.
    EXPECT_EQ(host.sleeps, (std::vector<std::chrono::milliseconds>{83ms, 83ms, 83ms, 83ms, 83ms}));
    EXPECT_EQ(host.passes, 6);
}

// A viewer that stops reading (a stopped program: its channel stays open)
// ends the stream with the send's failure once a frame has made no progress
// for kFrameSendIdle, not before.
TEST(ScreenViewSender, AViewerThatStopsReadingEndsTheStreamOnceAFrameMakesNoProgress) {
    asio::io_context io;
    auto [target, viewer] = tcp_channel_pair(io);
    auto time = std::make_shared<ManualTime>();
    FakeSender host;
    host.time = Clock(time);
    // Each frame new and larger than a socket buffer: more than the two
    // sockets hold in all.
    for (std::uint8_t i = 1; i <= 64; ++i)
        host.script.push_back([i](FakeSender&) -> Result<Result<CapturedFrame>> {
            return Result<CapturedFrame>(CapturedFrame{i, {16, 8, Bytes(std::size_t{1} << 20, i)}});
        });
    // The sender waits for room on the test's clock once the buffers are full.
    std::promise<void> waiting;
    auto waits = waiting.get_future();
    time->once_registered([&waiting] { waiting.set_value(); });
    auto ended = asio::co_spawn(io, stream_to_viewer(target, host, lease_of(), core::ConnectionPath::Lan),
                                asio::use_future);
    // The viewer takes the start and then nothing.
    auto started = asio::co_spawn(
        io,
        [](protocol::SecureChannel& viewer) -> Task<bool> {
            auto m = co_await viewer.receive_wire();
            co_return m && *m && std::holds_alternative<protocol::VideoStreamStart>(**m);
        }(viewer),
        asio::use_future);
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    struct Joined {
        asio::io_context& io;
        std::thread& runner;
        ~Joined() {
            io.stop();
            runner.join();
        }
    } joined{io, runner};

    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(started.get());
    ASSERT_EQ(waits.wait_for(10s), std::future_status::ready)
        << "the sender does not wait for the viewer on its clock";
    ASSERT_EQ(time->sleepers(), 1u);
    // A wait that comes due is gone once advance returns.
    time->advance(kFrameSendIdle - 1ms);
    EXPECT_EQ(time->sleepers(), 1u) << "the stream gave up before its limit";
    time->advance(1ms);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the stream did not end at its limit";
    const Status result = ended.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "secure send timed out");
    EXPECT_LT(host.frames_sent, 64u);
}

TEST(ScreenViewSender, AQualityChangeAppliesFromTheNextPass) {
    FakeSender host;
    host.quality = VideoQuality::Fastest;
    host.script = {shot(1),
                   [](FakeSender& s) {
                       s.quality = VideoQuality::Sharp;  // while the second frame is taken
                       return shot(2)(s);
                   },
                   shot(3)};
    auto run = run_sender(host);
    ASSERT_TRUE(run.result) << run.result.error().full();
    EXPECT_EQ(run.frames.size(), 3u);
    using enum VideoQuality;
    EXPECT_EQ(host.qualities, (std::vector{Fastest, Fastest, Sharp, Sharp}));
    // The pass that took its frame at "fastest" keeps that pace; the next ones
    // (the last finds the lease ended) go at "sharp".
    EXPECT_EQ(host.sleeps, (std::vector<std::chrono::milliseconds>{125ms, 125ms, 66ms, 66ms}));
}

TEST(ScreenViewSender, CaptureFailures) {
    struct Case {
        const char* name;
        int failures_before_success;
        const char* error;  // nullptr: the stream goes on
    };
    const Case cases[] = {
        {.name = "seven failures, then a frame", .failures_before_success = 7, .error = nullptr},
        {.name = "eight failures in a row",
         .failures_before_success = 8,
         .error = "screen capture was denied or unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSender host;
        for (int i = 0; i < c.failures_before_success; ++i) host.script.push_back(failed_capture);
        host.script.push_back(shot(3));
        auto run = run_sender(host);
        if (c.error) {
            ASSERT_FALSE(run.result);
            EXPECT_EQ(run.result.error().message(), c.error);
            EXPECT_TRUE(run.frames.empty());
            EXPECT_EQ(host.sleeps, std::vector<std::chrono::milliseconds>(7, 180ms));
        } else {
            ASSERT_TRUE(run.result) << run.result.error().full();
            EXPECT_EQ(run.frames.size(), 1u);
        }
    }
    FakeSender worker;
    worker.script = {[](FakeSender&) -> Result<Result<CapturedFrame>> { return fail("pool gone"); }};
    auto run = run_sender(worker);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "screen capture worker failed: pool gone");
}

TEST(ScreenViewSender, RelayStreamEndsWhenInternetVideoIsTurnedOff) {
    FakeSender host;
    host.relay_record = "other";
    host.script = {shot(1), [](FakeSender& s) -> Result<Result<CapturedFrame>> {
                       s.internet_video = false;
                       return Result<CapturedFrame>(CapturedFrame{5, {16, 8, jpeg_of(9)}});
                   }};
    auto run = run_sender(host, core::ConnectionPath::Relay);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(host.revocations, std::vector<std::string>{"Preview over the Internet was turned off"});
    EXPECT_FALSE(host.relay_record) << "the stream's own relay record is cleared";
}

// ---------------------------------------------------------------- viewer

class FakeViewer : public ViewerHost {
public:
    // Each connect opens a new channel whose target end `serve` plays, given
    // the connect's number (from 1); without `serve` nothing is reached.
    Task<Result<ViewerChannel>> connect(std::string target) override {
        EXPECT_EQ(target, "target");
        ++connects;
        if (connects == lease_ends_at_connect) active = false;
        if (!serve) co_return fail("could not reach target");
        auto [viewer, served] = channel_pair();
        asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(served), connects), asio::detached);
        co_return ViewerChannel{std::move(viewer), path};
    }
    void note_relay_video_stream(std::string id) override { relay_noted = relay_record = std::move(id); }
    void clear_relay_video_stream(std::string_view id) override {
        if (relay_record == id) relay_record.reset();
    }
    bool lease_active(std::string_view id) const override { return active && id == "lease-1"; }
    bool internet_video_allowed() const override { return internet_video; }
    Task<void> revoke_video(std::string reason) override {
        revocations.push_back(std::move(reason));
        active = false;
        co_return;
    }
    void set_error(std::string m) override { errors.push_back(std::move(m)); }
    void begin_lease_frames(std::string_view id) override {
        EXPECT_TRUE(accepted.empty()) << "begun before the first frame";
        begun = std::string(id);
    }
    Status accept_video_frame(std::string_view sender, const protocol::VideoFrame& f) override {
        EXPECT_EQ(sender, "target");
        if (f.target_device_id != sender) return fail("video source did not match secure channel");
        accepted.push_back(f.frame_id);
        return {};
    }
    Clock clock() const override { return {}; }

    std::function<Task<void>(protocol::SecureChannel, int)> serve;
    int connects = 0, lease_ends_at_connect = 0;
    core::ConnectionPath path = core::ConnectionPath::Lan;
    bool active = true, internet_video = true;
    std::optional<std::string> relay_noted, relay_record, begun;
    std::vector<std::string> revocations, errors;
    std::vector<std::uint64_t> accepted;
};

protocol::VideoFrame frame(std::uint64_t id, Bytes jpeg = jpeg_of(4), std::uint32_t w = 16, std::uint32_t h = 8) {
    return {"lease-1", "target", id, 1, w, h, std::move(jpeg)};
}

// After `start`, runs of frames cut short, one whole frame between each two
// runs; frame ids count from 1.
std::vector<WireMessage> unshown_runs(const protocol::VideoStreamStart& start, std::vector<int> runs) {
    Bytes cut = jpeg_of(4);
    cut.resize(cut.size() - 10);
    std::vector<WireMessage> out{start};
    std::uint64_t id = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (r > 0) out.emplace_back(frame(++id));
        for (int i = 0; i < runs[r]; ++i) out.emplace_back(frame(++id, cut));
    }
    return out;
}

// The target's end of one channel: reads the request, plays `messages`,
// then closes (unless `hold`: once the viewer gave up).
Task<void> play(protocol::SecureChannel target, std::vector<WireMessage> messages, bool hold) {
    auto request = co_await target.receive_wire();
    EXPECT_TRUE(request && *request && std::holds_alternative<protocol::VideoStreamRequest>(**request));
    for (const auto& m : messages) (void)co_await target.send_wire(m);
    if (hold) {
        auto end = co_await target.receive_wire();  // until the viewer gives up
        (void)end;
    }
    target.transport().close();
}

// The target closes the first `refusals` channels at the request and plays
// `messages` on the next ones; gives what the viewer did.
FakeViewer run_viewer(std::vector<WireMessage> messages, bool hold = false,
                      std::function<void(FakeViewer&)> setup = nullptr, int refusals = 0) {
    asio::io_context io;
    FakeViewer host;
    host.serve = [=](protocol::SecureChannel target, int connect) {
        return play(std::move(target), connect <= refusals ? std::vector<WireMessage>{} : messages, hold);
    };
    if (setup) setup(host);
    auto viewed = asio::co_spawn(io, start_viewer(host, lease_of(), 50ms, 1ms), asio::use_future);
    io.run_for(5s);
    viewed.get();
    return host;
}

TEST(ScreenViewViewer, FramesReachTheWindowUntilTheLeaseEnds) {
    const protocol::VideoStreamStart start{"lease-1", "target"};
    auto host =
        run_viewer({start, frame(1), frame(2)}, false, [](FakeViewer& v) { v.path = core::ConnectionPath::Relay; });
    EXPECT_EQ(host.accepted, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(host.begun, "lease-1");
    EXPECT_EQ(host.relay_noted, "lease-1");
    EXPECT_FALSE(host.relay_record) << "the viewer's relay record outlived its stream";
    // The target closed while the lease was active: shown and revoked.
    EXPECT_EQ(host.errors,
              std::vector<std::string>{"Remote view stopped: screen-sharing computer closed the video stream"});
    EXPECT_EQ(host.revocations, std::vector<std::string>{"The video connection ended"});
}

TEST(ScreenViewViewer, Failures) {
    const protocol::VideoStreamStart start{"lease-1", "target"};
    Bytes truncated = jpeg_of(4);
    truncated.resize(truncated.size() - 10);
    struct Case {
        const char* name;
        std::vector<WireMessage> messages;
        bool hold = false;
        const char* error;
        std::vector<std::uint64_t> accepted = {};
        int connects = 1;
    };
    const Case cases[] = {
        {.name = "start for another lease",
         .messages = {protocol::VideoStreamStart{"lease-2", "target"}},
         .error = "Remote view stopped: screen-sharing computer sent an unexpected response"},
        {.name = "closes before the start at every request",
         .messages = {},
         .error = "Remote view stopped: screen-sharing computer closed before the stream started",
         .connects = kStreamRequests},
        {.name = "never answers",
         .messages = {},
         .hold = true,
         .error = "Remote view stopped: screen-sharing computer did not start the stream in time"},
        {.name = "something else in the stream",
         .messages = {start, protocol::VideoPathReady{"p"}},
         .error = "Remote view stopped: screen-sharing computer sent unexpected stream data"},
        {.name = "frame of another target",
         .messages = {start, protocol::VideoFrame{"lease-1", "intruder", 1, 1, 16, 8, jpeg_of(1)}},
         .error = "Remote view stopped: video source did not match secure channel"},
        {.name = "truncated, mislabelled and oversized frames are skipped",
         .messages = {start, frame(1, truncated), frame(2, jpeg_of(4), 1920, 1080), frame(3, Bytes{0xFF, 0xD8}),
                      frame(4)},
         .error = "Remote view stopped: screen-sharing computer closed the video stream",
         .accepted = {4}},
        {.name = "seven frames that cannot be shown, one that can, seven more",
         .messages = unshown_runs(start, {7, 7}),
         .error = "Remote view stopped: screen-sharing computer closed the video stream",
         .accepted = {8}},
        {.name = "eight frames in a row that cannot be shown",
         .messages = unshown_runs(start, {1, 8, 1}),
         .error = "Remote view stopped: video frame is not a whole JPEG",
         .accepted = {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = run_viewer(c.messages, c.hold);
        EXPECT_EQ(host.errors, std::vector<std::string>{c.error});
        EXPECT_EQ(host.revocations, std::vector<std::string>{"The video connection ended"});
        EXPECT_EQ(host.accepted, c.accepted);
        EXPECT_EQ(host.connects, c.connects);
    }
}

// A request that overtook the target's grant is refused by a close: the
// viewer asks again while its lease holds.
TEST(ScreenViewViewer, ATargetThatClosesBeforeTheStartIsAskedAgain) {
    const protocol::VideoStreamStart start{"lease-1", "target"};
    auto late = run_viewer({start, frame(1)}, false, nullptr, kStreamRequests - 1);
    EXPECT_EQ(late.connects, kStreamRequests);
    EXPECT_EQ(late.accepted, std::vector<std::uint64_t>{1});
    EXPECT_EQ(late.errors,
              std::vector<std::string>{"Remote view stopped: screen-sharing computer closed the video stream"});
    // The lease ended meanwhile: no more requests, nothing shown.
    auto revoked = run_viewer({start, frame(1)}, false, [](FakeViewer& v) { v.lease_ends_at_connect = 2; }, 3);
    EXPECT_EQ(revoked.connects, 2);
    EXPECT_TRUE(revoked.errors.empty());
    EXPECT_TRUE(revoked.revocations.empty());
}

TEST(ScreenViewViewer, QuietEnds) {
    const protocol::VideoStreamStart start{"lease-1", "target"};
    // The lease went away while frames flowed: nothing shown.
    auto revoked = run_viewer({start, frame(1)}, false, [](FakeViewer& v) { v.active = false; });
    EXPECT_TRUE(revoked.errors.empty());
    EXPECT_TRUE(revoked.revocations.empty());
    EXPECT_TRUE(revoked.accepted.empty());
    // Internet video turned off for a relay stream: revoked, no error.
    auto relay = run_viewer({start, frame(1)}, false, [](FakeViewer& v) {
        v.path = core::ConnectionPath::Relay;
        v.internet_video = false;
    });
    EXPECT_TRUE(relay.errors.empty());
    EXPECT_EQ(relay.revocations, std::vector<std::string>{"Preview over the Internet was turned off"});
    EXPECT_FALSE(relay.relay_record) << "the viewer's relay record outlived its stream";
}

TEST(ScreenViewViewer, NoChannel) {
    asio::io_context io;
    FakeViewer host;
    auto viewed = asio::co_spawn(io, start_viewer(host, lease_of(), 50ms), asio::use_future);
    io.run_for(2s);
    viewed.get();
    EXPECT_EQ(host.errors, std::vector<std::string>{"Remote view stopped: could not reach target"});
    EXPECT_EQ(host.revocations, std::vector<std::string>{"The video connection ended"});
}

TEST(LeaseFrameTimesTest, NewLeaseStartsAfresh) {
    LeaseFrameTimes times;
    EXPECT_FALSE(times.exchange("a", 1000));
    EXPECT_EQ(times.exchange("a", 1100), 1000u);
    // The first frame of the next lease has no previous one, so its rate is
    // not computed from the last frame of lease "a".
    EXPECT_FALSE(times.exchange("b", 50'000));
    protocol::VideoLease lease = lease_of("b");
    protocol::note_accepted_frame(lease, 49'990, 50'000, std::nullopt);
    EXPECT_EQ(lease.fps, 0);
    EXPECT_EQ(times.exchange("b", 50'100), 50'000u);
    times.begin("b");
    EXPECT_FALSE(times.exchange("b", 50'200));
}

}  // namespace
}  // namespace corvane::video

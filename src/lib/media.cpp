#include "lib/media.hpp"

#include "base/async/async.hpp"
#include "base/async/own_thread.hpp"
#include "base/log.hpp"
#include "clipboard/sharing.hpp"
#include "clipboard/x11_pasteboard.hpp"
#include "core/app_core.hpp"
#include "network/network.hpp"
#include "video/capture.hpp"
#include "video/stream.hpp"

#include <algorithm>
#include <mutex>

namespace corvane::lib {

namespace {

using CoreRef = std::weak_ptr<core::AppCore>;

// The peer connections the core was made with; none in a wiring without them.
network::PeerNetwork* peer_network(core::AppCore& core) {
    return dynamic_cast<network::PeerNetwork*>(&core.transport());
}

bool lease_held(core::AppCore& core, std::string_view lease_id) {
    if (core.is_quitting()) return false;
    return core.runtime.with_read([&](const core::RuntimeInternal& r) {
        return r.video_lease && r.video_lease->id == lease_id && r.video_lease->active;
    });
}

// ---------------------------------------------------------------- clipboard

class CoreClipboardHost final : public clipboard::ClipboardHost {
public:
    void bind(const std::shared_ptr<core::AppCore>& core) { core_ = core; }

    AppSettings settings() const override {
        if (auto c = core_.lock()) return c->settings();
        AppSettings off;
        off.clipboard_enabled = false;
        off.sharing_paused = true;
        return off;
    }
    bool in_group() const override {
        auto c = core_.lock();
        return c && c->group_package().has_value();
    }
    std::string device_id() const override {
        auto c = core_.lock();
        return c ? c->identity().id : std::string();
    }
    std::optional<std::string> member_name(std::string_view id) const override {
        auto c = core_.lock();
        if (!c) return std::nullopt;
        auto group = c->group_state();
        if (!group) return std::nullopt;
        auto it = std::find_if(group->members.begin(), group->members.end(),
                               [&](const GroupMember& m) { return m.id == id; });
        if (it == group->members.end()) return std::nullopt;
        return it->name;
    }
    core::Direction direction_to(std::string_view id) const override {
        auto c = core_.lock();
        return c ? c->clipboard_direction_to(id) : core::Direction{};
    }
    std::mutex& apply_guard() override { return apply_guard_; }
    std::optional<std::string> last_hash() const override {
        auto c = core_.lock();
        if (!c) return std::nullopt;
        return c->clipboard_hash.with([](const std::optional<std::string>& h) { return h; });
    }
    void set_last_hash(std::optional<std::string> hash) override {
        if (auto c = core_.lock()) c->clipboard_hash.with([&](std::optional<std::string>& h) { h = std::move(hash); });
    }
    void start_delivery(protocol::ClipboardBundle bundle, std::string hash) override {
        auto c = core_.lock();
        if (!c || !peer_network(*c)) return;
        c->spawn([bundle = std::move(bundle), hash = std::move(hash)](core::AppCore& core) mutable {
            return peer_network(core)->send_clipboard(std::move(bundle), std::move(hash));
        });
    }
    void request_edge_pulse(const core::ClipboardPulsePayload& payload, std::string_view,
                            std::chrono::nanoseconds) override {
        if (auto c = core_.lock()) c->shell().show_clipboard_pulse(payload);
    }
    void set_error(std::string message) override {
        if (auto c = core_.lock()) c->set_error(std::move(message));
    }
    void emit_snapshot() override {
        if (auto c = core_.lock()) c->emit_snapshot();
    }
    bool quitting() const override {
        auto c = core_.lock();
        return !c || c->is_quitting();
    }
    Clock clock() const override {
        auto c = core_.lock();
        return c ? c->clock : Clock();
    }

private:
    CoreRef core_;
    std::mutex apply_guard_;
};

class SharedClipboard final : public core::Clipboard {
public:
    explicit SharedClipboard(std::shared_ptr<clipboard::PasteboardSource> source)
        : source_(std::move(source)), host_(std::make_shared<CoreClipboardHost>()), writer_(host_, source_) {}

    void bind(const std::shared_ptr<core::AppCore>& core) { host_->bind(core); }

    // The write, and the order check of the peer connections before it,
    // happen on the writer's thread.
    Status apply_remote(protocol::ClipboardBundle bundle, core::ClipboardHandOver hand_over) override {
        writer_.write(std::move(bundle), std::move(hand_over.still_newest), std::move(hand_over.written));
        return {};
    }
    void start() override {
        std::lock_guard lock(watch_mutex_);
        if (started_) return;
        started_ = true;
        watcher_ = std::make_unique<clipboard::Watcher>(host_, source_);
    }
    void stop() override {
        std::unique_ptr<clipboard::Watcher> watcher;
        {
            std::lock_guard lock(watch_mutex_);
            watcher = std::move(watcher_);
        }
        watcher.reset();  // waits for the watcher's thread
    }

private:
    std::shared_ptr<clipboard::PasteboardSource> source_;
    std::shared_ptr<CoreClipboardHost> host_;
    clipboard::RemoteWriter writer_;
    std::mutex watch_mutex_;
    bool started_ = false;
    // Ends before the writer, the host and the source it uses.
    std::unique_ptr<clipboard::Watcher> watcher_;
};

// ---------------------------------------------------------------- screen view

// This computer's screen, opened at the first capture and again after a
// failed one.
class Screen {
public:
    Result<video::EncodedFrame> capture(VideoQuality quality, const std::function<void()>& taken) {
        std::lock_guard lock(mutex_);
        if (!screen_) {
            auto opened = video::X11Screen::open();
            if (!opened)
                return unexpected(std::move(opened).error().context("screen capture was denied or unavailable"));
            screen_ = std::move(*opened);
        }
        auto frame = video::capture_and_encode(*screen_, quality, taken);
        if (!frame) screen_.reset();
        return frame;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<video::X11Screen> screen_;
};

class CoreSenderHost final : public video::SenderHost {
public:
    CoreSenderHost(std::shared_ptr<core::AppCore> core, std::shared_ptr<Screen> screen)
        : core_(std::move(core)), screen_(std::move(screen)) {}

    bool lease_active(std::string_view lease_id) const override { return lease_held(*core_, lease_id); }
    bool internet_video_allowed() const override { return core_->internet_policy().video; }
    Task<void> revoke_video(std::string reason) override { return core_->revoke_video(std::move(reason)); }
    VideoQuality video_quality() const override { return core_->settings().video_quality; }
    void note_relay_video_stream(std::string lease_id) override { core_->note_relay_video_stream(std::move(lease_id)); }
    void clear_relay_video_stream(std::string_view lease_id) override { core_->clear_relay_video_stream(lease_id); }
    std::uint64_t count_frame_sent() override { return core_->video_frames_sent.fetch_add(1); }
    Task<Result<Result<video::CapturedFrame>>> capture_single_frame(VideoQuality quality) override {
        return on_own_thread<Result<video::CapturedFrame>>(
            [screen = screen_, clock = core_->clock, quality]() -> Result<video::CapturedFrame> {
                // Stamped when the pixels are taken: the viewer's latency
                // then covers the capture's own time and the encoding.
                std::uint64_t at = 0;
                TRY_ASSIGN(auto frame, screen->capture(quality, [&] { at = clock.wall_ms(); }));
                return video::CapturedFrame{at, std::move(frame)};
            });
    }
    MonoTime now() const override { return core_->clock.mono(); }
    Task<void> sleep(MonoTime::duration d) override { return wait_for(core_->clock, d); }
    Clock clock() const override { return core_->clock; }

private:
    std::shared_ptr<core::AppCore> core_;
    std::shared_ptr<Screen> screen_;
};

class CoreViewerHost final : public video::ViewerHost {
public:
    explicit CoreViewerHost(std::shared_ptr<core::AppCore> core) : core_(std::move(core)) {}

    Task<Result<video::ViewerChannel>> connect(std::string target_id) override {
        auto* network = peer_network(*core_);
        if (!network) co_return fail("the peer connections are not available");
        CO_TRY_ASSIGN(auto member,
                      co_await network->connect_member_with_path(std::move(target_id), core::ConnectPurpose::Video));
        co_return video::ViewerChannel{std::move(member.channel), member.path};
    }
    void note_relay_video_stream(std::string lease_id) override { core_->note_relay_video_stream(std::move(lease_id)); }
    void clear_relay_video_stream(std::string_view lease_id) override { core_->clear_relay_video_stream(lease_id); }
    bool lease_active(std::string_view lease_id) const override { return lease_held(*core_, lease_id); }
    bool internet_video_allowed() const override { return core_->internet_policy().video; }
    Task<void> revoke_video(std::string reason) override { return core_->revoke_video(std::move(reason)); }
    void set_error(std::string message) override { core_->set_error(std::move(message)); }
    // The frame-rate estimate starts afresh with each lease.
    void begin_lease_frames(std::string_view) override { core_->last_video_frame_at_ms.store(0); }
    Status accept_video_frame(std::string_view sender_id, const protocol::VideoFrame& frame) override {
        return network::accept_video_frame(*core_, sender_id, frame);
    }
    Clock clock() const override { return core_->clock; }

private:
    std::shared_ptr<core::AppCore> core_;
};

Task<void> view(std::shared_ptr<core::AppCore> core, protocol::VideoLease lease) {
    CoreViewerHost host(std::move(core));
    co_await video::start_viewer(host, std::move(lease));
}

class ScreenView final : public core::Viewer {
public:
    void bind(const std::shared_ptr<core::AppCore>& core) { core_ = core; }

    void start_viewer(protocol::VideoLease lease) override {
        auto core = core_.lock();
        if (!core) return;
        core->spawn([lease = std::move(lease)](core::AppCore& c) mutable {
            return view(c.shared_from_this(), std::move(lease));
        });
    }
    bool has_screen() const override { return true; }
    Task<Status> stream_to_viewer(protocol::SecureChannel& channel, protocol::VideoLease lease,
                                  core::ConnectionPath path) override {
        auto core = core_.lock();
        if (!core) co_return fail("Corvane is shutting down");
        CoreSenderHost host(std::move(core), screen_);
        co_return co_await video::stream_to_viewer(channel, host, std::move(lease), path);
    }

private:
    CoreRef core_;
    std::shared_ptr<Screen> screen_ = std::make_shared<Screen>();
};

}  // namespace

void use_shared_clipboard(Neighbours& neighbours, std::shared_ptr<clipboard::PasteboardSource> source) {
    auto shared = std::make_shared<SharedClipboard>(std::move(source));
    neighbours.clipboard = shared;
    neighbours.attach.push_back([shared](const std::shared_ptr<core::AppCore>& core) { shared->bind(core); });
}

void use_shared_clipboard(Neighbours& neighbours) {
    use_shared_clipboard(neighbours, std::make_shared<clipboard::X11PasteboardSource>());
}

void use_screen_view(Neighbours& neighbours) {
    auto view = std::make_shared<ScreenView>();
    neighbours.viewer = view;
    neighbours.attach.push_back([view](const std::shared_ptr<core::AppCore>& core) { view->bind(core); });
}

}  // namespace corvane::lib

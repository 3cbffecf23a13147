#include "lib/input.hpp"

#include "base/async/async.hpp"
#include "base/log.hpp"
#include "core/app_core.hpp"
#include "input/sharing.hpp"
#include "kestrin/x11.hpp"

#include <future>
#include <thread>

namespace corvane::lib {

namespace {

using namespace std::chrono_literals;

// input::Host over the core. The core is held weakly and locked per call:
// once the core is being destroyed every call finds none and answers as a
// computer outside any group would, so a thread that runs while the core's
// services go away touches none of them.
class CoreInputHost final : public input::Host {
public:
    explicit CoreInputHost(std::optional<Clock> clock) : clock_(std::move(clock)) {}

    void bind(const std::shared_ptr<core::AppCore>& core) {
        std::lock_guard lock(mutex_);
        core_ = core;
        // One strand for every send: the network runs a send on a strand,
        // and a sender already on one saves a second hand-over per event.
        executor_ = asio::make_strand(core->executor());
        if (!clock_) clock_ = core->clock;
    }
    // From now on every send fails at once and quitting() reads true.
    void close() { closing_.store(true); }

    DeviceIdentity identity() const override {
        auto core = this->core();
        return core ? core->identity() : DeviceIdentity{};
    }
    AppSettings settings() const override {
        auto core = this->core();
        return core ? core->settings() : AppSettings{};
    }
    bool in_group() const override {
        auto core = this->core();
        // Asked on every captured event: no copy of the group.
        return core && core->state.with([](const storage::PersistedState& s) { return s.group.has_value(); });
    }
    std::vector<LayoutNode> layout() const override {
        auto core = this->core();
        if (!core) return {};
        auto group = core->group_state();
        return group ? std::move(group->layout) : std::vector<LayoutNode>{};
    }
    std::optional<Platform> member_platform(std::string_view id) const override {
        auto m = member(id);
        return m ? std::optional(m->platform) : std::nullopt;
    }
    std::optional<std::string> member_name(std::string_view id) const override {
        auto m = member(id);
        return m ? std::optional(m->name) : std::nullopt;
    }
    bool is_sharing_paused(std::string_view id) const override {
        auto core = this->core();
        return !core || core->is_sharing_paused(id);
    }
    bool reachable(std::string_view id) const override { return path(id) != core::ConnectionPath::Offline; }
    bool reached_over_relay(std::string_view id) const override { return path(id) == core::ConnectionPath::Relay; }
    bool internet_video() const override {
        auto core = this->core();
        return core && core->internet_policy().video;
    }
    std::optional<protocol::VideoLease> video_lease() const override {
        auto core = this->core();
        if (!core) return std::nullopt;
        return core->runtime.with_read([](const core::RuntimeInternal& r) { return r.video_lease; });
    }
    bool ready() const override {
        auto core = this->core();
        return core && core->permissions().ready();
    }
    bool quitting() const override {
        if (closing_.load()) return true;
        auto core = this->core();
        return !core || core->is_quitting();
    }
    Clock clock() const override {
        std::lock_guard lock(mutex_);
        return clock_ ? *clock_ : Clock();
    }

    void set_error(std::string message) override {
        if (auto core = this->core()) core->set_error(std::move(message));
    }
    void clear_error_prefix(std::string_view prefix) override {
        if (auto core = this->core()) core->clear_error_prefix(prefix);
    }
    void set_route(const std::string& target) override {
        if (auto core = this->core()) core->set_route(target);
    }

    // The send goes at once on this thread when the member's channel takes
    // it, else it runs on the host's strand of the core's executor.
    Status send_realtime(std::string_view member, const protocol::DatagramEvent& event) override {
        if (auto sent = send_realtime_now(member, event)) return std::move(*sent);
        return wait_for_send([&](std::function<void(Status)> done) {
            auto core = this->core();
            if (!core || closing_.load()) return done(fail("Corvane is stopping"));
            asio::co_spawn(executor(), core->transport().send_realtime(std::string(member), event),
                           [done](std::exception_ptr e, Status sent) {
                               done(e ? Status(fail("the real-time send failed")) : std::move(sent));
                           });
        });
    }
    std::optional<Status> send_realtime_now(std::string_view member, const protocol::DatagramEvent& event) override {
        core::RealtimeAttempt now;
        {
            auto core = this->core();
            if (!core || closing_.load()) return fail("Corvane is stopping");
            now = core->transport().send_realtime_now(member, event);
        }
        if (auto* done = std::get_if<Status>(&now)) return std::move(*done);
        // A frame that went in part: its rest is waited for here.
        if (auto* rest = std::get_if<core::RealtimeRest>(&now)) return wait_for_send(*rest);
        return std::nullopt;
    }
    Status keep_alive(std::string_view member) override {
        return wait_for_send([&](std::function<void(Status)> done) {
            auto core = this->core();
            if (!core || closing_.load()) return done(fail("Corvane is stopping"));
            asio::co_spawn(executor(), core->transport().keep_alive(std::string(member)),
                           [done](std::exception_ptr e, Status alive) {
                               done(e ? Status(fail("the keep-alive failed")) : std::move(alive));
                           });
        });
    }
    void emit_cursor(const protocol::CursorEvent& cursor) override {
        auto core = this->core();
        if (!core) return;
        (void)core->shell().emit(core::kCursorEvent, codec::to_json(core::CursorPayload{cursor.lease_id, cursor.x,
                                                                                        cursor.y, cursor.visible}));
    }
    void propose_video(std::string target) override {
        if (auto core = this->core())
            core->spawn([target = std::move(target)](core::AppCore& c) { return c.propose_video(target); });
    }
    void revoke_video(std::string reason) override {
        if (auto core = this->core())
            core->spawn([reason = std::move(reason)](core::AppCore& c) { return c.revoke_video(reason); });
    }

    input::EchoDeadlines& echo_deadlines() override { return echo_; }
    // The receiver marks a member's pointer move in the core's reclaim flag.
    bool take_remote_pointer_seen() override {
        auto core = this->core();
        return core && core->reclaim_input.exchange(false);
    }
    std::uint64_t count_pointer_injected() override {
        auto core = this->core();
        return core ? core->pointer_events_injected.fetch_add(1) + 1 : 0;
    }

private:
    // Starts a send and waits for its outcome; the wait gives up when the
    // program quits, since a stopped runtime never finishes it.
    Status wait_for_send(const core::RealtimeRest& start) {
        auto done = std::make_shared<std::promise<Status>>();
        auto result = done->get_future();
        start([done](Status sent) { done->set_value(std::move(sent)); });
        while (result.wait_for(50ms) != std::future_status::ready)
            if (quitting()) return fail("Corvane is stopping");
        return result.get();
    }

    std::shared_ptr<core::AppCore> core() const {
        std::lock_guard lock(mutex_);
        return core_.lock();
    }
    asio::any_io_executor executor() const {
        std::lock_guard lock(mutex_);
        return executor_;
    }
    std::optional<GroupMember> member(std::string_view id) const {
        auto core = this->core();
        if (!core) return std::nullopt;
        auto group = core->group_state();
        if (!group) return std::nullopt;
        for (auto& m : group->members)
            if (m.id == id) return std::move(m);
        return std::nullopt;
    }
    core::ConnectionPath path(std::string_view id) const {
        auto core = this->core();
        return core ? core->connection_path(id) : core::ConnectionPath::Offline;
    }

    mutable std::mutex mutex_;
    std::weak_ptr<core::AppCore> core_;
    asio::any_io_executor executor_;
    std::optional<Clock> clock_;
    std::atomic<bool> closing_{false};
    input::EchoDeadlines echo_;
};

struct Parts {
    std::unique_ptr<CoreInputHost> host;
    std::unique_ptr<kestrin::Backend> backend;
    std::unique_ptr<input::InputSharing> sharing;
};

void stop_parts(Parts& parts) {
    parts.host->close();
    parts.sharing->stop();
}

class SharedInput final : public core::Input {
public:
    explicit SharedInput(InputOptions options) {
        parts_.host = std::make_unique<CoreInputHost>(std::move(options.clock));
        parts_.backend = kestrin::make_x11_backend(std::move(options.display));
        parts_.sharing =
            std::make_unique<input::InputSharing>(*parts_.host, *parts_.backend, input::InputSharing::Options{});
    }
    ~SharedInput() override {
        // Dropped on one of sharing's own threads (it held the core's last
        // reference): that thread cannot be joined from itself, so another
        // one stops sharing once it has returned.
        if (parts_.sharing->runs_on_this_thread()) {
            std::thread([parts = std::move(parts_)]() mutable { stop_parts(parts); }).detach();
            return;
        }
        stop_parts(parts_);
    }

    void bind(const std::shared_ptr<core::AppCore>& core) { parts_.host->bind(core); }

    std::vector<DisplayInfo> display_topology() const override { return parts_.sharing->display_topology(); }
    void queue_injected_input(const protocol::RemoteInput& input) override {
        parts_.sharing->queue_injected_input(input);
    }
    void start() override {
        if (auto started = parts_.sharing->start(); !started)
            log::warn("input sharing could not start: {}", started.error());
    }
    void stop() override { stop_parts(parts_); }
    void set_pointer_visible(bool visible) override { parts_.sharing->set_pointer_visible(visible); }
    void permissions_changed() override { parts_.sharing->permissions_changed(); }

private:
    Parts parts_;
};

}  // namespace

void use_input_sharing(Neighbours& neighbours, InputOptions options) {
    auto input = std::make_shared<SharedInput>(std::move(options));
    neighbours.input = input;
    std::weak_ptr<SharedInput> weak = input;
    neighbours.attach.push_back([weak](const std::shared_ptr<core::AppCore>& core) {
        if (auto input = weak.lock()) input->bind(core);
    });
}

}  // namespace corvane::lib

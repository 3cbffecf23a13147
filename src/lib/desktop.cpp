#include "lib/desktop.hpp"

#include "base/async/async.hpp"
#include "base/log.hpp"
#include "base/priority.hpp"
#include "core/app_core.hpp"
#include "lib/unavailable.hpp"
#include "model/codec/codec.hpp"
#include "permissions/linux.hpp"
#include "permissions/permissions.hpp"

#include <optional>

namespace corvane::lib {

namespace {

class DesktopShell final : public core::Shell {
public:
    explicit DesktopShell(std::shared_ptr<shell::ShellSlot> slot) : slot_(std::move(slot)) {}
    void show_main() override {
        slot_->with([](shell::Shell& s) { s.show_main(); });
    }
    void show_approval() override {
        slot_->with([](shell::Shell& s) { s.show_approval(); });
    }
    void hide_approval() override {
        slot_->with([](shell::Shell& s) { s.hide_approval(); });
    }
    void show_pip(bool fullscreen) override {
        slot_->with([&](shell::Shell& s) { s.show_pip(fullscreen); });
    }
    void hide_pip() override {
        slot_->with([](shell::Shell& s) { s.hide_pip(); });
    }
    void notify(std::string_view title, std::string_view body) override {
        slot_->with([&](shell::Shell& s) { s.notify(std::string(title), std::string(body)); });
    }
    void notify_request(std::string_view request_id, std::string_view title, std::string_view body) override {
        slot_->with([&](shell::Shell& s) {
            s.notify_request(std::string(request_id), std::string(title), std::string(body));
        });
    }
    void show_connection_pulse(const core::ConnectionPulsePayload& payload) override {
        slot_->with([&](shell::Shell& s) { s.show_connection_pulse(payload); });
    }
    void show_clipboard_pulse(const core::ClipboardPulsePayload& payload) override {
        slot_->with([&](shell::Shell& s) { s.show_clipboard_pulse(payload); });
    }
    Status emit(std::string_view event, std::string payload_json) override {
        Status sent = fail("the desktop shell has ended");
        slot_->with([&](shell::Shell& s) { sent = s.emit(std::string(event), std::move(payload_json)); });
        return sent;
    }
    Status set_login_item(bool enabled) override {
        Status set = fail("the desktop shell has ended");
        slot_->with([&](shell::Shell& s) { set = s.set_login_item(enabled); });
        return set;
    }

private:
    std::shared_ptr<shell::ShellSlot> slot_;
};

// The monitor's host: the core (bound once it exists) and the shell.
class MonitorBinding final : public permissions::MonitorHost {
public:
    MonitorBinding(std::shared_ptr<shell::ShellSlot> slot, SharingStarts starts)
        : slot_(std::move(slot)), starts_(std::move(starts)) {}

    // Before the monitor starts (the attach step), never after.
    void bind(const std::shared_ptr<core::AppCore>& core) { core_ = core; }

    bool is_quitting() override {
        auto core = core_.lock();
        return !core || core->is_quitting();
    }
    void start_input() override {
        if (auto core = core_.lock(); core && starts_.input) starts_.input(core);
    }
    void start_clipboard() override {
        if (auto core = core_.lock(); core && starts_.clipboard) starts_.clipboard(core);
    }
    void release_all_injected() override {
        if (auto core = core_.lock()) core->release_all_injected();
    }
    void revoke_video(std::string reason) override {
        if (auto core = core_.lock())
            core->spawn([reason = std::move(reason)](core::AppCore& c) { return c.revoke_video(reason); });
    }
    void hide_main() override {
        slot_->with([](shell::Shell& s) { s.hide_main(); });
    }
    void show_main() override {
        slot_->with([](shell::Shell& s) { s.show_main(); });
    }
    void hide_approval() override {
        slot_->with([](shell::Shell& s) { s.hide_approval(); });
    }
    void refresh_discovery() override {
        if (auto core = core_.lock()) core->discovery().refresh();
    }
    void readiness_changed() override {
        if (auto core = core_.lock()) core->input().permissions_changed();
    }
    void emit_snapshot() override {
        if (auto core = core_.lock()) core->emit_snapshot();
    }

private:
    std::shared_ptr<shell::ShellSlot> slot_;
    SharingStarts starts_;
    // Weak: the core holds these permissions, which hold this host.
    std::weak_ptr<core::AppCore> core_;
};

class MonitoredPermissions final : public core::Permissions {
public:
    MonitoredPermissions(std::shared_ptr<MonitorBinding> host, std::shared_ptr<permissions::Checks> checks,
                         bool minimized)
        : host_(std::move(host)), checks_(std::move(checks)), minimized_(minimized) {}

    bool ready() const override { return permissions::READY.load(std::memory_order_acquire); }
    core::CapabilityStatus local_network() const override { return network_capability(); }
    bool listen_event_access() const override { return checks_->capture(); }
    bool post_event_access() const override { return checks_->control(); }
    bool screen_capture_access() const override { return checks_->screen(); }
    Status start() override { return permissions::start_monitor(host_, checks_, minimized_); }
    std::optional<std::string> capability_detail(std::string_view id, bool granted) const override {
        auto text = permissions::capability_detail(id, granted);
        if (text.empty()) return std::nullopt;
        return std::string(text);
    }

private:
    std::shared_ptr<MonitorBinding> host_;
    std::shared_ptr<permissions::Checks> checks_;
    bool minimized_;
};

// ------------------------------------------------------------ commands

using Done = shell::CommandCore::Done;

Task<void> finish(Task<Status> operation, Done done) { done(co_await std::move(operation)); }

class CoreCommands final : public shell::CommandCore {
public:
    explicit CoreCommands(std::shared_ptr<core::AppCore> core) : core_(std::move(core)) {}

    std::string snapshot_json() override { return codec::to_json(core_->snapshot()); }
    void request_join(std::string peer_id, std::optional<std::string> group_id, Done done) override {
        run(std::move(done), [peer_id = std::move(peer_id), group_id = std::move(group_id)](core::AppCore& c) {
            return c.request_join(peer_id, group_id);
        });
    }
    void respond_to_join(std::string request_id, bool approved, Done done) override {
        core_->spawn([request_id = std::move(request_id), approved, done = std::move(done)](core::AppCore& c) {
            return answer_join(c, request_id, approved, done);
        });
    }
    void rename_group(std::string name, Done done) override {
        run(std::move(done), [name = std::move(name)](core::AppCore& c) { return c.rename_group(name); });
    }
    void rename_device(std::string name, Done done) override {
        run(std::move(done), [name = std::move(name)](core::AppCore& c) { return c.rename_device(name); });
    }
    void disconnect_group(Done done) override {
        run(std::move(done), [](core::AppCore& c) { return c.disconnect_group(); });
    }
    void update_layout(std::vector<LayoutNode> layout, Done done) override {
        run(std::move(done), [layout = std::move(layout)](core::AppCore& c) { return c.update_layout(layout); });
    }
    void update_settings(codec::JsonValue patch, Done done) override {
        run(std::move(done), [patch = std::move(patch)](core::AppCore& c) { return c.update_settings(patch); });
    }
    void update_group_settings(core::GroupSettingsPatch patch, Done done) override {
        run(std::move(done), [patch](core::AppCore& c) { return c.update_group_settings(patch); });
    }
    void remove_group_member(std::string device_id, Done done) override {
        run(std::move(done),
            [device_id = std::move(device_id)](core::AppCore& c) { return c.remove_group_member(device_id); });
    }
    void revoke_video(std::string reason, Done done) override {
        core_->spawn([reason = std::move(reason), done = std::move(done)](core::AppCore& c) {
            return revoked(c, reason, done);
        });
    }
    void set_video_fullscreen(bool fullscreen) override { core_->set_video_fullscreen(fullscreen); }

private:
    // The operation in a task of its own; `done` gets its outcome.
    template <typename Operation>
    void run(Done done, Operation operation) {
        core_->spawn([operation = std::move(operation), done = std::move(done)](core::AppCore& c) {
            return finish(operation(c), done);
        });
    }
    static Task<void> answer_join(core::AppCore& core, std::string request_id, bool approved, Done done) {
        auto refused = co_await core.respond_to_join_command(std::move(request_id), approved);
        done(refused ? Status(fail(*refused)) : Status());
    }
    static Task<void> revoked(core::AppCore& core, std::string reason, Done done) {
        co_await core.revoke_video(std::move(reason));
        done({});
    }

    std::shared_ptr<core::AppCore> core_;
};

}  // namespace

SharingStarts sharing_starts() {
    // Each starts once; later calls do nothing.
    return SharingStarts{
        .input = [](const std::shared_ptr<core::AppCore>& core) { core->input().start(); },
        .clipboard = [](const std::shared_ptr<core::AppCore>& core) { core->clipboard().start(); },
    };
}

std::shared_ptr<core::Shell> desktop_shell(std::shared_ptr<shell::ShellSlot> slot) {
    return std::make_shared<DesktopShell>(std::move(slot));
}

std::shared_ptr<core::Permissions> monitored_permissions(Neighbours& neighbours,
                                                         std::shared_ptr<permissions::Checks> checks,
                                                         std::shared_ptr<shell::ShellSlot> slot, SharingStarts starts,
                                                         bool minimized) {
    auto host = std::make_shared<MonitorBinding>(std::move(slot), std::move(starts));
    neighbours.attach.push_back([host](const std::shared_ptr<core::AppCore>& core) { host->bind(core); });
    return std::make_shared<MonitoredPermissions>(std::move(host), std::move(checks), minimized);
}

// ------------------------------------------------------------ the shell's host

// The program's asynchronous work is small (a beacon, a heartbeat, a
// message now and then): one worker carries it. With two, each event woke
// both, one to run it and one to take over the wait on the sockets. What
// blocks or takes long (a capture, a large copy's encoding and decoding)
// runs on threads of its own.
constexpr unsigned kAsyncWorkers = 1;

struct DesktopApp::State {
    bool minimized = false;
    Setup setup;
    std::shared_ptr<permissions::Checks> checks;
    std::shared_ptr<shell::ShellSlot> slot = std::make_shared<shell::ShellSlot>();
    Runtime runtime{kAsyncWorkers};
    std::optional<App> app;
    std::shared_ptr<core::AppCore> core;
};

DesktopApp::DesktopApp(int argc, char** argv, Setup setup, std::shared_ptr<permissions::Checks> checks)
    : state_(std::make_unique<State>()) {
    state_->minimized = permissions::has_argument(argc, argv, shell::kMinimizedFlag);
    state_->setup = std::move(setup);
    state_->checks = checks ? std::move(checks) : permissions::linux_checks();
}

DesktopApp::~DesktopApp() { end(); }

Result<std::shared_ptr<shell::CommandCore>> DesktopApp::create(shell::Shell& shell) {
    auto& s = *state_;
    s.slot->set(&shell);
    Neighbours& n = s.setup.neighbours;
    n.shell = desktop_shell(s.slot);
    n.permissions = monitored_permissions(n, s.checks, s.slot, sharing_starts(), s.minimized);
    auto app = block_on(s.runtime.executor(), lib::create(s.runtime.executor(), std::move(s.setup)));
    if (!app) return unexpected(std::move(app).error());
    s.core = app->core;
    s.app = std::move(*app);
    return std::shared_ptr<shell::CommandCore>(std::make_shared<CoreCommands>(s.core));
}

Status DesktopApp::start() { return state_->app->start(); }
bool DesktopApp::run_at_startup() { return state_->core->settings().run_at_startup; }
std::string DesktopApp::snapshot_json() { return codec::to_json(state_->core->snapshot()); }
bool DesktopApp::is_quitting() { return state_->core && state_->core->is_quitting(); }

void DesktopApp::set_quitting() {
    if (state_->core) state_->core->quit();
}
void DesktopApp::release_all_injected() {
    if (state_->core) state_->core->release_all_injected();
}
void DesktopApp::shutdown_discovery() {
    if (state_->core) state_->core->discovery().shutdown();
}
void DesktopApp::set_pointer_visible(bool visible) {
    // Input sharing hid it, and only its own X connection can show it again.
    if (state_->core) state_->core->input().set_pointer_visible(visible);
}

void DesktopApp::detach_shell() { state_->slot->set(nullptr); }

void DesktopApp::end() {
    detach_shell();
    // Input sharing's, the clipboard watcher's and discovery's threads may
    // otherwise hold the core's last reference and end it on their own, after
    // the runtime its strands run on has gone.
    if (state_->core) {
        state_->core->input().stop();
        state_->core->clipboard().stop();
        state_->core->discovery().shutdown();
    }
    state_->runtime.stop();
}

const std::shared_ptr<core::AppCore>& DesktopApp::core() const { return state_->core; }

int run_desktop(int argc, char** argv, shell::RunOptions options) {
    if (auto refused = refuse_realtime_priority(); !refused) log::warn("{:#}", refused.error());
    if (auto raised = raise_descriptor_limit(); !raised) log::warn("{:#}", raised.error());
    DesktopApp app(argc, argv);
    options.on_final_exit = [&app, then = std::move(options.on_final_exit)] {
        if (then) then();
        app.end();
    };
    return shell::run(argc, argv, app, options);
}

}  // namespace corvane::lib

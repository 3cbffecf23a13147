// The shell with a fake core, for the tests that drive the real program
// under Xvfb. A control socket (CORVANE_TEST_CONTROL) lets the test run
// scripts in a page and call the shell's services; the fake core writes every
// call it gets to CORVANE_TEST_LOG. CORVANE_TEST_JOIN_REQUESTS names the
// computers whose join requests wait at start, comma-separated, each with
// its life in seconds after a colon (60 when none). Never linked into the
// real program.

#include "base/log.hpp"
#include "base/priority.hpp"
#include "core/ui_records.hpp"
#include "model/codec/codec.hpp"
#include "shell/tests/gui/control.hpp"

#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace corvane::shell::testing {
namespace {

// A key held down as injected input would be, released by the exit paths.
class HeldKey {
public:
    void press() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        code_ = XKeysymToKeycode(display_, XK_Shift_L);
        XTestFakeKeyEvent(display_, code_, True, CurrentTime);
        XFlush(display_);
        held_ = true;
        note("key held");
    }
    void release() {
        if (!held_) return;
        XTestFakeKeyEvent(display_, code_, False, CurrentTime);
        XSync(display_, False);
        held_ = false;
    }

private:
    Display* display_ = nullptr;
    KeyCode code_ = 0;
    bool held_ = false;
};

// CORVANE_TEST_FAIL names the start-up step that fails.
bool fails(std::string_view step) {
    const char* which = std::getenv("CORVANE_TEST_FAIL");
    return which && step == which;
}

class FakeApp : public AppHost, public CommandCore, public permissions::MonitorHost {
public:
    // Calls from the monitor's and the busy emitter's threads may come as the
    // program ends.
    ShellSlot shell;
    std::shared_ptr<ForcedChecks> checks = std::make_shared<ForcedChecks>();
    std::atomic<bool> quitting{false};
    std::mutex mutex;
    std::string device_name = "Test Computer";
    std::vector<JoinRequest> pending = waiting_requests();
    std::vector<core::NearbyDevice> nearby;
    HeldKey key;

    static std::vector<JoinRequest> waiting_requests() {
        std::vector<JoinRequest> out;
        const char* names = std::getenv("CORVANE_TEST_JOIN_REQUESTS");
        std::stringstream list(names ? names : "");
        // Received now and waiting their minute, as the core's are: the page
        // offers no answer to one that has expired.
        const auto now = UtcTime::from_wall(std::chrono::system_clock::now());
        for (std::string entry; std::getline(list, entry, ',');) {
            auto id = "r" + std::to_string(out.size() + 1);
            const auto colon = entry.find(':');
            const std::int64_t life = colon == std::string::npos ? 60 : std::stoll(entry.substr(colon + 1));
            out.push_back({id, {id + "-device", entry.substr(0, colon), Platform::Linux, "key"}, std::nullopt,
                           std::nullopt, now, now.plus_seconds(life)});
        }
        return out;
    }

    // AppHost
    Result<std::shared_ptr<CommandCore>> create(Shell& s) override {
        shell.set(&s);
        note("create");
        if (std::getenv("CORVANE_TEST_EMIT_BUSILY")) emit_busily();
        if (fails("create"))
            return unexpected(Error("Read-only file system")
                                  .context("/home/test/.config/corvane")
                                  .context("could not restrict Corvane data-directory permissions"));
        if (std::getenv("CORVANE_TEST_HOLD_KEY")) key.press();
        return std::shared_ptr<CommandCore>(this, [](CommandCore*) {});
    }
    Status start() override {
        note("start");
        if (fails("start")) return unexpected(Error("address in use").context("could not start local discovery"));
        // A session that ends while the program starts, also while a step
        // shows a dialog that nobody answers (its loop takes the signal).
        if (const char* signal = std::getenv("CORVANE_TEST_SIGNAL_AT_START")) raise(std::atoi(signal));
        if (std::getenv("CORVANE_TEST_DIALOG_AT_START")) {
            GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                       GTK_BUTTONS_OK, "A question at start-up");
            gtk_dialog_run(GTK_DIALOG(dialog));
            gtk_widget_destroy(dialog);
            note("dialog ended");
        }
        if (const char* p = std::getenv("CORVANE_TEST_PERMISSIONS"); p && std::string_view(p) == "missing")
            checks->screen_ok = false;
        // A computer on the network answers discovery's first look.
        if (const char* name = std::getenv("CORVANE_TEST_DISCOVER_AT_START")) discover(name);
        std::shared_ptr<permissions::MonitorHost> host(this, [](permissions::MonitorHost*) {});
        auto started = permissions::start_monitor(host, checks, minimized);
        // Every permission read as granted before the set-up goes on, as this
        // desktop's checks take milliseconds.
        if (started && std::getenv("CORVANE_TEST_READY_AT_START"))
            for (int waited = 0; waited < 1000 && !permissions::READY.load(); ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return started;
    }
    bool run_at_startup() override { return std::getenv("CORVANE_TEST_RUN_AT_STARTUP") != nullptr; }
    std::string snapshot_json() override {
        core::AppSnapshot snapshot;
        snapshot.permissions_ready = permissions::READY.load();
        {
            std::lock_guard lock(mutex);
            // As the core's: a request whose time is up is dropped.
            const auto now = UtcTime::from_wall(std::chrono::system_clock::now());
            std::erase_if(pending, [&](const JoinRequest& r) { return r.expires_at <= now; });
            snapshot.device.name = device_name;
            snapshot.pending_requests = pending;
            snapshot.nearby_devices = nearby;
        }
        snapshot.device.id = "test-computer";
        snapshot.device.platform = Platform::Linux;
        return codec::to_json(snapshot);
    }
    bool is_quitting() override { return quitting; }
    void set_quitting() override {
        quitting = true;
        note("set_quitting");
    }
    void release_all_injected() override {
        key.release();
        note("release_all_injected");
    }
    void shutdown_discovery() override { note("shutdown_discovery"); }
    void set_pointer_visible(bool visible) override { note(fmt::format("set_pointer_visible({})", visible)); }
    void detach_shell() override {
        shell.set(nullptr);
        note("detach_shell");
    }
    // A core thread that publishes all the time, from before the main loop
    // runs to the process's end.
    void emit_busily() {
        std::thread([this] {
            for (;;) {
                publish();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }).detach();
    }

    // CommandCore: each operation publishes its snapshot before it answers.
    void publish() {
        shell.with([&](Shell& s) { (void)s.emit(std::string(core::kSnapshotEvent), snapshot_json()); });
    }
    void finish(std::string call, const Done& done) {
        note(call);
        publish();
        done({});
    }
    void request_join(std::string peer, std::optional<std::string> group, Done done) override {
        finish(fmt::format("request_join({}, {})", peer, group.value_or("none")), done);
    }
    // As the core answers: the popup closes, and comes back while others wait.
    void respond_to_join(std::string id, bool approved, Done done) override {
        bool more = false;
        {
            std::lock_guard lock(mutex);
            std::erase_if(pending, [&](const JoinRequest& r) { return r.id == id; });
            more = !pending.empty();
        }
        note(fmt::format("respond_to_join({}, {})", id, approved));
        publish();
        shell.with([&](Shell& s) {
            s.hide_approval();
            if (more) s.show_approval();
        });
        done({});
    }
    // A change that reaches the pages only when they ask.
    // Another computer found on the network, as discovery tells the core:
    // it publishes its snapshot.
    void discover(std::string name) {
        {
            std::lock_guard lock(mutex);
            nearby.push_back({.id = "peer-" + std::to_string(nearby.size() + 1),
                              .name = std::move(name),
                              .platform = Platform::Linux,
                              .online = true,
                              .public_key = "key"});
        }
        publish();
    }
    bool app_op(const std::string& op, const codec::JsonValue& request) {
        if (op == "discover") {
            const auto* name = request.get("name");
            discover(name && name->as_string() ? *name->as_string() : "Peer");
            return true;
        }
        if (op != "rename_quietly") return false;
        const auto* name = request.get("name");
        std::lock_guard lock(mutex);
        device_name = name && name->as_string() ? *name->as_string() : "";
        return true;
    }
    void rename_group(std::string name, Done done) override { finish("rename_group(" + name + ")", done); }
    void rename_device(std::string name, Done done) override {
        {
            std::lock_guard lock(mutex);
            device_name = name;
        }
        finish("rename_device(" + name + ")", done);
    }
    void disconnect_group(Done done) override { finish("disconnect_group", done); }
    void update_layout(std::vector<LayoutNode> layout, Done done) override {
        finish(fmt::format("update_layout({})", layout.size()), done);
    }
    void update_settings(codec::JsonValue patch, Done done) override {
        finish("update_settings(" + codec::write_json(patch) + ")", done);
    }
    void update_group_settings(core::GroupSettingsPatch, Done done) override { finish("update_group_settings", done); }
    void remove_group_member(std::string id, Done done) override { finish("remove_group_member(" + id + ")", done); }
    void revoke_video(std::string reason, Done done) override {
        note("revoke_video(" + reason + ")");
        shell.with([](Shell& s) { s.hide_pip(); });
        done({});
    }
    void set_video_fullscreen(bool on) override { note(fmt::format("set_video_fullscreen({})", on)); }

    // MonitorHost
    void start_input() override { note("start_input"); }
    void start_clipboard() override { note("start_clipboard"); }
    void revoke_video(std::string reason) override {
        revoke_video(std::move(reason), [](corvane::Status) {});
    }
    void hide_main() override { shell.with([](Shell& s) { s.hide_main(); }); }
    void show_main() override { shell.with([](Shell& s) { s.show_main(); }); }
    void hide_approval() override { shell.with([](Shell& s) { s.hide_approval(); }); }
    void refresh_discovery() override { note("refresh_discovery"); }
    void emit_snapshot() override { publish(); }

    bool minimized = false;
};

}  // namespace
}  // namespace corvane::shell::testing

int main(int argc, char** argv) {
    using namespace corvane::shell::testing;
    // As the real program: first, before any thread starts.
    if (auto refused = corvane::refuse_realtime_priority(); !refused) corvane::log::warn("{:#}", refused.error());
    // Never destroyed: its threads (the monitor's, the busy emitter's) run
    // until the process ends.
    static FakeApp& app = *new FakeApp;
    app.minimized = corvane::permissions::has_argument(argc, argv, "--minimized");
    return corvane::shell::run(
        argc, argv, app, {.on_resident = [](corvane::shell::Shell& shell) {
            start_control(shell, app.checks.get(),
                          [](const std::string& op, const corvane::codec::JsonValue& request) {
                              return app.app_op(op, request);
                          });
        }});
}

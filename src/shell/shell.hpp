#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the program's start-up (logging,
// the built-in context, the single-instance guard, the setup steps), its four
// windows and their web views on the program's own URI scheme, the command
// bridge and the events to the pages, the tray item, notifications and the
// exit paths. The application behind it (the group core and the sharing
// modules) is reached only through `AppHost` and `CommandCore`, which the
// program's wiring binds to the real core and tests to fakes.
//
// This header names no GTK type: the shell's services are plain calls, safe
// from any thread, that carry their window work to the main thread.

#include "base/result.hpp"
#include "core/layout.hpp"
#include "shell/dispatcher.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace corvane::shell {

class Shell;

// What start-up and exit need of the application. Called on the main thread.
class AppHost {
public:
    virtual ~AppHost() = default;
    // Makes the core (blocking until it exists); it may keep `shell` for its
    // windows and events. Gives the core's command side.
    virtual Result<std::shared_ptr<CommandCore>> create(Shell& shell) = 0;
    // Starts the core's long-running work, the permission monitor included.
    virtual Status start() = 0;
    virtual bool run_at_startup() = 0;
    virtual std::string snapshot_json() = 0;
    virtual bool is_quitting() = 0;
    virtual void set_quitting() = 0;
    virtual void release_all_injected() = 0;
    virtual void shutdown_discovery() = 0;
    virtual void set_pointer_visible(bool visible) = 0;
    // The shell ends once this returns, on every way out of run(): nothing
    // may call it afterwards, from any thread.
    virtual void detach_shell() = 0;
};

// The shell's services for the rest of the program. Every call may come from
// any thread; window work runs on the main thread, at once when called there.
class Shell {
public:
    virtual ~Shell() = default;

    virtual void show_main() = 0;
    virtual void hide_main() = 0;
    // The approval popup while permissions are granted, else the main window.
    virtual void show_approval() = 0;
    virtual void hide_approval() = 0;
    virtual void show_pip(bool fullscreen) = 0;
    virtual void hide_pip() = 0;
    virtual Result<bool> toggle_pip_fullscreen() = 0;
    // A desktop notification with markup-escaped text; failures are ignored.
    virtual void notify(std::string title, std::string body) = 0;
    // The notification of a join request, withdrawn once the request waits
    // no more (answered, expired or dropped by the core).
    virtual void notify_request(std::string request_id, std::string title, std::string body) {
        (void)request_id;
        notify(std::move(title), std::move(body));
    }
    // Shows the overlay over the monitor facing `direction`, hands the page
    // the event, hides it after `shown_for`; a newer pulse supersedes it.
    virtual void show_edge_pulse(std::string event, std::string payload_json, core::Direction direction,
                                 std::chrono::milliseconds shown_for) = 0;
    void show_connection_pulse(const core::ConnectionPulsePayload& payload);
    // The pulse of a received clipboard: shown 1.2 s towards its sender.
    void show_clipboard_pulse(const core::ClipboardPulsePayload& payload);
    // Sends a named event with a compact JSON payload to every window's page.
    virtual Status emit(std::string event, std::string payload_json) = 0;
    virtual void mark_edge_pulse_ready() = 0;
    virtual Status set_login_item(bool enabled) = 0;

    // Main thread only, for tests and diagnostics: the web view of a window
    // (a WebKitWebView*), null when the window does not exist or has no page
    // (no window is shown: every page is closed).
    virtual void* web_view(std::string_view label) = 0;
    // The same, the page opened first when the window exists without one;
    // it then loads while the caller waits for it.
    virtual void* open_page(std::string_view label) { return web_view(label); }
    // Main thread only: the window itself (a GtkWidget*), null when none.
    virtual void* toplevel(std::string_view) { return nullptr; }
};

// The shell while it exists, for threads that may still call it as it ends:
// calls once it is detached do nothing. The shell's calls never wait for the
// main thread, so the main thread's set(nullptr) never waits long.
class ShellSlot {
public:
    void set(Shell* shell) {
        std::unique_lock hold(mutex_);
        shell_ = shell;
    }
    template <typename F>
    void with(F&& f) {
        std::shared_lock hold(mutex_);
        if (shell_) f(*shell_);
    }

private:
    std::shared_mutex mutex_;
    Shell* shell_ = nullptr;
};

// The command-line flags the shell reads.
inline constexpr std::string_view kMinimizedFlag = "--minimized";
inline constexpr std::string_view kRequestInputPermissionsFlag = "--request-input-permissions";
// Asks the running instance to end as the tray's "Exit Corvane" does, and
// ends; starts nothing when none runs.
inline constexpr std::string_view kQuitFlag = "--quit";

struct RunOptions {
    // Called on the main thread once the setup step succeeded (tests attach
    // their control channel here).
    std::function<void(Shell&)> on_resident;
    // Called on the main thread after the final exit's steps, while the
    // shell still exists: from then on nothing may call it.
    std::function<void()> on_final_exit{};
};

// The whole program: returns the process's exit status (0 after a normal end
// or a second launch, 101 after a fatal start-up error).
int run(int argc, char** argv, AppHost& host, const RunOptions& options = {});

// The counter of edge-pulse requests; a pulse is current while it equals
// the pulse's generation.
std::uint64_t edge_pulse_generation();

}  // namespace corvane::shell

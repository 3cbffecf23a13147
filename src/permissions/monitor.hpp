#pragma once
// The system-permission monitor: one thread, "corvane-perms", that
// reads the four permissions once a second, publishes READY and acts on its
// changes (sharing started the first time, input released and the main
// window brought forward when one is lost). It reaches the system through
// `Checks` and the rest of the program through `MonitorHost`, so that a test
// drives it pass by pass with forced answers and a manual clock.

#include "base/clock.hpp"
#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::permissions {

// The system's answers. Each is asked anew on every pass and shows no prompt.
class Checks {
public:
    virtual ~Checks() = default;
    virtual bool capture() = 0;  // listening to the keyboard and pointer
    virtual bool control() = 0;  // posting synthetic input
    virtual bool screen() = 0;   // reading the screen
    // The local-network probe: kVerified, kDenied or kUnverified; may block
    // for about 4 s.
    virtual std::uint8_t probe_network() = 0;
};

// What the monitor acts on; every call may come from the monitor's thread.
class MonitorHost {
public:
    virtual ~MonitorHost() = default;
    virtual bool is_quitting() = 0;
    virtual void start_input() = 0;
    virtual void start_clipboard() = 0;
    virtual void release_all_injected() = 0;
    // Ends the remote view in a task of its own; nothing waits for it.
    virtual void revoke_video(std::string reason) = 0;
    virtual void hide_main() = 0;
    virtual void show_main() = 0;
    virtual void hide_approval() = 0;
    virtual void refresh_discovery() = 0;
    // READY changed: whoever waits on it looks again (the display watcher
    // sleeps until then instead of looking every so often).
    virtual void readiness_changed() {}
    // Builds the snapshot and emits it; a failed emission is dropped.
    virtual void emit_snapshot() = 0;
};

// capture and control and screen and a network that the last conclusive
// probe granted (an inconclusive one keeps the verdict before it).
bool ready_of(bool capture, bool control, bool screen, std::uint8_t network, bool network_verified);

class Monitor {
public:
    static constexpr auto kPeriod = std::chrono::seconds(1);
    static constexpr auto kProbeWhileReady = std::chrono::seconds(30);
    static constexpr auto kProbeWhileNotReady = std::chrono::seconds(5);

    // `minimized`: the process was launched with "--minimized".
    Monitor(MonitorHost& host, Checks& checks, Clock clock, bool minimized);

    // One pass of the loop; false when the quitting flag ends the monitor
    // (checked before anything else).
    bool pass();
    // Passes one second apart until the quitting flag is set.
    void run(const std::function<void(std::chrono::nanoseconds)>& sleep);

private:
    MonitorHost& host_;
    Checks& checks_;
    Clock clock_;
    bool minimized_;
    bool first_pass_ = true;
    bool sharing_started_ = false;
    std::optional<MonoTime> last_probe_;
};

// Starts the thread "corvane-perms" with its own references to the
// host and the checks; returns the system's error when it cannot be made.
Status start_monitor(std::shared_ptr<MonitorHost> host, std::shared_ptr<Checks> checks, bool minimized);

// Whether an argument of the process list (the program path included)
// equals "--minimized" exactly.
bool has_argument(int argc, char** argv, std::string_view flag);

}  // namespace corvane::permissions

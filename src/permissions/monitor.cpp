#include "permissions/monitor.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "permissions/permissions.hpp"

#include <cstring>
#include <system_error>
#include <thread>

namespace corvane::permissions {

bool ready_of(bool capture, bool control, bool screen, std::uint8_t network, bool network_verified) {
    bool network_granted = network == kVerified || (network == kUnverified && network_verified);
    return capture && control && screen && network_granted;
}

Monitor::Monitor(MonitorHost& host, Checks& checks, Clock clock, bool minimized)
    : host_(host), checks_(checks), clock_(std::move(clock)), minimized_(minimized) {}

bool Monitor::pass() {
    if (host_.is_quitting()) return false;

    // RECHECK goes back to false here and nowhere else.
    bool probe = RECHECK.exchange(false);
    if (!probe) {
        auto wait = READY.load(std::memory_order_acquire) ? kProbeWhileReady : kProbeWhileNotReady;
        probe = !last_probe_ || clock_.mono() - *last_probe_ >= wait;
    }
    if (probe) {
        auto result = checks_.probe_network();
        NETWORK.store(result);
        if (result == kVerified || result == kDenied) NETWORK_VERIFIED.store(result == kVerified);
        last_probe_ = clock_.mono();
    }

    bool capture = checks_.capture();
    bool control = checks_.control();
    bool screen = checks_.screen();
    auto network = NETWORK.load(std::memory_order_acquire);
    bool ready = ready_of(capture, control, screen, network, NETWORK_VERIFIED.load(std::memory_order_acquire));
    bool was_ready = READY.exchange(ready);

    if (first_pass_ || ready != was_ready)
        log::info("System permissions: ready={}, capture={}, control={}, screen={}, network={}", ready, capture,
                  control, screen, network);
    if (ready && !sharing_started_) {
        host_.start_input();
        host_.start_clipboard();
        sharing_started_ = true;
    }
    // A launch that starts hidden (the login item's) has not shown its
    // window: it stays hidden only when everything is granted at once, else
    // it shows. Later changes never hide it: it would vanish under the user.
    if (first_pass_ && minimized_) ready ? host_.hide_main() : host_.show_main();
    if (ready != was_ready) {
        host_.readiness_changed();
        if (!ready) {
            host_.release_all_injected();
            host_.revoke_video("System permissions are required");
            // The main window comes first: a moment with no window on the
            // screen would end the pages, the main one among them.
            host_.show_main();
            host_.hide_approval();
        }
        host_.refresh_discovery();
        host_.emit_snapshot();
    }
    first_pass_ = false;
    return true;
}

void Monitor::run(const std::function<void(std::chrono::nanoseconds)>& sleep) {
    while (pass()) sleep(kPeriod);
}

Status start_monitor(std::shared_ptr<MonitorHost> host, std::shared_ptr<Checks> checks, bool minimized) {
    try {
        std::thread thread([host = std::move(host), checks = std::move(checks), minimized] {
            name_this_thread("corvane-perms");
            Monitor monitor(*host, *checks, Clock(), minimized);
            monitor.run([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
    return {};
}

bool has_argument(int argc, char** argv, std::string_view flag) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && flag == argv[i]) return true;
    return false;
}

}  // namespace corvane::permissions

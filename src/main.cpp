// Corvane without its desktop shell, which is not built yet: the core with
// the peer connections, until SIGINT or SIGTERM.

#include "base/async/async.hpp"
#include "base/log.hpp"
#include "core/app_core.hpp"
#include "lib/app.hpp"

#include <csignal>

int main() {
    using namespace corvane;
    log::init();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the workers start, so they inherit it

    Runtime runtime;
    auto app = block_on(runtime.executor(), lib::create(runtime.executor(), {}));
    if (!app) {
        log::error("Corvane could not start: {:#}", app.error());
        return 1;
    }
    if (auto started = app->start(); !started) {
        log::error("Corvane could not start: {:#}", started.error());
        return 1;
    }
    log::info("Corvane runs without its desktop shell, which is not built yet");
    int signal = 0;
    sigwait(&stop, &signal);
    app->core->discovery().shutdown();  // the advertisement is withdrawn first
    app->core->quitting.store(true, std::memory_order_release);
    app->core->heartbeat_wake.notify();
    runtime.stop();
    return 0;
}

#include "lib/app.hpp"

#include "base/async/async.hpp"
#include "core/app_core.hpp"
#include "lib/unavailable.hpp"
#include "network/network.hpp"

namespace corvane::lib {

Neighbours neighbours() {
    // Input sharing (lib/input.hpp) goes in once opening no X server leaks
    // nothing: Xlib's failed XOpenDisplay fails the sanitizer runs.
    return Neighbours{headless_shell(), no_discovery(), no_input(), no_clipboard(), no_viewer(), disabled_relay(),
                      process_permissions(), {}};
}

Status App::start() {
    if (!listener) return fail("Corvane has started already");
    return core->start(std::move(listener));
}

Task<Result<App>> create(asio::any_io_executor executor, Setup setup) {
    auto network = network::PeerNetwork::create();
    Neighbours& n = setup.neighbours;
    core::CoreOptions options{std::move(setup.clock), std::move(setup.data_dir), setup.bind_address,
                              core::CoreServices{network, n.shell, n.discovery, n.input, n.clipboard, n.viewer,
                                                 n.relay, n.permissions}};
    CO_TRY_ASSIGN(core::CreatedCore created, co_await core::AppCore::create(std::move(executor), std::move(options)));
    network->attach(created.core);
    for (auto& attach : n.attach) attach(created.core);
    co_return App{std::move(created.core), std::move(network), std::move(created.listener)};
}

}  // namespace corvane::lib

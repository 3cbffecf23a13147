#include "lib/app.hpp"

#include "base/async/async.hpp"
#include "base/memory.hpp"
#include "core/app_core.hpp"
#include "discovery/core_discovery.hpp"
#include "lib/input.hpp"
#include "lib/media.hpp"
#include "lib/relay.hpp"
#include "lib/unavailable.hpp"
#include "network/network.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace corvane::lib {

Neighbours neighbours() {
    auto relay = internet_relay();
    auto discovery = std::make_shared<discovery::CoreDiscovery>();
    Neighbours n{headless_shell(), discovery, nullptr, no_clipboard(), no_viewer(), relay.relay,
                 process_permissions(), {relay.attach}};
    n.attach.push_back([discovery](const std::shared_ptr<core::AppCore>& core) { discovery->bind(core); });
    use_input_sharing(n);
    use_shared_clipboard(n);
    use_screen_view(n);
    return n;
}

Status App::start() {
    if (!listener) return fail("Corvane has started already");
    return core->start(std::move(listener));
}

Task<Result<App>> create(asio::any_io_executor executor, Setup setup) {
    return_large_buffers_when_freed();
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

Result<std::uint64_t> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return failf("could not read the limit of open files: {}", std::strerror(errno));
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return failf("could not raise the limit of open files: {}", std::strerror(errno));
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace corvane::lib

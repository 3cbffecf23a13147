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

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

Status refuse_realtime_priority() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_RTPRIO, &none) != 0)
        return failf("could not take away the real-time priority limit: {}", std::strerror(errno));
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0)
        return failf("could not read this process's capabilities: {}", std::strerror(errno));
    auto& word = sets[CAP_TO_INDEX(CAP_SYS_NICE)];
    const auto nice = CAP_TO_MASK(CAP_SYS_NICE);
    if ((word.effective | word.permitted | word.inheritable) & nice) {
        word.effective &= ~nice;
        word.permitted &= ~nice;
        word.inheritable &= ~nice;
        if (::syscall(SYS_capset, &header, sets) != 0)
            return failf("could not give up CAP_SYS_NICE: {}", std::strerror(errno));
    }
    // A program that root starts gets every capability of the bounding set
    // again (another user's, none it was not given); dropping from the set
    // needs CAP_SETPCAP, which root has.
    if (::geteuid() == 0 && ::prctl(PR_CAPBSET_READ, CAP_SYS_NICE) == 1 && ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE) != 0)
        return failf("could not keep CAP_SYS_NICE from the processes this one starts: {}", std::strerror(errno));
    return {};
}

}  // namespace corvane::lib

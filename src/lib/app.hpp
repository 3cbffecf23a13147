#pragma once
// The application wiring: the core with the real peer connections and the
// other neighbours this build has, the rest in their "not available" form
// (lib/unavailable.hpp). The program and the multi-process test node use it;
// a test program may put neighbours of its own in place before the core is
// made.

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "core/services.hpp"
#include "model/peer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::core {
class AppCore;
}
namespace corvane::network {
class PeerNetwork;
}

namespace corvane::lib {

// Every neighbour of the core but the peer connections.
struct Neighbours {
    std::shared_ptr<core::Shell> shell;
    std::shared_ptr<core::Discovery> discovery;
    std::shared_ptr<core::Input> input;
    std::shared_ptr<core::Clipboard> clipboard;
    std::shared_ptr<core::Viewer> viewer;
    std::shared_ptr<core::Relay> relay;
    std::shared_ptr<core::Permissions> permissions;
    // Run in order once the core exists: a neighbour that calls the core
    // binds its host to it here (the core is not started yet).
    std::vector<std::function<void(const std::shared_ptr<core::AppCore>&)>> attach;
};
// The ones this build has.
Neighbours neighbours();

struct Setup {
    Clock clock{};
    // CORVANE_DATA_DIR or the per-user directory when absent.
    std::optional<std::filesystem::path> data_dir;
    // All IPv4 interfaces when absent.
    std::optional<IpAddress> bind_address;
    Neighbours neighbours = lib::neighbours();
};

struct App {
    std::shared_ptr<core::AppCore> core;
    std::shared_ptr<network::PeerNetwork> network;
    core::ListenerPtr listener;  // until start

    // AppCore::start with the listener.
    Status start();
};

// The core, wired; not started. Large buffers go back to the system as they
// are freed from here on (base/memory.hpp).
Task<Result<App>> create(asio::any_io_executor executor, Setup setup);

// Raises this process's soft limit of open descriptors to its hard limit (a
// desktop session often starts programs at 1,024, which the computers of a
// busy LAN could use up). The soft limit now in force.
Result<std::uint64_t> raise_descriptor_limit();

}  // namespace corvane::lib

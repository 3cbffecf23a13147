#pragma once
// LAN discovery as the core's neighbour: core::Discovery over
// discovery::Discovery, with a Host whose calls go to the core's own
// operations. The application wiring makes it, binds the core once the core
// exists, and the core starts it. Not the discovery itself (lan.hpp) nor a
// test host (tests/memory_host.hpp).

#include "core/services.hpp"

#include <memory>

namespace corvane::core {
class AppCore;
}

namespace corvane::discovery {

struct Options;

class CoreDiscovery final : public core::Discovery {
public:
    // The system's responder, beacons on.
    CoreDiscovery();
    explicit CoreDiscovery(Options options);
    ~CoreDiscovery() override;
    CoreDiscovery(const CoreDiscovery&) = delete;
    CoreDiscovery& operator=(const CoreDiscovery&) = delete;

    // The core that start() serves; held weakly, since the core holds this.
    void bind(const std::shared_ptr<core::AppCore>& core);

    // "could not start local discovery" (also without a bound core); a
    // second start does nothing.
    Status start() override;
    void refresh() override;
    void shutdown() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::discovery

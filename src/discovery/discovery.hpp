#pragma once
// LAN discovery as the core starts and drives it. The mDNS responder, the
// browse, the beacons, the heartbeat and the pruning come with discovery
// itself; this build starts none of them.

#include "base/result.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvane::core {
class AppCore;
}

namespace corvane::discovery {

// The registered mDNS service, the responder and the services resolved so far.
struct DiscoveryHandle {
    std::optional<std::string> registered_name;
    std::shared_ptr<void> responder;
    std::map<std::string, std::string> resolved;  // service name -> device id
};

// The discovery part of the core's start: responder and browse (errors
// "could not start local discovery", "could not browse for Corvane
// computers"), the handle in the core, the first advertisement, the
// discovery-active flag, then the threads and tasks.
Status start(const std::shared_ptr<core::AppCore>& core);

// Re-publishes this computer's advertisement in a blocking job; returns at once.
void refresh(const std::shared_ptr<core::AppCore>& core);

}  // namespace corvane::discovery

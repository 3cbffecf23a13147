#pragma once
// The Internet relay client bound to the core: core::Relay over a
// relay::RelayClient, whose host questions go to the core's public
// operations and whose incoming streams go to the peer connections. The
// client is made once the core exists (it runs on the core's executor and
// clock) and starts with AppCore::start. Not the client itself
// (src/relay) nor the relay paths of the peer connections (src/network).

#include "core/services.hpp"

#include <functional>
#include <memory>

namespace corvane::core {
class AppCore;
}

namespace corvane::lib {

struct BoundRelay {
    std::shared_ptr<core::Relay> relay;
    // Neighbours::attach: makes the client and binds its host to the core.
    std::function<void(const std::shared_ptr<core::AppCore>&)> attach;
};

// Until attached it reads "disabled", nobody present, and a stream fails
// with "the Internet relay is not connected".
BoundRelay internet_relay();

}  // namespace corvane::lib

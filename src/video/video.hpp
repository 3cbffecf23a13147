#pragma once
// The remote-view viewer as the core starts it.

#include "protocol/wire/video.hpp"

#include <memory>

namespace corvane::core {
class AppCore;
}

namespace corvane::video {

// Starts the viewer's frame receiver for the lease, detached. This build
// receives no frames; the start is only recorded.
void start_viewer(const std::shared_ptr<core::AppCore>& core, protocol::VideoLease lease);

}  // namespace corvane::video

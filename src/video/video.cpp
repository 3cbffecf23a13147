#include "video/video.hpp"

#include "core/app_core.hpp"

namespace corvane::video {

void start_viewer(const std::shared_ptr<core::AppCore>& core, protocol::VideoLease lease) {
    core->app.record->add_call("video::start_viewer", lease.id);
}

}  // namespace corvane::video

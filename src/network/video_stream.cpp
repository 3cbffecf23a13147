// The sending side of a remote view once the message loop accepted the
// viewer's stream request: VideoStreamStart, then one pass per frame
// interval of the quality until the lease ends. The frames come from the
// core's viewer neighbour; without a screen there, the passes send none.

#include "network/internal.hpp"

#include "base/log.hpp"
#include "core/app_core.hpp"

namespace corvane::network::detail {

namespace {

bool lease_held(core::AppCore& core, const std::string& lease_id) {
    if (core.is_quitting()) return false;
    return core.runtime.with_read([&](const core::RuntimeInternal& r) {
        return r.video_lease && r.video_lease->id == lease_id && r.video_lease->active;
    });
}

Task<Status> send_frames(protocol::SecureChannel& channel, const CorePtr& core, const protocol::VideoLease& lease,
                         core::ConnectionPath path) {
    const protocol::WireMessage start(protocol::VideoStreamStart{lease.id, lease.target_device_id});
    CO_TRY_STATUS(co_await send_limited(channel, start, core->clock));
    for (;;) {
        if (!lease_held(*core, lease.id)) {
            log::debug("ending outbound remote view {} because its lease is no longer active", lease.id);
            co_return Status{};
        }
        if (path == core::ConnectionPath::Relay && !core->internet_policy().video) {
            co_await core->revoke_video("Preview over the Internet was turned off");
            co_return Status{};
        }
        const auto profile = video_quality_profile(core->settings().video_quality);
        co_await wait_for(core->clock, std::chrono::milliseconds(profile.frame_interval_ms));
    }
}

}  // namespace

Task<Status> stream_to_viewer(protocol::SecureChannel& channel, CorePtr core, protocol::VideoLease lease,
                              core::ConnectionPath path) {
    if (core->viewer().has_screen()) co_return co_await core->viewer().stream_to_viewer(channel, std::move(lease), path);
    if (path == core::ConnectionPath::Relay) core->note_relay_video_stream(lease.id);
    auto result = co_await send_frames(channel, core, lease, path);
    core->relay_video_lease.with([&](std::optional<std::string>& record) {
        if (record == lease.id) record.reset();
    });
    co_return result;
}

}  // namespace corvane::network::detail

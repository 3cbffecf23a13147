// The receivers of the message loop that stand alone: real-time input,
// remote-view frames, clipboard bundles and the identity check.

#include "input/held.hpp"
#include "input/routing/receive.hpp"
#include "network/internal.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "core/app_core.hpp"

#include <limits>
#include <string>

namespace corvane::network {

using input::is_release;

namespace {

// Whether a member's screenshot shortcut may be pressed now: at most one
// every kScreenshotGap, from all members together, so that a member cannot
// make this desktop take screenshot after screenshot.
bool screenshot_due(core::AppCore& core) {
    const MonoTime now = core.clock.mono();
    return core.receiving.last_screenshot.with([&](std::optional<MonoTime>& last) {
        if (last && now - *last < kScreenshotGap) return false;
        last = now;
        return true;
    });
}

}  // namespace

Status accept_realtime(core::AppCore& core, std::string_view sender, const protocol::Key32& peer_key,
                       std::string_view connection_id, const protocol::DatagramPayload& payload) {
    const auto member = core.member_with_key(sender, peer_key);
    if (!member) return fail("untrusted real-time input sender");
    bool fresh = core.runtime.with([&](core::RuntimeInternal& r) {
        return r.realtime_sequences.accept(sender, payload.session_id, payload.sequence);
    });
    if (!fresh) return {};

    if (const auto* cursor = std::get_if<protocol::CursorEvent>(&payload.event)) {
        (void)core.shell().emit(core::kCursorEvent, codec::to_json(core::CursorPayload{cursor->lease_id, cursor->x,
                                                                                       cursor->y, cursor->visible}));
        return {};
    }
    const auto& input = std::get<protocol::InputEvent>(payload.event).value;
    const bool paused = core.sharing_paused() || core.is_sharing_paused(sender);
    if (paused && !is_release(input)) return {};
    core.input_events_received.fetch_add(1, std::memory_order_relaxed);
    if (!paused && std::holds_alternative<protocol::PointerInput>(input))
        core.reclaim_input.store(true, std::memory_order_release);

    // This build's receiver is a Linux desktop: a notch from a Linux or
    // Windows member is a notch here, a macOS member's points add up to notches.
    std::optional<protocol::RemoteInput> adapted;
    if (std::holds_alternative<protocol::WheelInput>(input)) {
        adapted = core.receiving.wheel_remainder.with([&](auto& remainders) {
            return input::routing::adapt_for_linux_receiver(input, member->platform, remainders[std::string(sender)]);
        });
    } else {
        input::routing::WheelRemainder none;
        adapted = input::routing::adapt_for_linux_receiver(input, member->platform, none);
    }
    if (!adapted) return {};
    if (std::holds_alternative<protocol::ScreenshotSelection>(*adapted) && !screenshot_due(core)) return {};
    auto stale = core.receiving.held_input.with(
        [&](HeldInputTable& table) { return input::track_held_input(table, sender, connection_id, *adapted); });
    // A stale release that the event itself is goes once, as the event.
    for (const auto& release : stale)
        if (release != *adapted) core.input().queue_injected_input(release);
    core.input().queue_injected_input(*adapted);
    return {};
}

Status accept_realtime(core::AppCore& core, const protocol::Key32& peer_key, std::string_view connection_id,
                       const protocol::DatagramPayload& payload) {
    return accept_realtime(core, protocol::device_id_of_key(peer_key), peer_key, connection_id, payload);
}

Status accept_video_frame(core::AppCore& core, std::string_view sender_id, const protocol::VideoFrame& frame) {
    if (frame.target_device_id != sender_id) return fail("video source did not match secure channel");
    const std::string self = core.identity().id;
    const std::uint64_t now = core.clock.wall_ms();
    const bool ours = core.runtime.with([&](core::RuntimeInternal& r) {
        auto& lease = r.video_lease;
        if (!lease || lease->id != frame.lease_id || lease->target_device_id != frame.target_device_id ||
            lease->viewer_device_id != self)
            return false;
        std::optional<std::uint64_t> previous;  // 0: no frame yet
        if (auto at = core.last_video_frame_at_ms.exchange(now, std::memory_order_relaxed); at != 0) previous = at;
        protocol::note_accepted_frame(*lease, frame.captured_at_ms, now, previous);
        return true;
    });
    if (!ours) return {};

    const std::uint64_t count = core.video_frames_received.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t delay = now > frame.captured_at_ms ? now - frame.captured_at_ms : 0;
    if (count == 1 || count % 30 == 0)
        log::info("remote view received frame {} ({}x{}, {} bytes, {} ms)", frame.frame_id, frame.width, frame.height,
                  frame.jpeg.size(), std::min<std::uint64_t>(delay, std::numeric_limits<std::uint32_t>::max()));
    (void)core.shell().emit(core::kVideoFrameEvent,
                            codec::to_json(core::VideoFramePayload{frame.lease_id, frame.target_device_id,
                                                                   frame.frame_id, frame.captured_at_ms, frame.width,
                                                                   frame.height, base64_encode(frame.jpeg)}));
    return {};
}

namespace {

// A received clipboard bundle as its order check sees it.
struct Judged {
    std::weak_ptr<core::AppCore> core;
    std::string origin;
    std::uint64_t created_at_ms;
};

// Whether the bundle is still the newest of its origin. Only a delivery still
// in flight can be older: past the longest one, an older time means the
// origin's clock stepped back.
bool still_newest(const Judged& judged) {
    auto core = judged.core.lock();
    if (!core) return false;
    return core->receiving.clipboard_newest.with([&](auto& newest) {
        auto it = newest.find(judged.origin);
        if (it == newest.end() || judged.created_at_ms >= it->second.created_at_ms ||
            core->clock.mono() - it->second.applied_at >= kClipboardOrderWindow)
            return true;
        log::debug("dropped a clipboard bundle from {} older than the one applied", judged.origin);
        return false;
    });
}

void note_written(const Judged& judged) {
    auto core = judged.core.lock();
    if (!core) return;
    core->receiving.clipboard_newest.with([&](auto& newest) {
        newest.insert_or_assign(judged.origin, core::AppliedClipboard{judged.created_at_ms, core->clock.mono()});
    });
}

}  // namespace

// The clipboard writes bundles one after another in the order handed over.
// Each is judged against the newest of its origin right before its write and
// becomes the newest only once written: one that could not be written keeps
// no older one out.
Status accept_clipboard(core::AppCore& core, protocol::ClipboardBundle bundle) {
    auto judged = std::make_shared<const Judged>(core.weak_from_this(), bundle.origin_device_id, bundle.created_at_ms);
    std::shared_ptr<detail::ClipboardDeliveries> deliveries;
    if (auto* network = dynamic_cast<PeerNetwork*>(&core.transport())) deliveries = network->clipboard_deliveries();
    return core.clipboard().apply_remote(std::move(bundle),
                                         {.still_newest = [judged] { return still_newest(*judged); },
                                          .written = [judged, deliveries] {
                                              note_written(*judged);
                                              if (deliveries) deliveries->end_newest();
                                          }});
}

}  // namespace corvane::network

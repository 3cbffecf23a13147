#pragma once
// What the core calls outward: one small interface per neighbour, all handed
// to AppCore::create together (CoreServices) and kept for the core's life.
// The modules above the core implement them: the peer connections
// (src/network), and in time LAN discovery, input sharing, clipboard and
// screen view, the Internet relay client and the desktop shell. src/lib wires
// the real ones, with plain "not available" ones for neighbours not built
// yet; tests wire the in-memory ones of tests/fakes.
//
// Not here: what those modules need of the core. They call AppCore's public
// operations or declare a narrow host interface of their own, which src/lib
// binds to the core.

#include "base/async/sync.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "core/ui_records.hpp"
#include "model/peer.hpp"
#include "model/records.hpp"
#include "protocol/wire/clipboard.hpp"
#include "protocol/wire/message.hpp"
#include "protocol/wire/realtime.hpp"
#include "protocol/wire/remote_input.hpp"
#include "protocol/wire/video.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::relay {
class RelayPipe;
}
namespace corvane::protocol {
class SecureChannel;
}

namespace corvane::core {

// Why a channel to a member is opened: it decides whether the relay may be
// used and how long each attempt may take.
enum class ConnectPurpose { Control, Realtime, Video };

// The bound TCP listener (core/sockets.hpp), handed from AppCore::create to
// the accept loop.
struct Listener;
struct ListenerDeleter {
    void operator()(Listener* listener) const noexcept;
};
using ListenerPtr = std::unique_ptr<Listener, ListenerDeleter>;

// The rest of a real-time send that began at once: started with a callback,
// it runs on the core's executor and hands its outcome to the callback.
using RealtimeRest = std::function<void(std::function<void(Status)>)>;
// What PeerTransport::send_realtime_now made of an event: nothing (it could
// not go without waiting: send it with send_realtime), its outcome, or the
// rest of a send that began.
using RealtimeAttempt = std::variant<std::monostate, Status, RealtimeRest>;

// The peer connections: the accept loop, the sends the core makes, the relay
// heartbeat and incoming relay streams, and the cache of real-time links.
class PeerTransport {
public:
    virtual ~PeerTransport() = default;

    // Serves the listener (the accept loop), detached.
    virtual void start(ListenerPtr listener) = 0;
    // The relay heartbeat task, detached.
    virtual void start_relay_heartbeat() = 0;

    // One message to a known endpoint over the local network, its key proved.
    virtual Task<Status> send_once(PeerEndpoint endpoint, protocol::WireMessage message) = 0;
    // One message to a trusted member over a control channel.
    virtual Task<Status> send_to_member(std::string member_id, protocol::WireMessage message) = 0;
    // The message to every other member at once; ends when every send has.
    // A caller that stops waiting cancels the sends still running.
    virtual Task<void> broadcast(protocol::WireMessage message) = 0;
    // Whether a video connection to the target can be opened and is allowed.
    virtual Task<Status> verify_video_path(std::string target_id) = 0;
    // One real-time event to a member over its cached real-time link.
    virtual Task<Status> send_realtime(std::string member_id, protocol::DatagramEvent event) = 0;
    // The same on the caller's thread, when the member's cached channel takes
    // the event at once: it saves the hand-over to a worker of the core.
    virtual RealtimeAttempt send_realtime_now(std::string_view /*member_id*/,
                                              const protocol::DatagramEvent& /*event*/) {
        return {};
    }
    // Whether the member still answers on its real-time link; an error once
    // it has gone silent. A transport without links answers yes.
    virtual Task<Status> keep_alive(std::string member_id);
    // One heartbeat to a member through the relay, detached.
    virtual void send_relay_heartbeat(std::string member_id) = 0;
    // Serves a stream that member `peer_id` opened through the relay, detached.
    virtual void serve_relay_stream(std::string peer_id, relay::RelayPipe pipe) = 0;

    // Drops the member's cached real-time channel when it runs on `path` and
    // is not in use at that moment.
    virtual void drop_path(std::string_view member_id, ConnectionPath path) = 0;
    // Forgets the member's real-time link, or all of them.
    virtual void forget_link(std::string_view member_id) = 0;
    virtual void forget_links() = 0;
    [[nodiscard]] virtual std::vector<std::string> link_ids() const = 0;
};

// The desktop shell's windows, notifications and user-interface events.
class Shell {
public:
    virtual ~Shell() = default;
    virtual void show_main() = 0;
    // The approval popup (the shell shows the main window instead while
    // permissions are missing).
    virtual void show_approval() = 0;
    virtual void hide_approval() = 0;
    virtual void show_pip(bool fullscreen) = 0;
    virtual void hide_pip() = 0;
    // A desktop notification; failures are ignored.
    virtual void notify(std::string_view title, std::string_view body) = 0;
    // The notification of the waiting join request `request_id`; the shell
    // withdraws it once the request waits no more.
    virtual void notify_request(std::string_view request_id, std::string_view title, std::string_view body) {
        (void)request_id;
        notify(title, body);
    }
    // The edge pulse towards a member.
    virtual void show_connection_pulse(const ConnectionPulsePayload& payload) = 0;
    // The edge pulse of a received clipboard (kClipboardPulseEvent, shown
    // 1.2 s towards payload.direction, superseding an older pulse); a shell
    // without an overlay shows nothing.
    virtual void show_clipboard_pulse(const ClipboardPulsePayload& payload) { (void)payload; }
    // A named event with its compact JSON payload to every page.
    virtual Status emit(std::string_view event, std::string payload_json) = 0;
    // The login item that starts Corvane with --minimized.
    virtual Status set_login_item(bool enabled) = 0;
};

// LAN discovery: the mDNS responder and browse, the beacons, the heartbeat
// and the pruning. It marks itself active through the core
// (AppCore::note_discovery_active).
class Discovery {
public:
    virtual ~Discovery() = default;
    // "could not start local discovery", "could not browse for Corvane computers".
    virtual Status start() = 0;
    // Re-publishes this computer's advertisement; returns at once.
    virtual void refresh() = 0;
    // Withdraws the advertisement (at exit).
    virtual void shutdown() = 0;
};

// Input sharing, as far as the core and the receivers use it.
class Input {
public:
    virtual ~Input() = default;
    // This computer's displays; never empty.
    [[nodiscard]] virtual std::vector<DisplayInfo> display_topology() const = 0;
    // Hands one event to the injection thread; never blocks.
    virtual void queue_injected_input(const protocol::RemoteInput& input) = 0;
    // Starts capture, injection and the display watcher, once: the
    // permission monitor calls it the first time every permission is
    // granted. Until then received input is dropped.
    virtual void start() {}
    // Shows or hides this computer's pointer (the exit paths show it).
    virtual void set_pointer_visible(bool visible) { (void)visible; }
    // The permission monitor's READY flag changed: what waits on it looks
    // again.
    virtual void permissions_changed() {}
    // Ends capture, injection and the display watcher and waits for them:
    // the program's last step, once the exit paths have released what was
    // injected and shown the pointer. Nothing of input sharing runs on while
    // the program ends.
    virtual void stop() {}
};

// What the receiving side asks of one received clipboard bundle: whether it
// is still the newest of its origin, right before it is written (false
// drops it), and a word once it is on the clipboard.
struct ClipboardHandOver {
    std::function<bool()> still_newest;
    std::function<void()> written;
};

// Clipboard sharing: writing a bundle received from a member.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Bundles are written in the order they are handed over; a write that
    // fails is logged and never reported as written.
    virtual Status apply_remote(protocol::ClipboardBundle bundle, ClipboardHandOver hand_over) = 0;
    // Starts watching the local clipboard, once per process (later calls do
    // nothing); the permission monitor calls it the first time every
    // permission is granted.
    virtual void start() {}
    // Ends the watch and waits for it: the program's last step, so that
    // nothing reads or hashes the clipboard while the program ends.
    virtual void stop() {}
};

// The remote-view viewer.
class Viewer {
public:
    virtual ~Viewer() = default;
    // The frame receiver for a lease this computer views, detached.
    virtual void start_viewer(protocol::VideoLease lease) = 0;
    // The sharing side of a granted stream request: frames of this screen on
    // `channel` until the lease ends. Without a screen (has_screen() false)
    // the peer connections serve the stream with no frames.
    [[nodiscard]] virtual bool has_screen() const { return false; }
    virtual Task<Status> stream_to_viewer(protocol::SecureChannel& channel, protocol::VideoLease lease,
                                          ConnectionPath path);
};

// The Internet relay client.
class Relay {
public:
    virtual ~Relay() = default;
    // The connection task, the incoming-stream forwarder and the network
    // watcher, once per process.
    virtual void start() = 0;
    [[nodiscard]] virtual RelayConnectionStatus status() const = 0;
    [[nodiscard]] virtual std::optional<std::string> last_error() const = 0;
    // True while the relay reports the member present in the session.
    [[nodiscard]] virtual bool is_peer_online(std::string_view device_id) const = 0;
    [[nodiscard]] virtual std::vector<std::string> online_peer_ids() const = 0;
    // A stream to a member; urgent streams (real-time input) go first.
    virtual Task<Result<relay::RelayPipe>> open_pipe(std::string device_id, bool urgent) = 0;
    // The saved state changed, or quitting began: whether the relay is
    // wanted may have changed, and a connection task waiting for it looks again.
    virtual void wake() = 0;
    // Notified whenever status() may have changed (and at quitting): a task
    // with nothing to do until the relay connects sleeps on it. A copy waits
    // on the same wake-up.
    [[nodiscard]] Notify& status_changes() { return status_changes_; }

private:
    Notify status_changes_;
};

// The system-permission monitor and its answers.
class Permissions {
public:
    virtual ~Permissions() = default;
    // Every required permission is granted (READY).
    [[nodiscard]] virtual bool ready() const = 0;
    [[nodiscard]] virtual CapabilityStatus local_network() const = 0;
    [[nodiscard]] virtual bool listen_event_access() const = 0;
    [[nodiscard]] virtual bool post_event_access() const = 0;
    [[nodiscard]] virtual bool screen_capture_access() const = 0;
    // The monitor thread.
    virtual Status start() = 0;
    // This platform's text under a capability of the snapshot ("network",
    // "inputCapture", "inputInjection", "screenCapture", "notifications");
    // none keeps the core's own.
    [[nodiscard]] virtual std::optional<std::string> capability_detail(std::string_view id, bool granted) const {
        (void)id;
        (void)granted;
        return std::nullopt;
    }
};

struct CoreServices {
    std::shared_ptr<PeerTransport> transport;
    std::shared_ptr<Shell> shell;
    std::shared_ptr<Discovery> discovery;
    std::shared_ptr<Input> input;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<Viewer> viewer;
    std::shared_ptr<Relay> relay;
    std::shared_ptr<Permissions> permissions;

    // Every service is there.
    [[nodiscard]] bool complete() const {
        return transport && shell && discovery && input && clipboard && viewer && relay && permissions;
    }
};

}  // namespace corvane::core

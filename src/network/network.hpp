#pragma once
// The peer connections: the accept loop and the message loop of every
// authenticated channel, the receivers, connecting to members by purpose,
// one-shot sends, broadcasts, clipboard delivery, the real-time links and the
// relay heartbeat. PeerNetwork is the core's PeerTransport and owns the
// real-time links; it works on the core it is attached to, through the core's
// public operations. Not here: the Noise channel itself (src/protocol) and the
// relay session that carries relay pipes (the core's Relay).

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "core/guarded.hpp"
#include "core/services.hpp"
#include "core/trust.hpp"
#include "core/ui_records.hpp"
#include "input/held.hpp"
#include "model/peer.hpp"
#include "network/inbound.hpp"
#include "protocol/channel.hpp"
#include "protocol/keys.hpp"
#include "protocol/wire/heartbeat.hpp"
#include "protocol/wire/message.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {
class AppCore;
}

namespace corvane::network {

using CorePtr = std::shared_ptr<core::AppCore>;
using core::ConnectPurpose;
using input::HeldInput;
using input::HeldInputTable;

// One member's cached real-time channel (network/realtime_link.hpp).
class RealtimeLink;
// Closes a served channel from another thread (network/internal.hpp).
class ChannelCloser;
namespace detail {
// The local copies' deliveries, the newest ending the older ones (network/internal.hpp).
class ClipboardDeliveries;
}  // namespace detail

// The real-time links, one per member id, behind their own lock.
class RealtimeLinks {
public:
    // The member's link, made when there is none yet.
    std::shared_ptr<RealtimeLink> link(const std::string& member_id);
    [[nodiscard]] std::shared_ptr<RealtimeLink> find(std::string_view member_id) const;
    // Forgets the member's link and its channel.
    void remove(std::string_view member_id);
    void clear();
    [[nodiscard]] std::vector<std::string> ids() const;
    // Drops the member's cached channel when it runs on `path` and the link
    // is not busy at that moment.
    void drop_path(std::string_view member_id, core::ConnectionPath path);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<RealtimeLink>, std::less<>> links_;
};

// The remote address of a local-network connection.
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// How long the two ends of a real-time link go without hearing from each
// other before each takes the other for gone: a member that has not
// answered a keep-alive of the controlling computer for kMemberSilence (and
// has had kAnswerWait for the last one) gets input no more; a controller
// that keeps its link alive and has sent nothing for kControllerSilence has
// what it holds let go of. The controller asks four times a second while
// input is on the member (input sharing's pace).
inline constexpr std::chrono::milliseconds kMemberSilence{800};
inline constexpr std::chrono::milliseconds kAnswerWait{500};
inline constexpr std::chrono::milliseconds kControllerSilence{800};

// A channel of a controller that keeps its link alive: when it was last
// heard from (steady-clock ticks), whether what it holds is watched, and
// whether the channel has ended.
struct ControllerWatch {
    std::atomic<MonoTime::rep> last_heard{0};
    std::atomic<bool> watching{false};
    std::atomic<bool> ended{false};
    // Runs once in the watcher, after its last look at what is held and
    // before it clears `watching`: a test acts in that moment.
    std::function<void()> before_unwatching;
};

// What serving one authenticated channel keeps and lends to the message loop.
struct ConnectionContext {
    CorePtr core;
    std::optional<SocketAddress> peer_address;  // absent over the relay
    protocol::Key32 peer_key{};                 // as the handshake proved it
    std::string device_id;                      // derived from peer_key only
    std::string connection_id;                  // a fresh UUID per channel
    core::ConnectionPath path = core::ConnectionPath::Lan;
    bool input_seen = false;
    // Served by the real-time receiver from its first real-time event on.
    bool on_receiver = false;
    // Where a channel takes its turns and, on the local network, its place,
    // the place it holds and whether it is a member's: a stranger's until a
    // trusted member's session is proven on the channel or it comes with the
    // member's key from the member's place.
    std::shared_ptr<InboundLimits> inbound;
    std::shared_ptr<InboundLimits::Place> place;
    bool member_place = false;
    std::uint64_t places_held = 0;  // one more each time the channel changes place
    // The sender's turn to send a long message, held while one is joined and
    // handled.
    std::shared_ptr<void> turn;
    // Closes the channel when its member place is taken; let go of with
    // the context, before the channel goes.
    std::shared_ptr<ChannelCloser> closer;
    // From the first keep-alive of the channel's sender on.
    std::shared_ptr<ControllerWatch> watch;

    ~ConnectionContext();
};

// An open channel to a member and the path it runs on (Lan or Relay).
struct MemberChannel {
    protocol::SecureChannel channel;
    core::ConnectionPath path = core::ConnectionPath::Lan;
};

class PeerNetwork final : public core::PeerTransport, public std::enable_shared_from_this<PeerNetwork> {
public:
    static std::shared_ptr<PeerNetwork> create();
    // Binds the network to the core it serves, once, right after the core is
    // made (the core owns the network; the network does not keep it alive).
    void attach(const CorePtr& core);

    // ------------------------------------------------------------ core::PeerTransport

    void start(core::ListenerPtr listener) override;
    void start_relay_heartbeat() override;
    // Connects to the endpoint over the local network, proves its key, sends
    // one message and closes (4 s for connect and handshake).
    Task<Status> send_once(PeerEndpoint endpoint, protocol::WireMessage message) override;
    // Sends one message to a member over a control connection (local network,
    // or the relay where allowed).
    Task<Status> send_to_member(std::string member_id, protocol::WireMessage message) override;
    // Sends the message to every other member and waits for all; a member that
    // cannot be reached is logged at debug level "could not reach {}: {:#}".
    Task<void> broadcast(protocol::WireMessage message) override;
    // Probes a video connection to the target.
    Task<Status> verify_video_path(std::string target_id) override;
    void send_relay_heartbeat(std::string member_id) override;
    void serve_relay_stream(std::string peer_id, relay::RelayPipe pipe) override;
    void drop_path(std::string_view member_id, core::ConnectionPath path) override;
    void forget_link(std::string_view member_id) override;
    void forget_links() override;
    [[nodiscard]] std::vector<std::string> link_ids() const override;

    // ------------------------------------------------------------ serving channels (network/connection.cpp)

    // Serves an authenticated channel until it ends, then releases the input
    // injected for it. Success when the peer closed at a message boundary.
    Task<Status> handle_secure_connection(protocol::SecureChannel channel, protocol::Key32 peer_key,
                                          std::optional<SocketAddress> peer_address);
    // Serves a stream that member `peer_id` opened through the relay: the
    // responder handshake, the check that the proved key is that trusted
    // member's ("relay peer identity is not a trusted group member"), then
    // handle_secure_connection without an address.
    Task<Status> handle_relay_connection(std::string peer_id, relay::RelayPipe pipe);

    // ------------------------------------------------------------ connecting (network/connect.cpp)

    // Opens a channel to a trusted member: the local network first when it is
    // fresh there and not backed off, else the relay where the purpose allows it.
    Task<Result<MemberChannel>> connect_member_with_path(std::string member_id, ConnectPurpose purpose);
    Task<Result<protocol::SecureChannel>> connect_member(std::string member_id, ConnectPurpose purpose);
    // A secure channel to a member through the relay (the caller bounds it).
    Task<Result<protocol::SecureChannel>> connect_relay(std::string member_id, ConnectPurpose purpose,
                                                        std::string public_key);

    // ------------------------------------------------------------ sending (network/send.cpp, realtime.cpp)

    // Sends this computer's group back to one member.
    Task<Status> send_group_sync(std::string member_id);
    // Delivers a local clipboard bundle to every other member, retrying those
    // that failed, until it is delivered, superseded by a newer clipboard hash
    // or out of attempts. A newer local copy ends it at once, sends under way
    // included. A bundle whose message is over the channel's limit is not
    // sent: the error slot and a notification ("Copy not shared") say "The
    // copy was too large to share: {} MB, the limit is {} MB", once. Run
    // detached.
    Task<void> send_clipboard(protocol::ClipboardBundle bundle, std::string hash);
    // Sends one real-time event to a member over its cached real-time link.
    Task<Status> send_realtime(std::string member_id, protocol::DatagramEvent event) override;
    core::RealtimeAttempt send_realtime_now(std::string_view member_id,
                                            const protocol::DatagramEvent& event) override;
    // Asks the member whether it still answers (a Ping on its real-time link's
    // channel, or on a new one when the link has none or its channel has not
    // answered for kMemberSilence): "no answer for {} ms" once it has answered
    // on no channel for kMemberSilence, counted at the latest from the first
    // ask while input is on it; the channel then closed.
    Task<Status> keep_alive(std::string member_id) override;

    [[nodiscard]] RealtimeLinks& links() { return links_; }
    [[nodiscard]] const std::shared_ptr<detail::ClipboardDeliveries>& clipboard_deliveries() const {
        return clipboard_deliveries_;
    }
    [[nodiscard]] InboundLimits& inbound() { return *inbound_; }

private:
    PeerNetwork() = default;
    // The core, or null once it is gone.
    [[nodiscard]] CorePtr core() const;

    std::weak_ptr<core::AppCore> core_;
    RealtimeLinks links_;
    std::shared_ptr<InboundLimits> inbound_ = std::make_shared<InboundLimits>();
    std::shared_ptr<detail::ClipboardDeliveries> clipboard_deliveries_;
};

// ---------------------------------------------------------------- receivers (network/receivers.cpp)

// The identity record carried inside a message must be the proved key's:
// "device identity did not match secure channel".
using core::trust::verify_identity;

// A member's screenshot shortcut is pressed here at most once in this long.
inline constexpr std::chrono::milliseconds kScreenshotGap{500};

// A real-time payload from the channel whose proved key is `peer_key`, of
// device `sender`. Synchronous; it never waits for injection.
Status accept_realtime(core::AppCore& core, std::string_view sender, const protocol::Key32& peer_key,
                       std::string_view connection_id, const protocol::DatagramPayload& payload);
// The same, with the sender's id derived from the key.
Status accept_realtime(core::AppCore& core, const protocol::Key32& peer_key, std::string_view connection_id,
                       const protocol::DatagramPayload& payload);

// One frame of a remote view, sent by `sender_id`.
Status accept_video_frame(core::AppCore& core, std::string_view sender_id, const protocol::VideoFrame& frame);

// How long an applied bundle keeps older ones of its origin out: the longest
// delivery, ten waits (23.4 s) and ten control connects on the LAN (4 s each).
inline constexpr std::chrono::milliseconds kClipboardOrderWindow{63'400};

// Hands a clipboard bundle from a trusted, unpaused member to the clipboard;
// a bundle of the same origin older than one written less than
// kClipboardOrderWindow ago is dropped before its write. Once written, it
// ends the delivery of a local copy still under way.
Status accept_clipboard(core::AppCore& core, protocol::ClipboardBundle bundle);

// The peer-table record of a computer that has just authenticated over a LAN
// connection: the identity as received, the connection's address with the
// reply ports, last contact `now`, no advertised group.
PeerEndpoint lan_endpoint(const DeviceIdentity& identity, const IpAddress& address, std::uint16_t tcp_port,
                          std::uint16_t udp_port, MonoTime now);

}  // namespace corvane::network

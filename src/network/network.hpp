#pragma once
// The peer connections as the core calls them: the accept loop, one-shot
// sends, sends to members, broadcasts, the relay heartbeat, the video path
// probe and the cache of real-time links. The core library declares them
// only; a program links the real implementation and the core's tests link
// network_loopback (network/loopback.hpp).

#include <utility>  // before Asio, for g++ 12 coroutines

#include "base/async/async.hpp"
#include "base/result.hpp"
#include "core/guarded.hpp"
#include "core/ui_records.hpp"
#include "input/held.hpp"
#include "model/peer.hpp"
#include "protocol/channel.hpp"
#include "protocol/keys.hpp"
#include "protocol/wire/heartbeat.hpp"
#include "protocol/wire/message.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::core {
class AppCore;
}

namespace corvane::network {

using CorePtr = std::shared_ptr<core::AppCore>;

// Why a channel to a member is opened: it decides whether the relay may be
// used and how long each attempt may take.
enum class ConnectPurpose { Control, Realtime, Video };

// One member's cached real-time channel; defined by the implementation.
class RealtimeLink;

// The core's real-time links, one per member id, behind their own lock.
class RealtimeLinks {
public:
    // The member's link, made when there is none yet.
    std::shared_ptr<RealtimeLink> get_or_create(const std::string& member_id);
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

// The map itself is the same for every kind of link; get_or_create and
// drop_path belong to the link's own code.
inline std::shared_ptr<RealtimeLink> RealtimeLinks::find(std::string_view member_id) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(member_id);
    return it == links_.end() ? nullptr : it->second;
}

inline void RealtimeLinks::remove(std::string_view member_id) {
    std::lock_guard lock(mutex_);
    if (auto it = links_.find(member_id); it != links_.end()) links_.erase(it);
}

inline void RealtimeLinks::clear() {
    std::lock_guard lock(mutex_);
    links_.clear();
}

inline std::vector<std::string> RealtimeLinks::ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(links_.size());
    for (const auto& [id, link] : links_) out.push_back(id);
    return out;
}

// ---------------------------------------------------------------- held input

using input::HeldInput;
using input::HeldInputTable;

// What the receiving side of the connections keeps in the core, each part
// behind its own lock; clipboard_newest's is held across a bundle's apply.
struct ReceiveState {
    core::Guarded<HeldInputTable> held_input;
    // Per origin member, created_at_ms of the newest clipboard bundle applied.
    core::Guarded<std::map<std::string, std::uint64_t, std::less<>>> clipboard_newest;
};

// ---------------------------------------------------------------- incoming channels

// The remote address of a local-network connection.
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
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
};

// Runs the accept loop on the listener, detached.
void start(CorePtr core, asio::ip::tcp::acceptor listener);

// Serves one accepted TCP connection: stream settings, the responder
// handshake, then handle_secure_connection.
Task<Status> handle_connection(CorePtr core, asio::ip::tcp::socket stream, SocketAddress peer);

// Serves an authenticated channel until it ends, then releases the input
// injected for it. Success when the peer closed at a message boundary.
Task<Status> handle_secure_connection(CorePtr core, protocol::SecureChannel channel, protocol::Key32 peer_key,
                                      std::optional<SocketAddress> peer_address);

// Serves a stream that member `peer_id` opened through the relay: the
// responder handshake, the check that the proved key is that trusted member's,
// then handle_secure_connection without an address. Failures are logged.
Task<void> handle_relay_connection(CorePtr core, std::string peer_id, relay::RelayPipe pipe);

// ---------------------------------------------------------------- receivers

// The identity record carried inside a message must be the proved key's:
// "device identity did not match secure channel".
Status verify_identity(const DeviceIdentity& identity, std::span<const std::uint8_t> key);

// A real-time payload from the channel whose proved key is `peer_key`, of
// device `sender`. Synchronous; it never waits for injection.
Status accept_realtime(core::AppCore& core, std::string_view sender, const protocol::Key32& peer_key,
                       std::string_view connection_id, const protocol::DatagramPayload& payload);
// The same, with the sender's id derived from the key.
Status accept_realtime(core::AppCore& core, const protocol::Key32& peer_key, std::string_view connection_id,
                       const protocol::DatagramPayload& payload);

// One frame of a remote view, sent by `sender_id`.
Status accept_video_frame(core::AppCore& core, std::string_view sender_id, const protocol::VideoFrame& frame);

// ---------------------------------------------------------------- connecting

// An open channel to a member and the path it runs on (Lan or Relay).
struct MemberChannel {
    protocol::SecureChannel channel;
    core::ConnectionPath path = core::ConnectionPath::Lan;
};

// The peer-table record of a computer that has just authenticated over a LAN
// connection: the identity as received, the connection's address with the
// reply ports, last contact `now`, no advertised group.
PeerEndpoint lan_endpoint(const DeviceIdentity& identity, const IpAddress& address, std::uint16_t tcp_port,
                          std::uint16_t udp_port, MonoTime now);

// Opens a channel to a trusted member: the local network first when it is
// fresh there and not backed off, else the relay where the purpose allows it.
Task<Result<MemberChannel>> connect_member_with_path(CorePtr core, std::string member_id, ConnectPurpose purpose);
Task<Result<protocol::SecureChannel>> connect_member(CorePtr core, std::string member_id, ConnectPurpose purpose);

// A secure channel to a member through the relay (the caller bounds it).
Task<Result<protocol::SecureChannel>> connect_relay(CorePtr core, std::string member_id, ConnectPurpose purpose,
                                                    std::string public_key);

// ---------------------------------------------------------------- sending

// Connects to the endpoint over the local network, proves its key, sends one
// message and closes (4 s for connect and handshake).
Task<Status> send_once(CorePtr core, PeerEndpoint endpoint, protocol::WireMessage message);

// Sends one message to a member over a control connection (local network,
// or the relay where allowed).
Task<Status> send_to_member(CorePtr core, std::string member_id, protocol::WireMessage message);

// Sends the message to every other member and waits for all; a member that
// cannot be reached is logged at debug level "could not reach {}: {:#}".
Task<void> broadcast(CorePtr core, protocol::WireMessage message);

// Sends the current group as GroupSync to every other member, like broadcast;
// nothing when there is no group.
Task<void> broadcast_group(CorePtr core);

// Sends this computer's group back to one member.
Task<Status> send_group_sync(CorePtr core, std::string member_id);

// Delivers a local clipboard bundle to every other member, retrying those
// that failed, until it is delivered, superseded by a newer clipboard hash or
// out of attempts. Run detached.
Task<void> send_clipboard(CorePtr core, protocol::ClipboardBundle bundle, std::string hash);

// Sends one real-time event to a member over its cached real-time link.
Task<Status> send_realtime(CorePtr core, std::string member_id, protocol::DatagramEvent event);

// The detached relay heartbeat task (2 s tick over the members on the relay).
void start_relay_heartbeat(CorePtr core);
// One heartbeat exchange with a member through the relay.
Task<Result<protocol::Heartbeat>> relay_heartbeat(CorePtr core, std::string member_id);
// One heartbeat with a member through the relay, its answer applied.
Task<void> send_relay_heartbeat(std::string peer_id, CorePtr core);

// Probes a video connection to the target.
Task<Status> verify_video_path(CorePtr core, std::string target_id);

}  // namespace corvane::network

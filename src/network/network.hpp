#pragma once
// The peer connections as the core calls them: the accept loop, one-shot
// sends, sends to members, broadcasts, the relay heartbeat, the video path
// probe and the cache of real-time links. The core library declares them
// only; a program links the real implementation and the core's tests link
// network_loopback (network/loopback.hpp).

#include <utility>  // before Asio, for g++ 12 coroutines

#include "base/async/async.hpp"
#include "base/result.hpp"
#include "core/ui_records.hpp"
#include "model/peer.hpp"
#include "protocol/wire/message.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {
class AppCore;
}

namespace corvane::network {

using CorePtr = std::shared_ptr<core::AppCore>;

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

// Runs the accept loop on the listener, detached.
void start(CorePtr core, asio::ip::tcp::acceptor listener);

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

// The detached relay heartbeat task (2 s tick over the members on the relay).
void start_relay_heartbeat(CorePtr core);
// One heartbeat with a member through the relay.
Task<void> send_relay_heartbeat(std::string peer_id, CorePtr core);

// Probes a video connection to the target.
Task<Status> verify_video_path(CorePtr core, std::string target_id);

}  // namespace corvane::network

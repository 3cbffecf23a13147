#pragma once
// What LAN discovery needs of the program around it: this computer's
// identity, ports, group and pause flag, the peer table's operations, the
// error slot, the ping and the runtime. The core implements it; tests use an
// in-memory host. Discovery holds it weakly in its threads, so a host that is
// gone ends them.

#include <utility>  // before Asio, for g++ 12 coroutines

#include "base/async/async.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "model/peer.hpp"
#include "model/records.hpp"
#include "protocol/keys.hpp"
#include "protocol/wire/heartbeat.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::discovery {

class Host {
public:
    virtual ~Host() = default;

    virtual Clock clock() = 0;
    virtual asio::any_io_executor executor() = 0;
    // Set once the program is quitting; every loop of discovery then ends.
    virtual bool quitting() = 0;

    virtual DeviceIdentity identity() = 0;
    // A copy of the saved group, taken under the state lock.
    virtual std::optional<GroupState> group() = 0;
    virtual std::uint16_t tcp_port() = 0;
    virtual std::uint16_t udp_port() = 0;
    // Sharing as the core reports it: paused while permissions are incomplete.
    virtual bool sharing_paused() = 0;
    virtual protocol::PrivateKey static_key() = 0;

    // The error slot: set logs and republishes; clear acts only on a match.
    virtual void set_error(std::string message) = 0;
    virtual void clear_error_prefix(std::string_view prefix) = 0;
    virtual void emit_snapshot() = 0;
    // The snapshot's discoveryActive from the first start on.
    virtual void mark_discovery_active() = 0;

    // The peer table. The host ignores its own id and endpoints whose id does
    // not derive from their key.
    virtual void note_discovered_peer(PeerEndpoint endpoint) = 0;
    virtual std::vector<PeerEndpoint> peers() = 0;
    // Removes, under the table's writer lock, the entries `stale` accepts.
    virtual void remove_peers_if(const std::function<bool(const PeerEndpoint&)>& stale) = 0;
    virtual std::vector<PeerEndpoint> member_probe_targets(const std::string& device_id) = 0;
    virtual bool mark_lan_authenticated(const std::string& device_id, const LanAddress& place,
                                        std::uint32_t latency_ms) = 0;
    virtual void apply_authenticated_heartbeat(const std::string& device_id, std::optional<bool> paused,
                                               std::vector<DisplayInfo> displays) = 0;
    virtual bool mark_peer_alive(const std::string& device_id, std::uint32_t latency_ms) = 0;
    virtual bool is_lan_fresh(const std::string& device_id) = 0;
    virtual void record_lan_failure(const std::string& device_id) = 0;

    // This computer's displays, and their application to its layout node.
    virtual std::vector<DisplayInfo> local_displays() = 0;
    virtual Status apply_display_topology(const std::string& device_id, std::vector<DisplayInfo> displays) = 0;

    // The group's Internet fallback, the relay's presence and the real-time
    // link's LAN path.
    virtual bool internet_fallback_enabled() = 0;
    virtual bool relay_peer_online(const std::string& device_id) = 0;
    virtual void drop_lan_path(const std::string& device_id) = 0;

    // Raised by the relay's presence and network reports: the heartbeat
    // starts a pass at once.
    virtual Notify& heartbeat_wakeup() = 0;

    // One secure Ping and Pong, at most 4 s.
    virtual Task<Result<protocol::Heartbeat>> ping(PeerEndpoint endpoint, protocol::PrivateKey key,
                                                   std::vector<DisplayInfo> displays, std::optional<bool> paused) = 0;
};

}  // namespace corvane::discovery

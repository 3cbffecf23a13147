#pragma once
// What the relay client needs of the program it runs in (its host, the
// application core) and the records it exchanges with it. The client calls
// the host from its own tasks; every operation returns at once and none may
// wait for the relay client.

#include "base/async/async.hpp"
#include "base/encoding.hpp"
#include "model/peer.hpp"
#include "model/records.hpp"
#include "protocol/keys.hpp"
#include "protocol/pipe.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::relay {

// This computer resumed from sleep.
struct Resumed {
    friend bool operator==(const Resumed&, const Resumed&) = default;
};
// The set of local addresses changed.
struct InterfacesChanged {
    // An IPv4 address outside 127.0.0.0/8 and 169.254.0.0/16 that was present is gone.
    bool lost_address = false;
    std::vector<IpAddress> addresses;  // the current ones, loopback left out
    friend bool operator==(const InterfacesChanged&, const InterfacesChanged&) = default;
};
using NetworkChange = std::variant<Resumed, InterfacesChanged>;

// A stream that a member opened towards this computer.
struct IncomingPipe {
    std::string peer;  // the member's device id, as the relay session names it
    RelayPipe pipe;
};

// A member this computer trusts: its device id and public key text as the
// group holds them.
struct TrustedPeer {
    std::string device_id;
    std::string public_key;
    friend bool operator==(const TrustedPeer&, const TrustedPeer&) = default;
};

struct DeviceCredentials {
    DeviceIdentity identity;
    protocol::PrivateKey private_key;
};

class RelayHost {
public:
    virtual ~RelayHost() = default;

    // The relay URL to sign in to (an override from the environment or the setting).
    [[nodiscard]] virtual std::string relay_url() const = 0;
    // Whether a relay connection is wanted now.
    [[nodiscard]] virtual bool relay_wanted() const = 0;
    // The current group secret; none without a group.
    [[nodiscard]] virtual std::optional<Bytes> group_secret() const = 0;
    [[nodiscard]] virtual DeviceCredentials device_credentials() const = 0;
    // Every other trusted member of the group.
    [[nodiscard]] virtual std::vector<TrustedPeer> trusted_peers() const = 0;
    [[nodiscard]] virtual bool is_quitting() const = 0;
    // Moves whenever the group or this computer's key changed.
    [[nodiscard]] virtual std::uint64_t group_changes() const = 0;

    // The view state changed (the relay status, its error, who is present).
    virtual void publish_snapshot() = 0;
    // Serves a stream a member opened; runs as a task of its own per stream.
    virtual Task<void> relay_incoming_pipe(IncomingPipe incoming) = 0;
    // A relay session to that member is ready.
    virtual void relay_session_ready(const std::string& peer_id) = 0;
    // The member arrived on or left the relay.
    virtual void relay_presence_changed(const std::string& peer_id, bool present) = 0;
    // The network watcher saw a change; told before the relay client acts on it.
    virtual void relay_network_changed(const NetworkChange& change) = 0;
    // A cached real-time path through the relay to that member is stale.
    virtual void drop_relay_path(const std::string& peer_id) = 0;
};

}  // namespace corvane::relay

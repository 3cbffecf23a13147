#pragma once
// The Internet relay client as the core holds it: its status, its last error
// and the members the relay reports present. The host it calls back is the
// core itself (bound at build time). Signing in, the session and its streams
// come with the relay itself; until then the client stays disabled.

#include "base/async/async.hpp"
#include "base/result.hpp"
#include "core/ui_records.hpp"
#include "model/peer.hpp"
#include "relay/pipe.hpp"

#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::core {
class AppCore;
}

namespace corvane::relay {

// The host the relay client calls back: relay_url, relay_wanted,
// group_secret, device_credentials, trusted_peers, is_quitting,
// relay_session_ready, relay_presence_changed and relay_network_changed.
using RelayHost = core::AppCore;

// What the network watcher saw.
struct Resumed {
    friend bool operator==(const Resumed&, const Resumed&) = default;
};
struct InterfacesChanged {
    // An IPv4 address outside 127.0.0.0/8 and 169.254.0.0/16 that was present is gone.
    bool lost_address = false;
    std::vector<IpAddress> addresses;
    friend bool operator==(const InterfacesChanged&, const InterfacesChanged&) = default;
};
using NetworkChange = std::variant<Resumed, InterfacesChanged>;

// A stream that a member opened towards this computer.
struct IncomingPipe {
    std::string peer;  // the member's device id, as the relay session names it
    RelayPipe pipe;
};

class RelayClient {
public:
    // Disabled, no error, nobody present.
    static std::shared_ptr<RelayClient> create();

    // Starts the connection task, the incoming-stream forwarder and the
    // network watcher, once per process. This build starts nothing.
    void start(const std::shared_ptr<RelayHost>& host);

    [[nodiscard]] core::RelayConnectionStatus status() const;
    [[nodiscard]] std::optional<std::string> last_error() const;
    // True while the relay reports the member present in the session.
    [[nodiscard]] bool is_peer_online(std::string_view device_id) const;
    [[nodiscard]] std::vector<std::string> peers() const;

    // Presence as the relay session reports it.
    void note_presence(const std::string& device_id, bool online);

    // Opens a stream to a member through the relay; urgent streams go
    // before bulk ones (real-time input).
    Task<Result<RelayPipe>> open_pipe(std::string device_id, bool urgent);

private:
    RelayClient() = default;
    mutable std::shared_mutex mutex_;
    core::RelayConnectionStatus status_ = core::RelayConnectionStatus::Disabled;
    std::optional<std::string> last_error_;
    std::set<std::string, std::less<>> present_;
};

}  // namespace corvane::relay

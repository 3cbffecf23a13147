#pragma once
// One sign-in to the relay: the secure WebSocket, then the challenge, the
// Noise IK handshake carrying the claim, the membership record and the
// relay's Authenticated. Ends with the signed-in WebSocket or a ConnectError
// whose Ended the reconnect policy reads.

#include "base/async/channel.hpp"
#include "relay/endpoint.hpp"
#include "relay/host.hpp"
#include "relay/policy/policy.hpp"
#include "relay/websocket.hpp"
#include "relay/wire/controls.hpp"
#include "relay/wire/credentials.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvane::relay {

inline constexpr std::string_view kSubprotocol = "corvane-relay-v2";
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kSignInStepTimeout{10};

// Built anew for every attempt.
struct ConnectConfig {
    std::string url;  // as the host gave it
    RelayEndpoint endpoint;
    DeviceIdentity identity;
    Bytes group_secret;
    protocol::PrivateKey private_key;
    wire::GroupKey group_key;
};

// From the host's URL, credentials and group secret; failures carry their
// whole chain (a bad URL, a secret of the wrong length).
Result<ConnectConfig> build_connect_config(std::string url, DeviceCredentials credentials, const Bytes& group_secret);

struct ConnectError {
    std::string message;
    policy::Ended ended = policy::Transport{};
};

struct Connected {
    std::shared_ptr<WsStream> websocket;
    wire::Authenticated authenticated;
    std::optional<IpAddress> local_address;
};

using SignInResult = std::variant<Connected, ConnectError>;

// Runs on `executor` (a strand, which the returned WebSocket then belongs to).
Task<SignInResult> connect_and_authenticate(asio::any_io_executor executor, const ConnectConfig& config, Clock time);

}  // namespace corvane::relay

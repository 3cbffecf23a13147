#pragma once
// The JSON messages of the relay: the sign-in records (Challenge,
// Authenticated) and the control messages after sign-in (ClientControl to
// the relay, ServerControl from it). Every text message is one object whose
// member "type" names its kind.
//
// Readers take members in any order, skip unknown ones, refuse a member
// given twice and anything but white space after the object; optional
// members read as none when absent or null. Writers give compact JSON with
// "type" first. The values' own checks (keys, ids) are in credentials.hpp.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::relay::wire {

// Longer control texts after sign-in are ignored unread.
inline constexpr std::size_t kMaxControlBytes = 8192;

inline constexpr std::string_view kProtocolName = "corvane-relay";
inline constexpr std::uint64_t kProtocolVersion = 2;

// The relay's first sign-in message; every member is required.
struct Challenge {
    std::string type;
    std::string protocol;
    std::uint64_t version = 0;
    std::string challenge_id;
    std::string challenge_b64;
    std::string server_public_key_b64;
    std::string auth_context;
    std::string noise_pattern;
    std::uint64_t expires_at_ms = 0;  // required, not acted on
};

// The relay's last sign-in message: six required members, then the limits
// it announces (their defaults when absent).
struct Authenticated {
    std::string type;
    std::string protocol;
    std::uint64_t version = 0;
    std::string device_id;
    std::string connection_id;
    std::string group_id_b64;
    std::uint64_t idle_timeout_ms = 300'000;
    std::uint64_t ping_interval_ms = 15'000;
    std::uint64_t presence_timeout_ms = 40'000;
    std::uint64_t max_frame_bytes = 262'144;
    std::uint64_t max_frames_per_second = 600;
    std::uint64_t frame_burst = 1'800;
    std::uint64_t max_bytes_per_second = 8'388'608;
    std::uint64_t byte_burst = 25'165'824;
    std::uint64_t max_group_devices = 64;

    // The relay signed in this device into this group: kind, protocol and
    // version, the device id, the group id (base64) and a readable
    // connection id, checked in this order.
    [[nodiscard]] Status verify(std::string_view own_device_id, std::string_view own_group_id_b64) const;
};

namespace client {
struct SetPeers {
    std::vector<std::string> peers;
};
struct OpenSession {
    std::string request_id;
    std::string peer_public_key_b64;
};
struct CloseSession {
    std::string session_id;
};
struct Ping {
    std::string request_id;
};
}  // namespace client

// "set_peers", "open_session", "close_session", "ping".
using ClientControl = std::variant<client::SetPeers, client::OpenSession, client::CloseSession, client::Ping>;

namespace server {
struct PeerOnline {
    std::string peer_device_id;
    std::string peer_public_key_b64;
};
struct PeerOffline {
    std::string peer_device_id;
    std::string peer_public_key_b64;
};
struct SessionReady {
    std::string session_id;
    std::optional<std::string> request_id;  // absent when the other member asked
    std::string peer_device_id;
    std::string peer_public_key_b64;
};
struct SessionFailed {
    std::optional<std::string> request_id;
    std::string code;
};
struct SessionClosed {
    std::string session_id;
    std::string code;
};
struct Pong {
    std::optional<std::string> request_id;
};
struct Error {
    std::optional<std::string> request_id;
    std::string code;
};
}  // namespace server

// "peer_online", "peer_offline", "session_ready", "session_failed",
// "session_closed", "pong", "error".
using ServerControl = std::variant<server::PeerOnline, server::PeerOffline, server::SessionReady, server::SessionFailed,
                                   server::SessionClosed, server::Pong, server::Error>;

std::string to_json(const ClientControl& control);
Result<ServerControl> read_server_control(std::string_view text);
Result<Challenge> read_challenge(std::string_view text);
Result<Authenticated> read_authenticated(std::string_view text);

// The relay's side of the same messages.
std::string to_json(const ServerControl& control);
std::string to_json(const Challenge& challenge);
std::string to_json(const Authenticated& authenticated);
Result<ClientControl> read_client_control(std::string_view text);

}  // namespace corvane::relay::wire

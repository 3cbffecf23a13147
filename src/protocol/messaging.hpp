#pragma once
// One-shot messages and heartbeat probes on secure channels.

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "model/peer.hpp"
#include "protocol/channel.hpp"
#include "protocol/handshake.hpp"
#include "protocol/wire/heartbeat.hpp"

#include <optional>
#include <vector>

namespace corvane::protocol {

// Opens a channel to the endpoint within 4 s, sends one message and closes.
Task<Status> send_once(PeerEndpoint peer, PrivateKey private_key, WireMessage message,
                       Timeout timeout = kHandshakeTimeout, Clock clock = {});

// Sends one Ping on an open channel and reads the answer; the channel stays
// usable after a success.
Task<Result<Heartbeat>> ping_channel(SecureChannel& channel, std::vector<DisplayInfo> displays,
                                     std::optional<bool> sharing_paused, Clock clock = {});

// Opens a channel to the endpoint and probes it, all within `limit` (4 s),
// else "peer heartbeat timed out" and the channel is closed; the latency
// covers connecting and the handshake.
Task<Result<Heartbeat>> ping(PeerEndpoint peer, PrivateKey private_key, std::vector<DisplayInfo> displays,
                             std::optional<bool> sharing_paused, Clock clock = {}, Timeout limit = kHandshakeTimeout);

}  // namespace corvane::protocol

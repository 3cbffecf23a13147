#pragma once
// Opening a secure channel: the IK handshake with an empty prologue and empty
// payloads, on a local-network TCP stream or on a relay pipe. Time limits run
// on the clock given (the system clocks by default); a limit that passes
// cancels the handshake, and a failed handshake drops its stream or pipe.

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "model/peer.hpp"
#include "protocol/channel.hpp"
#include "protocol/keys.hpp"
#include "protocol/time_limit.hpp"
#include "protocol/pipe.hpp"

#include <chrono>
#include <string>

namespace corvane::protocol {

// The fixed limit of the waiting steps that callers do not choose.
inline constexpr Timeout kHandshakeTimeout = std::chrono::seconds(4);
// Each handshake message is written into and read through a buffer this big.
inline constexpr std::size_t kHandshakeBufferSize = 1024;

struct AcceptedChannel {
    SecureChannel channel;
    Key32 initiator_key{};  // the initiator's proved static public key
};

// The local address that outgoing IPv4 connections leave from, for a process
// that listens on one address only; none (the default) lets the system choose.
void set_outgoing_address(std::optional<boost::asio::ip::address_v4> address);

// TCP_NODELAY on (its failure is returned); keepalive after 10 s idle, then
// every 3 s (its failure is only logged).
Status configure_lan_stream(boost::asio::ip::tcp::socket& socket);

// How an initiator's time-out bounds its two waits, the connect and the
// responder's answer: each for the whole time-out, or both together.
enum class Waits { EachWhole, Together };

// Connects to the endpoint's address and TCP port and runs the initiator,
// expecting the endpoint identity's public key, its waits bounded by
// `timeout` as `waits` says: "connection to {} timed out" when the connect
// was still waiting, "secure handshake timed out" when the answer was.
Task<Result<SecureChannel>> initiate_with_timeout(PeerEndpoint peer, PrivateKey private_key, Timeout timeout,
                                                  Clock clock = {}, Waits waits = Waits::EachWhole);

// Runs the responder on an accepted stream; waits `first_message_limit` for
// the initiator's message.
Task<Result<AcceptedChannel>> accept(boost::asio::ip::tcp::socket socket, PrivateKey private_key,
                                     Timeout first_message_limit = kHandshakeTimeout, Clock clock = {});

// The initiator on a relay pipe, expecting the key of `peer_key_text`.
Task<Result<SecureChannel>> initiate_relay(relay::RelayPipe pipe, PrivateKey private_key, std::string peer_key_text,
                                           Timeout answer_limit = kHandshakeTimeout, Clock clock = {});

// The responder on a relay pipe that a peer opened.
Task<Result<AcceptedChannel>> accept_relay(relay::RelayPipe pipe, PrivateKey private_key,
                                           Timeout first_message_limit = kHandshakeTimeout, Clock clock = {});

// Opens a channel with `timeout`, sends one encoded message and drops the
// channel.
Task<Status> send_once_blob(PeerEndpoint peer, PrivateKey private_key, Bytes message,
                            Timeout timeout = kHandshakeTimeout, Clock clock = {});

}  // namespace corvane::protocol

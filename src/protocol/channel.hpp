#pragma once
// The secure channel: an authenticated, encrypted message channel to one peer
// over a TCP stream or a relay pipe. Messages travel as chunks (see
// chunks.hpp); the channel keeps one buffer to seal them in and is used by
// one task at a time. Dropping it closes its transport.

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/result.hpp"
#include "protocol/chunks.hpp"
#include "protocol/noise/noise.hpp"
#include "protocol/time_limit.hpp"
#include "protocol/wire/message.hpp"
#include "protocol/pipe.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>

namespace corvane::protocol {

// Writes one TCP frame: the 4-byte big-endian length, then the body.
Task<Status> write_frame(boost::asio::ip::tcp::socket& socket, std::span<const std::uint8_t> body);
// Reads one TCP frame body; none when the stream ended before a whole length
// prefix arrived.
Task<Result<std::optional<Bytes>>> read_frame(boost::asio::ip::tcp::socket& socket);

// Where frames go and come from.
class FrameTransport {
public:
    using Tcp = boost::asio::ip::tcp::socket;
    using Relay = relay::RelayPipe;

    explicit FrameTransport(Tcp socket) : kind_(std::move(socket)) {}
    explicit FrameTransport(Relay pipe) : kind_(std::move(pipe)) {}

    // The next frame body; none once the transport ended.
    Task<Result<std::optional<Bytes>>> read_frame();
    // One frame: a TCP frame, or one pipe frame without a length prefix.
    Task<Status> write_frame(std::span<const std::uint8_t> body);
    void close();
    // Hands a TCP stream over to the I/O of `executor` (nothing may wait on
    // it meanwhile); a relay pipe stays where it is.
    Status move_to(const boost::asio::any_io_executor& executor);
    // Whether the peer has closed a TCP stream, looked at without waiting.
    // Always false for a relay pipe, whose next send fails at once instead.
    [[nodiscard]] bool peer_closed();
    // Whether a TCP stream can take a small frame now, looked at without
    // waiting: open, not closed by the peer, and with room to send. Always
    // false for a relay pipe.
    [[nodiscard]] bool takes_frame_now();

    [[nodiscard]] Tcp* tcp() { return std::get_if<Tcp>(&kind_); }
    [[nodiscard]] Relay* relay() { return std::get_if<Relay>(&kind_); }

private:
    std::variant<Tcp, Relay> kind_;
};

// Asked of a message of more than one chunk once its first chunk has come
// (`head`, its data so far): nothing more of the channel is read until it
// is done, and its failure ends the receive.
using MessageTurn = std::function<Task<Status>(std::span<const std::uint8_t> head)>;

// From this size on a message is decoded, and a copy's message encoded, on a
// thread of its own: a few milliseconds a megabyte (a 30 MB image's message,
// about 200 ms) would otherwise hold a worker of the runtime, and with it
// every heartbeat and input channel waiting there.
inline constexpr std::size_t kMessageAside = std::size_t{1} << 20;

class SecureChannel {
public:
    SecureChannel(FrameTransport transport, noise::TransportState noise)
        : transport_(std::move(transport)), noise_(std::move(noise)) {}

    // Sends one encoded message as chunks; "secure message exceeded the
    // maximum size" above 64 MiB, before anything is sent. The bytes must
    // stay alive until the operation ends.
    Task<Status> send_blob(std::span<const std::uint8_t> message);
    // send_blob within `limit` on `clock`; none when the limit passed first,
    // and the transport is then closed.
    Task<std::optional<Status>> send_blob_within(std::span<const std::uint8_t> message, Timeout limit,
                                                 Clock clock = {});
    // send_blob for as long as it makes progress: none when nothing could be
    // written for `idle` on `clock`, and the transport is then closed.
    Task<std::optional<Status>> send_blob_progressing(std::span<const std::uint8_t> message, Timeout idle,
                                                      Clock clock = {});
    // Seals a message of one chunk and writes its frame on a TCP stream as
    // far as the stream takes it, without waiting: the bytes of the frame
    // still to write, empty when all of it went.
    Result<Bytes> send_blob_now(std::span<const std::uint8_t> message);
    // Writes what send_blob_now left within `limit` on `clock`; none when
    // the limit passed first, and the stream is then closed.
    Task<std::optional<Status>> send_rest_within(Bytes rest, Timeout limit, Clock clock = {});
    // Ends the sending side and waits until the peer has read everything
    // sent and closed its own, as a peer does once it has taken a channel's
    // messages: "the peer closed the channel before it read the message"
    // when it closed or reset first, "the peer did not close the channel
    // after the message" when `idle` passed on `clock` while nothing more of
    // the message reached it. A relay stream has taken what it was handed.
    Task<Status> end_once_read(Timeout idle, Clock clock = {});
    // The next whole message, held to `limit` (64 MiB when none is given),
    // the rest of a message of more than one chunk read once `turn` is done;
    // none when the peer closed between messages.
    Task<Result<std::optional<Bytes>>> receive_blob(MessageLimit limit = {}, MessageTurn turn = {});

    // Encodes and sends one message.
    Task<Status> send_wire(const WireMessage& message);
    // The next message, held to the limit of its kind (protocol/limits.hpp)
    // unless `limit` says otherwise, and read on after `turn` as receive_blob
    // is; none when the peer closed between messages. Decoded aside from
    // kMessageAside on.
    Task<Result<std::optional<WireMessage>>> receive_wire(MessageLimit limit = {}, MessageTurn turn = {});

    // Whether a transport message of the peer has decrypted on this channel.
    // A responder's peer has not proved its session before: the first
    // handshake message can be a recorded one, replayed by anyone.
    [[nodiscard]] bool heard_from_peer() const { return heard_from_peer_; }
    // Runs `heard` once, on the receive in which a transport message of the
    // peer first decrypts, before anything else is read.
    void on_first_heard(std::function<void()> heard) { on_first_heard_ = std::move(heard); }

    [[nodiscard]] FrameTransport& transport() { return transport_; }
    [[nodiscard]] noise::TransportState& noise() { return noise_; }

private:
    Task<Status> send_sealed(std::span<const std::uint8_t> data, std::uint8_t flag);
    // One sealed chunk (in send_buffer_), written while each wait for room
    // ends within `idle`.
    Task<std::optional<Status>> write_progressing(Timeout idle, const Clock& clock);

    FrameTransport transport_;
    noise::TransportState noise_;
    Bytes send_buffer_;  // one sealed chunk
    bool heard_from_peer_ = false;
    std::function<void()> on_first_heard_;
};

}  // namespace corvane::protocol

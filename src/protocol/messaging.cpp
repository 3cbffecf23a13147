#include "protocol/messaging.hpp"

#include "base/async/async.hpp"
#include "base/async/own_thread.hpp"
#include "protocol/limits.hpp"

namespace corvane::protocol {

Task<Status> SecureChannel::send_wire(const WireMessage& message) {
    CO_TRY_ASSIGN(Bytes bytes, encode_wire(message));
    co_return co_await send_blob(bytes);
}

namespace {
// The decode of a message's bytes, as a job that owns them. Made outside
// the coroutine: g++ 12 frees a coroutine's lambda captures twice.
auto decoding(Bytes bytes) {
    return [bytes = std::move(bytes)] { return decode_wire(bytes); };
}
}  // namespace

Task<Result<std::optional<WireMessage>>> SecureChannel::receive_wire(MessageLimit limit, MessageTurn turn) {
    if (!limit) limit = message_limit;
    CO_TRY_ASSIGN(std::optional<Bytes> blob, co_await receive_blob(std::move(limit), std::move(turn)));
    if (!blob) co_return std::optional<WireMessage>();
    if (blob->size() < kMessageAside) {
        CO_TRY_ASSIGN(WireMessage message, decode_wire(*blob));
        co_return std::optional<WireMessage>(std::move(message));
    }
    CO_TRY_ASSIGN(Result<WireMessage> decoded, co_await on_own_thread<Result<WireMessage>>(decoding(std::move(*blob))));
    CO_TRY_ASSIGN(WireMessage message, std::move(decoded));
    co_return std::optional<WireMessage>(std::move(message));
}

Task<Status> send_once(PeerEndpoint peer, PrivateKey private_key, WireMessage message, Timeout timeout,
                       Clock clock) {
    CO_TRY_ASSIGN(Bytes bytes, encode_wire(message));
    co_return co_await send_once_blob(std::move(peer), std::move(private_key), std::move(bytes), timeout,
                                      std::move(clock));
}

Task<Result<Heartbeat>> ping_channel(SecureChannel& channel, std::vector<DisplayInfo> displays,
                                     std::optional<bool> sharing_paused, Clock clock) {
    const MonoTime start = clock.mono();
    Ping probe = make_ping(clock, std::move(displays), sharing_paused);
    CO_TRY_STATUS(co_await channel.send_wire(WireMessage(probe)));
    CO_TRY_ASSIGN(std::optional<WireMessage> reply, co_await channel.receive_wire());
    if (!reply) co_return fail("peer closed before answering the heartbeat");
    co_return read_pong(std::move(*reply), probe, clock.mono() - start);
}

namespace {
Task<Result<Heartbeat>> connect_and_ping(PeerEndpoint peer, PrivateKey key, std::vector<DisplayInfo> displays,
                                         std::optional<bool> paused, Clock clock) {
    CO_TRY_ASSIGN(SecureChannel channel,
                  co_await initiate_with_timeout(std::move(peer), std::move(key), Timeout::max(), clock));
    co_return co_await ping_channel(channel, std::move(displays), paused, clock);
}
}  // namespace

Task<Result<Heartbeat>> ping(PeerEndpoint peer, PrivateKey private_key, std::vector<DisplayInfo> displays,
                             std::optional<bool> sharing_paused, Clock clock, Timeout limit) {
    const MonoTime start = clock.mono();
    auto outcome = co_await within(
        clock, limit, connect_and_ping(std::move(peer), std::move(private_key), std::move(displays), sharing_paused, clock));
    if (!outcome) co_return fail("peer heartbeat timed out");
    CO_TRY_ASSIGN(Heartbeat beat, std::move(*outcome));
    beat.latency_ms = saturated_latency_ms(clock.mono() - start);
    co_return beat;
}

}  // namespace corvane::protocol

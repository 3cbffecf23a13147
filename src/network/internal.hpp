#pragma once
// Helpers shared by the peer connections' own files.

#include "network/network.hpp"

#include "protocol/time_limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace corvane::network {

using namespace std::chrono_literals;

// The time limits of one attempt, by purpose.
struct PurposeLimits {
    protocol::Timeout lan;
    protocol::Timeout relay;
};
PurposeLimits limits_of(ConnectPurpose purpose);

// A control message gets at least 10 s to leave, and 1 s more for every
// 256 KiB, so that a peer that stops reading cannot hold a send forever.
protocol::Timeout control_send_limit(std::size_t encoded_size);

// Encodes and sends one message within `limit` (by default sized to the
// message); "secure send timed out" when the limit passes, and the channel
// is closed.
Task<Status> send_limited(protocol::SecureChannel& channel, const protocol::WireMessage& message,
                          std::optional<protocol::Timeout> limit = std::nullopt);

// A copy of this computer's current static private key.
protocol::PrivateKey static_key_of(const core::AppCore& core);

// Time limits in the handshakes and sends are timers on the running
// coroutine's executor, which must be a strand: this runs `task` on a fresh
// strand of `ex` and gives its result, or runs it in place when the caller
// already runs on a strand.
template <typename T>
Task<std::optional<T>> boxed(Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}
bool is_strand(const asio::any_io_executor& ex);
template <typename T>
Task<T> on_strand(const asio::any_io_executor& ex, Task<T> task) {
    const auto current = co_await asio::this_coro::executor;
    if (is_strand(current)) co_return co_await std::move(task);
    auto out = co_await asio::co_spawn(asio::make_strand(ex), boxed(std::move(task)), asio::use_awaitable);
    co_return std::move(*out);
}
inline Task<void> on_strand(const asio::any_io_executor& ex, Task<void> task) {
    const auto current = co_await asio::this_coro::executor;
    if (is_strand(current)) {
        co_await std::move(task);
        co_return;
    }
    co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}
// Starts `task` detached on a fresh strand of `ex`.
template <typename T>
void spawn_on_strand(const asio::any_io_executor& ex, Task<T> task) {
    spawn_detached(asio::make_strand(ex), std::move(task));
}

// The message loop of one authenticated channel.
Task<Status> run_message_loop(ConnectionContext& context, protocol::SecureChannel& channel);

// The screen-view sender on a channel whose stream request was accepted.
Task<Status> stream_to_viewer(protocol::SecureChannel& channel, CorePtr core, protocol::VideoLease lease,
                              core::ConnectionPath path);

// Applies a clipboard bundle from a trusted, unpaused member; an older bundle
// of the same origin than one already applied is dropped.
Status accept_clipboard(core::AppCore& core, const protocol::ClipboardBundle& bundle);

// The IP address and port of an Asio endpoint.
SocketAddress socket_address_of(const asio::ip::tcp::endpoint& endpoint);

}  // namespace corvane::network

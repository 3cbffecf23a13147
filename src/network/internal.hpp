#pragma once
// Helpers shared by the peer connections' own files: the operations behind
// PeerNetwork's methods, on the core they serve. Every one runs on a strand
// (time limits and task groups need one).

#include "network/network.hpp"

#include "base/async/async.hpp"
#include "protocol/handshake.hpp"
#include "protocol/time_limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::network {
using namespace std::chrono_literals;
}

namespace corvane::network::detail {

// The time limits of one attempt, by purpose: the LAN limit bounds the
// connect and the wait for the handshake's answer each, or (real-time input,
// which cannot wait long) both together.
struct PurposeLimits {
    protocol::Timeout lan;
    protocol::Timeout relay;
    protocol::Waits lan_waits = protocol::Waits::EachWhole;
};
PurposeLimits limits_of(ConnectPurpose purpose);

// A control send may take as long as it keeps moving: it gives up when
// nothing could be written for this long, so that a peer that stops reading
// cannot hold it forever while a slow path still gets a large message through.
inline constexpr protocol::Timeout kControlSendIdle = std::chrono::seconds(10);

// Encodes and sends one message; "secure send timed out" when nothing could be
// written for 10 s on `clock`, and the channel is then closed.
Task<Status> send_limited(protocol::SecureChannel& channel, const protocol::WireMessage& message, Clock clock);

// Runs `task` on a fresh strand of `ex`, or in place when the caller already
// runs on a strand.
template <typename T>
Task<T> on_strand(const asio::any_io_executor& ex, Task<T> task) {
    const auto current = co_await asio::this_coro::executor;
    if (is_strand(current)) co_return co_await std::move(task);
    co_return std::move(
        *co_await asio::co_spawn(asio::make_strand(ex), corvane::detail::boxed(std::move(task)), asio::use_awaitable));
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

// ---------------------------------------------------------------- serving (connection.cpp, dispatch.cpp)
}  // namespace corvane::network::detail

namespace corvane::network {

// Closes a served channel from any thread: on the executor that its message
// loop runs on, so that nothing else touches the channel meanwhile. The loop
// names its executor whenever it changes, on the executor it leaves, and lets
// go of the channel when it ends.
class ChannelCloser : public std::enable_shared_from_this<ChannelCloser> {
public:
    void serve(protocol::SecureChannel* channel, asio::any_io_executor executor);
    void release() { serve(nullptr, {}); }
    void close();

private:
    void close_on(const asio::any_io_executor& posted_to);
    std::mutex mutex_;
    protocol::SecureChannel* channel_ = nullptr;
    asio::any_io_executor executor_;
};

}  // namespace corvane::network

namespace corvane::network::detail {


// A local-network channel of a computer that is not a member takes a place
// of `inbound`.
Task<Status> handle_secure_connection(CorePtr core, protocol::SecureChannel channel, protocol::Key32 peer_key,
                                      std::optional<SocketAddress> peer_address,
                                      std::shared_ptr<InboundLimits> inbound);
Task<Status> handle_relay_connection(CorePtr core, std::string peer_id, relay::RelayPipe pipe,
                                     std::shared_ptr<InboundLimits> inbound);
// The message loop of one authenticated channel.
Task<Status> run_message_loop(ConnectionContext& context, protocol::SecureChannel& channel);
// The real-time receiver of the runtime that `ex` belongs to: one thread of
// its own, which nothing else runs on, started on first use and ended with
// the runtime's I/O context. A LAN channel moves there with its first real-time event, so
// that each later event is read, decrypted, checked and handed to injection
// on the thread that saw it arrive, without waking another worker.
asio::any_io_executor realtime_receiver(const asio::any_io_executor& ex);
// The screen-view sender on a channel whose stream request was accepted.
Task<Status> stream_to_viewer(protocol::SecureChannel& channel, CorePtr core, protocol::VideoLease lease,
                              core::ConnectionPath path);
// The IP address and port of an Asio endpoint.
SocketAddress socket_address_of(const boost::asio::ip::tcp::endpoint& endpoint);

// ---------------------------------------------------------------- connecting (connect.cpp)

Task<Result<MemberChannel>> connect_member_with_path(CorePtr core, std::string member_id, ConnectPurpose purpose);
Task<Result<protocol::SecureChannel>> connect_member(CorePtr core, std::string member_id, ConnectPurpose purpose);
Task<Result<protocol::SecureChannel>> connect_relay(CorePtr core, std::string member_id, ConnectPurpose purpose,
                                                    std::string public_key);
// One heartbeat with a member through the relay, its answer applied.
Task<void> send_relay_heartbeat(CorePtr core, std::string member_id);
// The relay heartbeat task (2 s tick over the members on the relay).
Task<void> relay_heartbeat_loop(std::weak_ptr<core::AppCore> weak);

// ---------------------------------------------------------------- sending (send.cpp, realtime.cpp)

Task<Status> send_once(CorePtr core, PeerEndpoint endpoint, protocol::WireMessage message);
Task<Status> send_to_member(CorePtr core, std::string member_id, protocol::WireMessage message);
Task<void> broadcast(CorePtr core, protocol::WireMessage message);
Task<Status> send_group_sync(CorePtr core, std::string member_id);
// The local copies' deliveries: each begins by ending the one before it,
// whose sends under way stop at once, and a copy received and written here
// ends the one under way, so that no member is sent, and no sender holds,
// more than the newest copy.
class ClipboardDeliveries {
public:
    // The new delivery's signal, notified when a newer one begins.
    std::shared_ptr<Notify> begin();
    // Ends the newest too: a copy received from a member is newer still.
    void end_newest();

    // Runs where a delivery's message is encoded, before it is: a test holds
    // the encode there. Set before any delivery begins.
    std::function<void()> before_encode;

private:
    std::mutex mutex_;
    std::weak_ptr<Notify> newest_;
};
Task<void> send_clipboard(CorePtr core, std::shared_ptr<ClipboardDeliveries> deliveries,
                          protocol::ClipboardBundle bundle, std::string hash);
Task<Status> verify_video_path(CorePtr core, std::string target_id);
Task<Status> send_realtime(CorePtr core, RealtimeLinks& links, std::string member_id, protocol::DatagramEvent event);
// The same at once on the caller's thread, when the cached LAN channel is
// free, current and takes the frame without waiting: nothing when it cannot
// go so, its outcome, or the rest of a frame that went in part, to run on a
// strand.
using RealtimeNow = std::variant<std::monostate, Status, Task<Status>>;
RealtimeNow send_realtime_now(CorePtr core, RealtimeLinks& links, std::string_view member_id,
                              const protocol::DatagramEvent& event);

// ---------------------------------------------------------------- keeping links alive (keep_alive.cpp)

Task<Status> keep_alive(CorePtr core, RealtimeLinks& links, std::string member_id);
// The message loop heard from the channel's sender.
void heard_from_controller(ConnectionContext& ctx);
// A keep-alive came on the channel: from now on what its sender holds is
// let go of when it goes silent.
void note_keep_alive(ConnectionContext& ctx);
// Watches what the sender holds through the channel, when it keeps the
// channel alive, holds something and nothing watches yet.
void watch_what_controller_holds(ConnectionContext& ctx);

}  // namespace corvane::network::detail

// The listener, the task that serves one accepted connection, incoming relay
// streams, and serving an authenticated channel until it ends.

#include "network/internal.hpp"

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/thread.hpp"
#include "core/app_core.hpp"
#include "core/sockets.hpp"
#include "protocol/handshake.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>

#include <mutex>
#include <thread>

namespace corvane::network {

namespace detail {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

// A pause after a failed accept, so that a lasting failure does not spin.
constexpr auto kAcceptRetryPause = 100ms;

Task<Status> serve_channel(CorePtr core, protocol::SecureChannel channel, protocol::Key32 peer_key,
                           std::optional<SocketAddress> peer_address, std::shared_ptr<InboundLimits> inbound) {
    ConnectionContext context;
    context.core = core;
    if (peer_address) {
        context.inbound = std::move(inbound);
        context.closer = std::make_shared<ChannelCloser>();
    }
    context.peer_address = peer_address;
    context.peer_key = peer_key;
    context.device_id = protocol::device_id_of_key(peer_key);
    context.connection_id = random_uuid_v4();
    context.path = peer_address ? core::ConnectionPath::Lan : core::ConnectionPath::Relay;
    auto result = co_await run_message_loop(context, channel);
    if (context.watch) context.watch->ended.store(true, std::memory_order_release);
    if (context.input_seen) core->release_injected_for_connection(context.device_id, context.connection_id);
    co_return result;
}

Task<Status> serve_tcp(CorePtr core, tcp::socket stream, SocketAddress peer, std::shared_ptr<InboundLimits> inbound) {
    // Nobody is known before the handshake: an address has a few at a time.
    auto hold = inbound->begin_handshake(peer.ip);
    if (!hold) co_return failf("too many connections from {} are in their handshake", peer.ip.to_string());
    CO_TRY_ASSIGN(protocol::AcceptedChannel accepted,
                  co_await protocol::accept(std::move(stream), core->static_private_key(), protocol::kHandshakeTimeout, core->clock));
    hold.reset();
    co_return co_await serve_channel(std::move(core), std::move(accepted.channel), accepted.initiator_key, peer,
                                     std::move(inbound));
}

Task<Status> serve_relay(CorePtr core, std::string peer_id, relay::RelayPipe pipe) {
    CO_TRY_ASSIGN(protocol::AcceptedChannel accepted,
                  co_await protocol::accept_relay(std::move(pipe), core->static_private_key(), protocol::kHandshakeTimeout, core->clock));
    const std::string sender = protocol::device_id_of_key(accepted.initiator_key);
    if (sender != peer_id || !core->is_trusted_member_key(sender, accepted.initiator_key))
        co_return fail("relay peer identity is not a trusted group member");
    co_return co_await serve_channel(std::move(core), std::move(accepted.channel), accepted.initiator_key, std::nullopt,
                                     nullptr);
}

Task<void> serve_accepted(CorePtr core, tcp::socket stream, SocketAddress peer,
                          std::shared_ptr<InboundLimits> inbound) {
    auto served = co_await serve_tcp(std::move(core), std::move(stream), peer, std::move(inbound));
    if (!served) log::debug("secure peer connection ended: {:#}", served.error());
}

// Failures of one incoming connection, not of the listener: such a socket is
// dropped quietly.
bool connection_failure(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

Task<void> accept_loop(CorePtr core, tcp::acceptor listener, std::shared_ptr<InboundLimits> inbound) {
    for (;;) {
        error_code ec;
        // The remote address comes with the accept: a client that reset at
        // once has none to read afterwards.
        tcp::endpoint remote;
        tcp::socket stream = co_await listener.async_accept(remote, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::would_block || ec == asio::error::try_again || connection_failure(ec)) continue;
        if (ec) {
            if (core->is_quitting()) {
                error_code ignored;
                listener.close(ignored);
                co_return;
            }
            core->set_error(fmt::format("Secure listener error: {}", ec.message()));
            co_await wait_for(core->clock, kAcceptRetryPause);
            continue;
        }
        spawn_on_strand(core->executor(), serve_accepted(core, std::move(stream), socket_address_of(remote), inbound));
    }
}

// The real-time receiver as a service of the runtime's I/O context: it is
// shut down (its thread stopped) and destroyed with it, and the tasks still
// waiting there go with it.
class RealtimeReceiver final : public asio::execution_context::service {
public:
    using key_type = RealtimeReceiver;
    static inline asio::execution_context::id id;

    explicit RealtimeReceiver(asio::execution_context& owner) : service(owner) {}
    ~RealtimeReceiver() override { shutdown(); }

    asio::any_io_executor executor() {
        std::call_once(started_, [this] {
            thread_ = std::thread([this] {
                name_this_thread("corvane-rt-recv");
                io_.run();
            });
        });
        return io_.get_executor();
    }

private:
    void shutdown() override {
        work_.reset();
        io_.stop();
        join_unless_self(thread_);
    }

    // One thread: the context never wakes another to take over its waits.
    asio::io_context io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::once_flag started_;
    std::thread thread_;
};

}  // namespace

asio::any_io_executor realtime_receiver(const asio::any_io_executor& ex) {
    return asio::use_service<RealtimeReceiver>(asio::query(ex, asio::execution::context_as<asio::execution_context&>))
        .executor();
}

SocketAddress socket_address_of(const tcp::endpoint& endpoint) {
    SocketAddress out;
    const auto address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.ip.bytes.begin());
    } else {
        out.ip.v6 = true;
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.ip.bytes.begin());
    }
    out.port = endpoint.port();
    return out;
}

Task<Status> handle_secure_connection(CorePtr core, protocol::SecureChannel channel, protocol::Key32 peer_key,
                                      std::optional<SocketAddress> peer_address,
                                      std::shared_ptr<InboundLimits> inbound) {
    auto ex = core->executor();
    co_return co_await on_strand(
        ex, serve_channel(std::move(core), std::move(channel), peer_key, peer_address, std::move(inbound)));
}

Task<Status> handle_relay_connection(CorePtr core, std::string peer_id, relay::RelayPipe pipe) {
    auto ex = core->executor();
    auto served = co_await on_strand(ex, serve_relay(std::move(core), std::move(peer_id), std::move(pipe)));
    if (!served) log::debug("relay peer connection ended: {:#}", served.error());
    co_return served;
}

}  // namespace detail

ConnectionContext::~ConnectionContext() {
    if (closer) closer->release();
}

void PeerNetwork::start(core::ListenerPtr listener) {
    auto c = core();
    if (!c) return;
    auto ex = c->executor();
    detail::spawn_on_strand(ex, detail::accept_loop(std::move(c), std::move(listener->acceptor), inbound_));
}

}  // namespace corvane::network

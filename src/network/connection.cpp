// The listener, the task that serves one accepted connection, incoming relay
// streams, and serving an authenticated channel until it ends.

#include "network/internal.hpp"

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/sockets.hpp"
#include "base/thread.hpp"
#include "core/app_core.hpp"
#include "core/sockets.hpp"
#include "protocol/handshake.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
    context.inbound = std::move(inbound);
    if (peer_address) context.closer = std::make_shared<ChannelCloser>();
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

// Whether `ip` is where a trusted member was last known on the LAN: a place
// it proved its key at.
bool at_a_member_place(const core::AppCore& core, const IpAddress& ip) {
    return core.peers.with_read([&](const core::PeerTable& table) {
        return std::any_of(table.begin(), table.end(), [&](const auto& entry) {
            return entry.second.address == ip && entry.second.last_lan_contact && core.trusted_member(entry.first);
        });
    });
}

Task<Status> serve_tcp(CorePtr core, tcp::socket stream, SocketAddress peer, std::shared_ptr<InboundLimits> inbound,
                       std::shared_ptr<void> hold) {
    CO_TRY_ASSIGN(protocol::AcceptedChannel accepted,
                  co_await protocol::accept(std::move(stream), core->static_private_key(), protocol::kHandshakeTimeout, core->clock));
    hold.reset();
    co_return co_await serve_channel(std::move(core), std::move(accepted.channel), accepted.initiator_key, peer,
                                     std::move(inbound));
}

Task<Status> serve_relay(CorePtr core, std::string peer_id, relay::RelayPipe pipe,
                         std::shared_ptr<InboundLimits> inbound) {
    CO_TRY_ASSIGN(protocol::AcceptedChannel accepted,
                  co_await protocol::accept_relay(std::move(pipe), core->static_private_key(), protocol::kHandshakeTimeout, core->clock));
    const std::string sender = protocol::device_id_of_key(accepted.initiator_key);
    if (sender != peer_id || !core->is_trusted_member_key(sender, accepted.initiator_key))
        co_return fail("relay peer identity is not a trusted group member");
    co_return co_await serve_channel(std::move(core), std::move(accepted.channel), accepted.initiator_key, std::nullopt,
                                     std::move(inbound));
}

Task<void> serve_accepted(CorePtr core, tcp::socket stream, SocketAddress peer, std::shared_ptr<InboundLimits> inbound,
                          std::shared_ptr<void> hold) {
    auto served = co_await serve_tcp(std::move(core), std::move(stream), peer, std::move(inbound), std::move(hold));
    if (!served) log::debug("secure peer connection ended: {:#}", served.error());
}

// A hold on a handshake for a connection from `peer`, or none when its
// address has its share under way or the strangers' budget is spent. Nobody
// is known before the handshake but by address.
InboundLimits::Handshake begin_handshake(const core::AppCore& core, InboundLimits& inbound, const SocketAddress& peer) {
    const auto origin =
        at_a_member_place(core, peer.ip) ? InboundLimits::Origin::MemberPlace : InboundLimits::Origin::Elsewhere;
    return inbound.begin_handshake(peer.ip, origin, core.clock.mono());
}

// Failures of one incoming connection, not of the listener: such a socket is
// dropped quietly.
bool connection_failure(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

// The IPv4 addresses of members' known places.
std::vector<std::uint32_t> member_places(const core::AppCore& core) {
    std::vector<std::uint32_t> out;
    core.peers.with_read([&](const core::PeerTable& table) {
        for (const auto& [id, entry] : table) {
            const auto& b = entry.address.bytes;
            if (!entry.address.v6 && entry.last_lan_contact && core.trusted_member(id))
                out.push_back(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]);
        }
    });
    return out;
}

// While the strangers' budget of handshakes is spent, their connections
// are dropped by the system before any work is spent on them: a socket
// filter on the listener lets through only what comes from members' places,
// so that a flood's connections wait out their own retries while members
// still connect at once.
class StrangerGate {
public:
    explicit StrangerGate(tcp::acceptor& listener) : listener_(listener) {}

    [[nodiscard]] std::optional<MonoTime> shut_until() const { return until_; }

    // Shuts the gate until `until`, letting through connections from
    // `members` (IPv4 addresses, as numbers) alone.
    void shut(const std::vector<std::uint32_t>& members, MonoTime until) {
        const auto count = std::min<std::size_t>(members.size(), 255);
        std::vector<sock_filter> program;
        // The source address of the IPv4 header.
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF) + 12));
        for (std::size_t i = 0; i < count; ++i)
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, members[i], static_cast<std::uint8_t>(count - i), 0));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, 0));            // dropped
        program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));  // let through
        const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
        if (::setsockopt(listener_.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
            log::debug("could not keep strangers' connections out: {}", std::strerror(errno));
            return;
        }
        until_ = until;
    }
    void open() {
        int unused = 0;
        ::setsockopt(listener_.native_handle(), SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
        until_.reset();
    }

private:
    tcp::acceptor& listener_;
    std::optional<MonoTime> until_;
};

// Connections taken from the listener's queue at once after each accept,
// without a trip through the runtime: a flood is refused at the cost of
// its system calls.
constexpr int kAcceptedAtOnce = 64;

// Resets a refused connection: no goodbye, no time-wait left here.
void refuse(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

struct Listener {
    CorePtr core;
    std::shared_ptr<InboundLimits> inbound;
    tcp::acceptor& acceptor;
    StrangerGate gate{acceptor};
};

// Serves one accepted connection (`fd`, its descriptor, from `remote`), or
// refuses it before any work is spent on it, shutting the gate on strangers
// when their budget is spent.
void take(Listener& l, int fd, const tcp::endpoint& remote) {
    const SocketAddress peer = socket_address_of(remote);
    auto handshake = begin_handshake(*l.core, *l.inbound, peer);
    if (!handshake) {
        if (handshake.strangers_budget_spent && !l.gate.shut_until())
            l.gate.shut(member_places(*l.core), l.core->clock.mono() + kStrangersShutOut);
        refuse(fd);
        return;
    }
    error_code ec;
    tcp::socket stream(l.core->executor());
    stream.assign(remote.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    spawn_on_strand(l.core->executor(),
                    serve_accepted(l.core, std::move(stream), peer, l.inbound, std::move(handshake.hold)));
}

// The connections already waiting in the listener's queue, as many as
// kAcceptedAtOnce.
void take_waiting(Listener& l) {
    for (int n = 0; n < kAcceptedAtOnce; ++n) {
        sockaddr_storage from{};
        socklen_t size = sizeof from;
        const int fd = ::accept4(l.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Nothing waits, or the next one failed: the awaited accept says why.
            if (errno == ECONNABORTED || errno == EINTR) continue;
            return;
        }
        tcp::endpoint remote;
        std::memcpy(remote.data(), &from, std::min<std::size_t>(size, remote.capacity()));
        remote.resize(size);
        take(l, fd, remote);
    }
}

struct Accepted {
    error_code ec;
    tcp::socket stream;
    tcp::endpoint remote;
};

Task<Accepted> accept_one(tcp::acceptor& listener) {
    Accepted a{{}, tcp::socket(listener.get_executor()), {}};
    co_await listener.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, a.ec));
    if (a.ec) co_return a;
    // The remote address comes with the accept: a client that reset at once
    // has none to read afterwards.
    a.ec = accept_closed_on_exec(listener, a.stream, a.remote);
    co_return a;
}

// The next connection, or none when the gate's time to open came first (and
// it is open then).
Task<std::optional<Accepted>> next_connection(Listener& l) {
    using namespace asio::experimental::awaitable_operators;
    const auto shut_until = l.gate.shut_until();
    if (!shut_until) co_return co_await accept_one(l.acceptor);
    auto outcome = co_await (accept_one(l.acceptor) || wait_until(l.core->clock, *shut_until));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    l.gate.open();
    co_return std::nullopt;
}

Task<void> accept_loop(CorePtr core, tcp::acceptor listener, std::shared_ptr<InboundLimits> inbound) {
    // take_waiting must never wait for a connection.
    error_code unblocked;
    listener.non_blocking(true, unblocked);
    Listener l{core, std::move(inbound), listener};
    for (;;) {
        auto next = co_await next_connection(l);
        if (!next) continue;
        auto& [ec, stream, remote] = *next;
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
        const int fd = stream.release(ec);
        if (!ec) take(l, fd, remote);
        take_waiting(l);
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

Task<Status> handle_relay_connection(CorePtr core, std::string peer_id, relay::RelayPipe pipe,
                                     std::shared_ptr<InboundLimits> inbound) {
    auto ex = core->executor();
    auto served =
        co_await on_strand(ex, serve_relay(std::move(core), std::move(peer_id), std::move(pipe), std::move(inbound)));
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

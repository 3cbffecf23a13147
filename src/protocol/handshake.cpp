#include "protocol/handshake.hpp"

#include "base/async/async.hpp"
#include "base/log.hpp"
#include "base/sockets.hpp"
#include "protocol/noise/noise.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

namespace corvane::protocol {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Texts {
    const char* timed_out;
    const char* closed;
    const char* no_static_key;
};
constexpr Texts kTcpTexts{"secure handshake timed out", "peer closed during secure handshake",
                          "secure handshake did not authenticate a static key"};
constexpr Texts kRelayTexts{"secure relay handshake timed out", "peer closed during secure relay handshake",
                            "secure relay handshake did not authenticate a static key"};

// The one frame a handshake step waits for.
Task<Result<Bytes>> await_handshake_frame(FrameTransport& transport, Timeout limit, const Texts& texts,
                                          const Clock& clock) {
    auto frame = co_await within(clock, limit, transport.read_frame());
    if (!frame) {
        transport.close();
        co_return fail(texts.timed_out);
    }
    if (!*frame) co_return unexpected(std::move(*frame).error());
    if (!**frame) co_return fail(texts.closed);
    co_return std::move(***frame);
}

Task<Result<SecureChannel>> run_initiator(FrameTransport transport, const PrivateKey& private_key,
                                          const std::string& peer_key_text, Timeout limit, const Texts& texts,
                                          const Clock& clock) {
    CO_TRY_ASSIGN(Bytes peer_key, decode_key(peer_key_text));
    CO_TRY_ASSIGN(noise::HandshakeState handshake, noise::HandshakeState::initiator(private_key.bytes(), peer_key));
    std::array<std::uint8_t, kHandshakeBufferSize> buffer{};
    CO_TRY_ASSIGN(std::size_t n, handshake.write_message({}, buffer));
    CO_TRY_STATUS(co_await transport.write_frame(std::span(buffer).first(n)));
    CO_TRY_ASSIGN(Bytes answer, co_await await_handshake_frame(transport, limit, texts, clock));
    buffer.fill(0);
    CO_TRY_STATUS(handshake.read_message(answer, buffer));  // a payload is ignored
    CO_TRY_ASSIGN(noise::TransportState noise, std::move(handshake).into_transport());
    co_return SecureChannel(std::move(transport), std::move(noise));
}

Task<Result<AcceptedChannel>> run_responder(FrameTransport transport, const PrivateKey& private_key, Timeout limit,
                                            const Texts& texts, const Clock& clock) {
    CO_TRY_ASSIGN(noise::HandshakeState handshake, noise::HandshakeState::responder(private_key.bytes()));
    CO_TRY_ASSIGN(Bytes first, co_await await_handshake_frame(transport, limit, texts, clock));
    std::array<std::uint8_t, kHandshakeBufferSize> buffer{};
    CO_TRY_STATUS(handshake.read_message(first, buffer));  // a payload is ignored
    if (!handshake.remote_static()) co_return fail(texts.no_static_key);
    const Key32 initiator_key = *handshake.remote_static();
    buffer.fill(0);
    CO_TRY_ASSIGN(std::size_t n, handshake.write_message({}, buffer));
    CO_TRY_STATUS(co_await transport.write_frame(std::span(buffer).first(n)));
    CO_TRY_ASSIGN(noise::TransportState noise, std::move(handshake).into_transport());
    co_return AcceptedChannel{SecureChannel(std::move(transport), std::move(noise)), initiator_key};
}

tcp::endpoint endpoint_of(const IpAddress& ip, std::uint16_t port) {
    if (!ip.v6) {
        asio::ip::address_v4::bytes_type b{};
        std::copy_n(ip.bytes.begin(), b.size(), b.begin());
        return {asio::ip::address_v4(b), port};
    }
    asio::ip::address_v6::bytes_type b{};
    std::copy_n(ip.bytes.begin(), b.size(), b.begin());
    return {asio::ip::address_v6(b, 0), port};
}

// IPv4 address + 1, or 0 when the system chooses.
std::atomic<std::uint64_t> outgoing_address{0};

Task<error_code> connect(tcp::socket& socket, tcp::endpoint endpoint) {
    error_code ec = open_closed_on_exec(socket, endpoint.protocol());
    if (ec) co_return ec;
    if (const auto source = outgoing_address.load(std::memory_order_relaxed);
        source != 0 && endpoint.address().is_v4()) {
        socket.bind(tcp::endpoint(asio::ip::address_v4(static_cast<std::uint32_t>(source - 1)), 0), ec);
        if (ec) co_return ec;
    }
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Returns the system's complaint, if any.
std::optional<std::string> enable_keepalive(tcp::socket& socket) {
    error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) return ec.message();
    const int fd = socket.native_handle();
    const int idle = 10, interval = 3;
#ifdef __APPLE__
    const int idle_option = TCP_KEEPALIVE;
#else
    const int idle_option = TCP_KEEPIDLE;
#endif
    if (setsockopt(fd, IPPROTO_TCP, idle_option, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
        return std::error_code(errno, std::system_category()).message();
    return std::nullopt;
}

}  // namespace

void set_outgoing_address(std::optional<asio::ip::address_v4> address) {
    outgoing_address.store(address ? std::uint64_t{address->to_uint()} + 1 : 0, std::memory_order_relaxed);
}

Status configure_lan_stream(tcp::socket& socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) return fail(ec.message());
    if (auto problem = enable_keepalive(socket)) log::debug("could not enable TCP keepalive: {}", *problem);
    return {};
}

Task<Result<SecureChannel>> initiate_with_timeout(PeerEndpoint peer, PrivateKey private_key, Timeout timeout,
                                                  Clock clock, Waits waits) {
    const MonoTime start = clock.mono();
    const std::string where = socket_address_text(peer.address, peer.tcp_port);
    auto dial = [](tcp::endpoint endpoint, std::string where) -> Task<Result<tcp::socket>> {
        tcp::socket socket(co_await asio::this_coro::executor);
        if (auto ec = co_await connect(socket, endpoint))
            co_return unexpected(Error(ec.message()).context(fmt::format("could not connect to {}", where)));
        co_return std::move(socket);
    };
    auto connected = co_await within(clock, timeout, dial(endpoint_of(peer.address, peer.tcp_port), where));
    if (!connected) co_return failf("connection to {} timed out", where);
    CO_TRY_ASSIGN(tcp::socket socket, std::move(*connected));
    CO_TRY_STATUS(configure_lan_stream(socket));
    // Together, the answer has what the connect left of the time-out.
    const Timeout answer_limit =
        waits == Waits::Together ? std::max(Timeout::zero(), timeout - (clock.mono() - start)) : timeout;
    co_return co_await run_initiator(FrameTransport(std::move(socket)), private_key, peer.identity.public_key,
                                     answer_limit, kTcpTexts, clock);
}

Task<Result<AcceptedChannel>> accept(tcp::socket socket, PrivateKey private_key, Timeout first_message_limit,
                                     Clock clock) {
    CO_TRY_STATUS(configure_lan_stream(socket));
    co_return co_await run_responder(FrameTransport(std::move(socket)), private_key, first_message_limit, kTcpTexts,
                                     clock);
}

Task<Result<SecureChannel>> initiate_relay(relay::RelayPipe pipe, PrivateKey private_key, std::string peer_key_text,
                                           Timeout answer_limit, Clock clock) {
    co_return co_await run_initiator(FrameTransport(std::move(pipe)), private_key, peer_key_text, answer_limit,
                                     kRelayTexts, clock);
}

Task<Result<AcceptedChannel>> accept_relay(relay::RelayPipe pipe, PrivateKey private_key, Timeout first_message_limit,
                                           Clock clock) {
    co_return co_await run_responder(FrameTransport(std::move(pipe)), private_key, first_message_limit, kRelayTexts,
                                     clock);
}

Task<Status> send_once_blob(PeerEndpoint peer, PrivateKey private_key, Bytes message, Timeout timeout, Clock clock) {
    CO_TRY_ASSIGN(SecureChannel channel,
                  co_await initiate_with_timeout(std::move(peer), std::move(private_key), timeout, std::move(clock)));
    co_return co_await channel.send_blob(message);
}

}  // namespace corvane::protocol

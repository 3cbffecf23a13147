#pragma once
// Test helpers: a listener on 127.0.0.1, fixed keys and small byte helpers.

#include "base/async/async.hpp"
#include "protocol/handshake.hpp"

#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

namespace corvane::protocol::testing {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr Timeout kShort = 40ms;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    return b;
}

// What a finished operation said: the error's outer message, or "ok".
template <typename T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : r.error().message();
}

struct Keys {
    KeyPair initiator = generate_noise_keypair().value();
    KeyPair responder = generate_noise_keypair().value();
};

// A listener on 127.0.0.1 and its peers.
struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

    PeerEndpoint endpoint(const std::string& key_text) {
        PeerEndpoint p;
        p.address = IpAddress::v4(127, 0, 0, 1);
        p.tcp_port = acceptor.local_endpoint().port();
        p.identity.public_key = key_text;
        return p;
    }
    PeerEndpoint endpoint(const Key32& key) { return endpoint(encode_key(key)); }
    asio::awaitable<tcp::socket> next() { co_return co_await acceptor.async_accept(use_awaitable); }
    asio::awaitable<tcp::socket> dial() {
        tcp::socket s(io);
        co_await s.async_connect(acceptor.local_endpoint(), use_awaitable);
        co_return s;
    }
};

// Reads until the peer closes.
inline asio::awaitable<void> read_to_end(tcp::socket& s) {
    std::array<std::uint8_t, 4096> sink{};
    boost::system::error_code ec;
    while (!ec) co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
}

inline asio::awaitable<void> write_raw(tcp::socket& s, const Bytes& bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), use_awaitable);
}

// Two channels with fixed keys on a TCP connection, without a handshake.
inline noise::TransportState fixed_noise(bool first) {
    Key32 a{}, b{};
    a.fill(0x11);
    b.fill(0x22);
    return first ? noise::TransportState::from_keys(a, b) : noise::TransportState::from_keys(b, a);
}

}  // namespace corvane::protocol::testing

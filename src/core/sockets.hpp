#pragma once
// The two sockets AppCore::create binds: the TCP listener, which goes to the
// accept loop, and the UDP socket, which the core holds for its port only.

#include "core/services.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace corvane::core {

struct Listener {
    boost::asio::ip::tcp::acceptor acceptor;
};

struct UdpSocket {
    boost::asio::ip::udp::socket socket;
};

}  // namespace corvane::core

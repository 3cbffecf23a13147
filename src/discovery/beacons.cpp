#include "base/log.hpp"
#include "base/sockets.hpp"
#include "discovery/beacon.hpp"
#include "discovery/lan.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace corvane::discovery {

namespace {

using asio::ip::udp;

constexpr auto kBeaconPeriod = std::chrono::seconds(2);
constexpr auto kRebindPause = std::chrono::seconds(3);

IpAddress to_ip(const asio::ip::address& a) {
    IpAddress ip;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    } else {
        ip.v6 = true;
        auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    }
    return ip;
}

// One datagram to `to` out of the target's interface (IP_PKTINFO names it),
// without waiting: would_block when the socket cannot take it now.
boost::system::error_code send_out_of(udp::socket& socket, std::string_view text, const BroadcastTarget& target,
                                      std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, target.address.data(), 4);
    iovec data{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    if (target.interface != 0) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(target.interface);
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    if (::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return asio::error::would_block;
    return {error, boost::system::system_category()};
}

// To each network's broadcast address out of each of its interfaces: the
// routes alone would take one interface of a network, so a computer with
// an address on two links would be heard on one of them only.
Task<void> send_lan_beacon(Host& host, udp::socket& socket, std::uint16_t port, const InterfaceReader& interfaces) {
    auto text = write_beacon(lan_beacon(host.identity(), host.tcp_port(), host.udp_port(),
                                        advertised_group(host.group()), host.sharing_paused()));
    for (const auto& target : broadcast_addresses(interfaces())) {
        boost::system::error_code ec;
        while ((ec = send_out_of(socket, text, target, port)) == asio::error::would_block) {
            co_await socket.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        if (ec)
            log::debug("LAN discovery beacon send to {} failed: {}", asio::ip::address_v4(target.address).to_string(),
                       ec.message());
    }
}

// Sends on a 2 s grid, skipping ticks it missed, until quitting. The grid
// is the system clock's: beacons go on in real time also where a test drives
// the rest of discovery on a manual clock.
Task<void> beacon_ticker(std::shared_ptr<Host> host, std::shared_ptr<udp::socket> socket, std::uint16_t port,
                         InterfaceReader interfaces) {
    asio::steady_timer timer(socket->get_executor());
    auto next = std::chrono::steady_clock::now();
    while (!host->quitting()) {
        co_await send_lan_beacon(*host, *socket, port, interfaces);
        const auto now = std::chrono::steady_clock::now();
        while (next <= now) next += kBeaconPeriod;
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // the receiver ended
    }
}

// Hands every beacon of another computer to the host until a receive fails.
Task<void> beacon_receiver(std::shared_ptr<Host> host, std::shared_ptr<udp::socket> socket) {
    std::array<std::uint8_t, kBeaconBufferBytes> buffer{};
    while (true) {
        udp::endpoint from;
        boost::system::error_code ec;
        auto n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!host->quitting()) log::debug("LAN discovery beacon receive failed: {}", ec.message());
            co_return;
        }
        // The id may change with a key rotation; own beacons are never taken.
        auto endpoint = endpoint_from_beacon(std::span(buffer.data(), n), to_ip(from.address()), host->identity().id,
                                             host->clock().mono());
        if (!endpoint) continue;
        log::debug("LAN beacon found {} at {}:{} (UDP {})", endpoint->identity.name, endpoint->address.to_string(),
                   endpoint->tcp_port, endpoint->udp_port);
        host->note_discovered_peer(std::move(*endpoint));
    }
}

// One serving period on a bound socket, on the socket's strand: the receiver
// and the ticker run there side by side, so that neither starts an operation
// on the socket while the other is at it, until a receive fails or the host
// quits; whichever ends first ends the other, then the socket is closed.
Task<void> serve_lan_beacons(std::shared_ptr<Host> host, std::shared_ptr<udp::socket> socket, std::uint16_t port,
                             InterfaceReader interfaces) {
    using namespace asio::experimental::awaitable_operators;
    co_await (beacon_receiver(host, socket) || beacon_ticker(host, socket, port, std::move(interfaces)));
    boost::system::error_code ignored;
    socket->close(ignored);
}

}  // namespace

Task<void> run_lan_beacons(std::shared_ptr<Host> host, std::uint16_t port, InterfaceReader interfaces) {
    while (!host->quitting()) {
        auto socket = std::make_shared<udp::socket>(asio::make_strand(host->executor()));
        boost::system::error_code ec;
        ec = open_closed_on_exec(*socket, udp::v4());
        if (!ec) socket->bind(udp::endpoint(udp::v4(), port), ec);
        if (ec) {
            log::debug("LAN discovery beacon could not bind UDP {}: {}", port, ec.message());
        } else {
            socket->set_option(asio::socket_base::broadcast(true), ec);
            if (ec) log::debug("LAN discovery broadcast could not be enabled: {}", ec.message());
            log::debug("LAN discovery beacon listening on UDP {}", port);
            co_await asio::co_spawn(socket->get_executor(), serve_lan_beacons(host, socket, port, interfaces),
                                    asio::use_awaitable);
        }
        co_await wait_for(host->clock(), kRebindPause);
    }
}

}  // namespace corvane::discovery

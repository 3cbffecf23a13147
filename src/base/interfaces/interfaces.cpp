#include "base/interfaces/interfaces.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace corvane {

InterfaceChanges::InterfaceChanges() {
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (socket_ < 0) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

InterfaceChanges::~InterfaceChanges() {
    if (socket_ >= 0) ::close(socket_);
}

bool InterfaceChanges::changed() {
    bool changed = std::exchange(first_, false) || socket_ < 0;
    std::array<char, 8192> notice;
    while (socket_ >= 0) {
        const ssize_t got = ::recv(socket_, notice.data(), notice.size(), MSG_DONTWAIT);
        if (got > 0) changed = true;
        else if (got < 0 && errno == EINTR) continue;
        // Notices were lost: the queue overflowed.
        else if (got < 0 && errno == ENOBUFS) changed = true;
        else break;
    }
    return changed;
}

}  // namespace corvane

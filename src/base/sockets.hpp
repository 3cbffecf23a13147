#pragma once
// Sockets this program opens are closed on exec. The page's web processes
// are started with every open descriptor the program holds: a socket they
// inherit stays open after the program closes it, so its peer never sees
// the end of the stream (a one-shot send would wait in vain for it). Asio
// opens and accepts without the flag, and setting it afterwards races with
// a start on another thread, so the descriptor is made with it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

// Opens `socket` (a socket or an acceptor) for `protocol`, closed on exec.
template <typename Socket, typename Protocol>
boost::system::error_code open_closed_on_exec(Socket& socket, const Protocol& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// Accepts one waiting connection on `listener` into `stream`, closed on
// exec, with the peer's address in `remote`; would_block when none waits.
inline boost::system::error_code accept_closed_on_exec(boost::asio::ip::tcp::acceptor& listener,
                                                       boost::asio::ip::tcp::socket& stream,
                                                       boost::asio::ip::tcp::endpoint& remote) {
    socklen_t size = static_cast<socklen_t>(remote.capacity());
    const int fd = ::accept4(listener.native_handle(), remote.data(), &size, SOCK_CLOEXEC);
    if (fd < 0) return {errno, boost::system::system_category()};
    remote.resize(size);
    boost::system::error_code ec;
    stream.assign(remote.protocol(), fd, ec);
    if (ec) ::close(fd);
    return ec;
}

}  // namespace corvane

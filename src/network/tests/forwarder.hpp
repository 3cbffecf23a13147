#pragma once
// A TCP forwarder that can hold what passes through it: the slow or silent
// path of the tests of real-time links.

#include "base/async/async.hpp"
#include "protocol/chunks.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace corvane::network::testing {

// Passes the bytes of the connections made to its own port on to `target`.
// Held, it keeps what the connecting side sends, and the end of its stream,
// until released, as a slow path would (for the one connection it carries).
class Forwarder {
public:
    // Listens on `address`, on a port of its own.
    Forwarder(const asio::any_io_executor& ex, asio::ip::tcp::endpoint target,
              asio::ip::address address = asio::ip::make_address_v4("127.0.0.1"))
        : acceptor_(ex, {address, 0}), target_(std::move(target)) {
        spawn_detached(ex, accept());
    }
    // To a port on the loopback address.
    Forwarder(const asio::any_io_executor& ex, std::uint16_t target)
        : Forwarder(ex, {asio::ip::make_address_v4("127.0.0.1"), target}) {}
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void hold() {
        std::lock_guard lock(held_->mutex);
        held_->on = true;
    }
    // Passes on what was kept, then the rest as it comes.
    void release() { spawn_detached(acceptor_.get_executor(), flush(held_)); }
    // The connections it has carried.
    std::size_t connections() const { return connections_->load(); }
    // The whole frames kept so far.
    std::size_t held_frames() const {
        std::lock_guard lock(held_->mutex);
        const auto& bytes = held_->bytes;
        std::size_t frames = 0;
        for (std::size_t at = 0; at + protocol::kFrameHeaderSize <= bytes.size(); ++frames) {
            protocol::FrameHeader header{};
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), header.size(), header.begin());
            auto length = protocol::decode_frame_length(header);
            if (!length || at + header.size() + *length > bytes.size()) break;
            at += header.size() + *length;
        }
        return frames;
    }

private:
    using Socket = std::shared_ptr<asio::ip::tcp::socket>;
    struct Held {
        std::mutex mutex;
        bool on = false;
        Bytes bytes;
        bool end = false;
        Socket to;
    };

    static Task<void> pump(Socket from, Socket to, std::shared_ptr<Held> held) {
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
            boost::system::error_code ec;
            auto n =
                co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (held) {
                std::lock_guard lock(held->mutex);
                if (held->on) {
                    held->to = to;
                    held->bytes.insert(held->bytes.end(), buffer.begin(),
                                       buffer.begin() + static_cast<std::ptrdiff_t>(n));
                    held->end = static_cast<bool>(ec);
                    if (ec) co_return;
                    continue;
                }
            }
            if (ec) break;
            co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        boost::system::error_code ignored;
        to->shutdown(asio::socket_base::shutdown_send, ignored);
    }
    // Runs on the pumps' strand; the hold ends only once nothing is kept, so
    // that what comes meanwhile keeps its place.
    static Task<void> flush(std::shared_ptr<Held> held) {
        for (;;) {
            Bytes bytes;
            Socket to;
            {
                std::lock_guard lock(held->mutex);
                to = held->to;
                if (held->bytes.empty()) {
                    held->on = false;
                    if (held->end && to) {
                        boost::system::error_code ignored;
                        to->shutdown(asio::socket_base::shutdown_send, ignored);
                    }
                    co_return;
                }
                bytes = std::exchange(held->bytes, {});
            }
            boost::system::error_code ec;
            co_await asio::async_write(*to, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    Task<void> accept() {
        for (;;) {
            auto in = std::make_shared<asio::ip::tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
            ++*connections_;
            auto out = std::make_shared<asio::ip::tcp::socket>(acceptor_.get_executor());
            co_await out->async_connect(target_, asio::use_awaitable);
            auto ex = acceptor_.get_executor();
            spawn_detached(ex, pump(in, out, held_));
            spawn_detached(ex, pump(out, in, nullptr));
        }
    }

    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint target_;
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
    std::shared_ptr<std::atomic<std::size_t>> connections_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace corvane::network::testing

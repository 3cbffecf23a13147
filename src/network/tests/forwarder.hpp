#pragma once
// A TCP forwarder that can hold what passes through it: the slow or silent
// path of the tests of real-time links.

#include "base/async/async.hpp"
#include "protocol/chunks.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>

namespace corvane::network::testing {

// How long each piece of a stream takes through a forwarder, each way: a
// time drawn between the two, in order (real time).
struct Delay {
    std::chrono::microseconds least{0}, most{0};
};

// Passes the bytes of the connections made to its own port on to `target`,
// each way after `delay` when one is given. Held, it keeps what the
// connecting side sends, and the end of its stream, until released, as a slow
// path would (for the one connection it carries).
class Forwarder {
public:
    // Listens on `address`, on a port of its own.
    Forwarder(const asio::any_io_executor& ex, asio::ip::tcp::endpoint target,
              asio::ip::address address = asio::ip::make_address_v4("127.0.0.1"), Delay delay = {})
        : acceptor_(ex, {address, 0}), target_(std::move(target)), delay_(delay) {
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

    // What one direction of a delayed connection has still to write, by
    // when, and the writer's wake-up.
    struct Late {
        explicit Late(const asio::any_io_executor& ex) : wake(ex) {}
        std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> due;
        asio::steady_timer wake;
        bool ended = false;
        bool reset = false;  // the stream ended in a reset, which goes on as one
    };

    // Passes what `from` sends on to `to`, each piece once its time is due.
    static Task<void> pump_late(Socket from, Socket to, Delay delay) {
        auto late = std::make_shared<Late>(from->get_executor());
        spawn_detached(from->get_executor(), write_late(to, late));
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<std::int64_t> spread(delay.least.count(), delay.most.count());
        auto last = std::chrono::steady_clock::now();
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
            boost::system::error_code ec;
            auto n =
                co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (n > 0) {
                last = std::max(last + std::chrono::microseconds(1),
                                std::chrono::steady_clock::now() + std::chrono::microseconds(spread(random)));
                late->due.emplace_back(last, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
            }
            if (ec) {
                late->ended = true;
                late->reset = ec != asio::error::eof;
            }
            late->wake.cancel();
            if (ec) co_return;
        }
    }
    static Task<void> write_late(Socket to, std::shared_ptr<Late> late) {
        for (;;) {
            boost::system::error_code ec;
            if (late->due.empty()) {
                if (late->ended) break;
                late->wake.expires_at(std::chrono::steady_clock::time_point::max());
                co_await late->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            late->wake.expires_at(late->due.front().first);
            co_await late->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (std::chrono::steady_clock::now() < late->due.front().first) continue;
            Bytes bytes = std::move(late->due.front().second);
            late->due.pop_front();
            co_await asio::async_write(*to, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        boost::system::error_code ignored;
        if (late->reset) {
            to->set_option(asio::socket_base::linger(true, 0), ignored);
            to->close(ignored);
            co_return;
        }
        to->shutdown(asio::socket_base::shutdown_send, ignored);
    }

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
            if (delay_.most > std::chrono::microseconds(0)) {
                spawn_detached(ex, pump_late(in, out, delay_));
                spawn_detached(ex, pump_late(out, in, delay_));
                continue;
            }
            spawn_detached(ex, pump(in, out, held_));
            spawn_detached(ex, pump(out, in, nullptr));
        }
    }

    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint target_;
    Delay delay_;
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
    std::shared_ptr<std::atomic<std::size_t>> connections_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace corvane::network::testing

#pragma once
// A time limit around one awaited step. Boost 1.74 has no per-operation
// cancellation, so expiry runs a callback that must make the step end (for
// example by closing its stream); the step's own result is then dropped.
// The timer runs on the awaiting coroutine's executor: use one strand.

#include "base/async/async.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace corvane::protocol {

using Timeout = std::chrono::steady_clock::duration;

// Awaits `op`; when `limit` passes first, calls `on_expiry` and gives none.
template <typename T, typename OnExpiry>
boost::asio::awaitable<std::optional<T>> within(Timeout limit, OnExpiry on_expiry, boost::asio::awaitable<T> op) {
    const auto deadline = deadline_after(limit);
    if (!deadline) co_return std::optional<T>(co_await std::move(op));
    struct Watch {
        bool done = false;
        bool expired = false;
    };
    auto watch = std::make_shared<Watch>();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(*deadline);
    timer.async_wait([watch, on_expiry](const boost::system::error_code& ec) mutable {
        if (ec || watch->done) return;
        watch->expired = true;
        on_expiry();
    });
    T result = co_await std::move(op);
    watch->done = true;
    timer.cancel();
    if (watch->expired) co_return std::nullopt;
    co_return std::optional<T>(std::move(result));
}

}  // namespace corvane::protocol

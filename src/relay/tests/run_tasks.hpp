#pragma once
// Test helper: starts coroutines on an io_context and keeps their results.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace corvane::test {

// Starts the task that `make()` returns; the slot holds its result once the
// context has run. Exceptions leave io_context::run.
template <typename F>
auto spawn(boost::asio::io_context& io, F make) {
    using T = typename decltype(make())::value_type;
    auto slot = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        io,
        [slot, make = std::move(make)]() mutable -> boost::asio::awaitable<void> { slot->emplace(co_await make()); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    return slot;
}

// Runs the context until every started task has ended.
inline void run(boost::asio::io_context& io) {
    io.run();
    io.restart();
}

}  // namespace corvane::test

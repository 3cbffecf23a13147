#pragma once
// The coroutine type of the program's asynchronous operations, by name only:
// enough to declare functions that return one without Asio's headers, which
// cost a hundred thousand lines per file. Code that awaits such a function or
// defines one includes base/async/async.hpp.

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace corvane {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T, asio::any_io_executor>;

}  // namespace corvane

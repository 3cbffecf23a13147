#pragma once
// The async runtime and its small primitives, on Boost.Asio with C++20
// coroutines: a runtime of worker threads with a pool for blocking jobs, an
// async mutex, a one-permit wake-up, and helpers to spawn and wait.

#include <utility>  // before Asio, for g++ 12 coroutines

#include "base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

// Worker threads (one per processor core unless told otherwise) running one
// io_context, and a separate pool for blocking jobs.
class Runtime {
public:
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking() { return blocking_; }
    asio::io_context& context() { return io_; }
    // Stops the workers and waits for them.
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// Starts a coroutine that nobody waits for.
template <typename Executor, typename T>
void spawn_detached(const Executor& ex, Task<T> task) {
    asio::co_spawn(ex, std::move(task), asio::detached);
}

// Runs a coroutine to completion on `ex` and blocks the calling thread for
// its result (for start-up code and tests; never call it on a worker).
template <typename T>
T block_on(const asio::any_io_executor& ex, Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(ex, std::move(task), [&promise](std::exception_ptr e, T value) {
        if (e) promise.set_exception(e);
        else promise.set_value(std::move(value));
    });
    return future.get();
}
void block_on(const asio::any_io_executor& ex, Task<void> task);

// Waits without blocking a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A mutex for coroutines: lock() suspends until the mutex is free. Waiters
// are served in order of arrival.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    Task<Guard> lock();
    // Takes the mutex only when it is free at once.
    bool try_lock();

private:
    struct Waiter;
    void unlock();
    std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A one-permit wake-up: notify() wakes one waiter, or, while nobody waits,
// stores the permit so that the next wait() returns at once.
class Notify {
public:
    void notify();
    Task<void> wait();
    // Waits for a notification or until the time has passed; true when notified.
    Task<bool> wait_for(std::chrono::steady_clock::duration d);

private:
    struct Waiter;
    std::mutex m_;
    bool permit_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvane

// The propagation helpers of base/result.hpp for coroutines.
#define CO_TRY_STATUS(expr)                                                              \
    do {                                                                                 \
        auto&& corvane_co_try_result_ = (expr);                                          \
        if (!corvane_co_try_result_)                                                     \
            co_return ::corvane::Unexpected<::corvane::Error>(std::move(corvane_co_try_result_).error()); \
    } while (0)
#define CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                               \
    auto tmp = (expr);                                                                   \
    if (!tmp) co_return ::corvane::Unexpected<::corvane::Error>(std::move(tmp).error()); \
    lhs = std::move(tmp).value()
#define CO_TRY_ASSIGN(lhs, expr) CO_TRY_ASSIGN_IMPL(CORVANE_CONCAT(corvane_co_try_, __LINE__), lhs, expr)

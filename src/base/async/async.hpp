#pragma once
// The async runtime and its small primitives, on Boost.Asio with C++20
// coroutines: a runtime of worker threads with a pool for blocking jobs, an
// async mutex, a one-permit wake-up, and helpers to spawn and wait.

#include <utility>  // before Asio, for g++ 12 coroutines

#include "base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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
    explicit Runtime(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    // Stops the workers and waits for them.
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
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

// A way to resume one parked coroutine from any thread; calling it more than
// once has no further effect.
using Resume = std::function<void()>;

// Suspends the calling coroutine until it is resumed. `arm` runs under
// `mutex` with the Resume of this coroutine: it returns true when the wait is
// already over (the coroutine goes on at once), or stores the Resume for
// whoever will end the wait and returns false.
template <typename Arm>
Task<void> park(std::mutex& mutex, Arm arm) {
    // Plain pointers into this frame, which lives while the coroutine is parked
    // (g++ 12 mishandles non-trivial captures here).
    std::mutex* m = &mutex;
    Arm* a = &arm;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [m, a](auto handler) {
            using Handler = decltype(handler);
            struct Shared {
                explicit Shared(Handler&& h) : handler(std::move(h)) {}
                Handler handler;
                std::atomic<bool> used{false};
            };
            auto shared = std::make_shared<Shared>(std::move(handler));
            Resume resume = [shared] {
                if (shared->used.exchange(true)) return;
                auto ex = asio::get_associated_executor(shared->handler);
                asio::post(ex, std::move(shared->handler));
            };
            std::unique_lock lock(*m);
            bool ready = (*a)(resume);
            lock.unlock();
            if (ready) resume();
        },
        asio::use_awaitable);
}

// A deadline `d` from now; none when the clock cannot represent it (no limit).
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::duration d);

// Awaits `op` for at most `limit`; none when the limit passed first. The
// operation then goes on by itself until it ends (it must own what it uses);
// its result is dropped.
template <typename T>
Task<std::optional<T>> with_deadline(std::chrono::steady_clock::duration limit, Task<T> op) {
    struct State {
        std::mutex m;
        std::optional<T> result;
        bool finished = false;
        bool expired = false;
        Resume resume;
    };
    auto state = std::make_shared<State>();
    auto ex = co_await asio::this_coro::executor;
    auto wake = [state] {
        Resume r = std::exchange(state->resume, nullptr);
        return r;
    };
    asio::co_spawn(ex, std::move(op), [state, wake](std::exception_ptr e, T value) {
        Resume r;
        {
            std::lock_guard l(state->m);
            state->finished = true;
            if (!e) state->result.emplace(std::move(value));
            r = wake();
        }
        if (r) r();
    });
    asio::steady_timer timer(ex);
    if (auto deadline = deadline_after(limit)) {
        timer.expires_at(*deadline);
        timer.async_wait([state, wake](const boost::system::error_code& ec) {
            if (ec) return;
            Resume r;
            {
                std::lock_guard l(state->m);
                if (state->finished) return;
                state->expired = true;
                r = wake();
            }
            if (r) r();
        });
    }
    co_await park(state->m, [&](const Resume& r) {
        if (state->finished || state->expired) return true;
        state->resume = r;
        return false;
    });
    timer.cancel();
    std::lock_guard l(state->m);
    if (!state->finished) co_return std::nullopt;
    co_return std::move(state->result);
}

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
    void unlock();
    std::mutex m_;
    bool locked_ = false;
    std::deque<Resume> waiters_;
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
    struct Waiter {
        Resume resume;
        bool woken = false;
        bool timed_out = false;
    };
    // Shared with pending timers, which may fire after a wait has ended.
    struct Inner {
        std::mutex m;
        bool permit = false;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };
    std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

}  // namespace corvane

// The propagation helpers of base/result.hpp for coroutines.
#define CO_TRY_STATUS(expr)                                                                               \
    do {                                                                                                  \
        auto&& corvane_co_try_result_ = (expr);                                                           \
        if (!corvane_co_try_result_)                                                                      \
            co_return ::corvane::Unexpected<::corvane::Error>(std::move(corvane_co_try_result_).error()); \
    } while (0)
#define CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                               \
    auto tmp = (expr);                                                                   \
    if (!tmp) co_return ::corvane::Unexpected<::corvane::Error>(std::move(tmp).error()); \
    lhs = std::move(tmp).value()
#define CO_TRY_ASSIGN(lhs, expr) CO_TRY_ASSIGN_IMPL(CORVANE_CONCAT(corvane_co_try_, __LINE__), lhs, expr)

#include "base/async/async.hpp"

#include <boost/asio/redirect_error.hpp>

namespace corvane {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads ? blocking_threads : 1) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    blocking_.join();
}

void block_on(const asio::any_io_executor& ex, Task<void> task) {
    std::promise<void> promise;
    auto future = promise.get_future();
    asio::co_spawn(ex, std::move(task), [&promise](std::exception_ptr e) {
        if (e) promise.set_exception(e);
        else promise.set_value();
    });
    future.get();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A waiter parks on a timer that never expires by itself; waking it moves the
// expiry to the past, which also completes a wait that has not begun yet.
struct AsyncMutex::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
};

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(m_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        waiters_.push_back(w);
    }
    while (true) {
        {
            std::lock_guard lock(m_);
            if (w->granted) break;
        }
        boost::system::error_code ec;
        co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return Guard(this);
}

bool AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // ownership passes straight to the next waiter
    next->timer.expires_at(asio::steady_timer::time_point::min());
}

struct Notify::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool woken = false;
};

void Notify::notify() {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
        permit_ = true;
        return;
    }
    auto w = waiters_.front();
    waiters_.pop_front();
    w->woken = true;
    w->timer.expires_at(asio::steady_timer::time_point::min());
}

Task<void> Notify::wait() { (void)co_await wait_for(std::chrono::steady_clock::duration::max()); }

Task<bool> Notify::wait_for(std::chrono::steady_clock::duration d) {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(m_);
        if (permit_) {
            permit_ = false;
            co_return true;
        }
        w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        waiters_.push_back(w);
    }
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    bool limited = d != std::chrono::steady_clock::duration::max();
    if (limited) {
        auto now = std::chrono::steady_clock::now();
        auto max = std::chrono::steady_clock::time_point::max();
        // A deadline that cannot be represented is no deadline.
        if (d > max - now) limited = false;
        else w->timer.expires_at(now + d);
    }
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(m_);
    if (!w->woken) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (*it == w) {
                waiters_.erase(it);
                break;
            }
        }
    }
    co_return w->woken;
}

}  // namespace corvane

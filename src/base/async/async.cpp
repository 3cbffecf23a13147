#include "base/async/async.hpp"
#include "base/clock.hpp"

#include <boost/asio/redirect_error.hpp>

namespace corvane {

Runtime::Runtime(unsigned workers) : work_(asio::make_work_guard(io_)) {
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

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::duration d) {
    return deadline_after(std::chrono::steady_clock::now(), d);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (try_lock()) co_return Guard(this);
    co_await park(m_, [this](const Resume& resume) {
        if (!locked_) {
            locked_ = true;
            return true;
        }
        waiters_.push_back(resume);
        return false;
    });
    co_return Guard(this);
}

bool AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() {
    Resume next;
    {
        std::lock_guard lock(m_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Ownership passes straight to the next waiter.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();
}

void Notify::notify() {
    Resume r;
    {
        std::lock_guard lock(inner_->m);
        while (!inner_->waiters.empty() && inner_->waiters.front()->timed_out) inner_->waiters.pop_front();
        if (inner_->waiters.empty()) {
            inner_->permit = true;
            return;
        }
        auto w = inner_->waiters.front();
        inner_->waiters.pop_front();
        w->woken = true;
        r = std::move(w->resume);
    }
    r();
}

Task<void> Notify::wait() { (void)co_await wait_for(std::chrono::steady_clock::duration::max()); }

Task<bool> Notify::wait_for(std::chrono::steady_clock::duration d) {
    auto inner = inner_;
    auto w = std::make_shared<Waiter>();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (auto deadline = deadline_after(d); deadline && d != std::chrono::steady_clock::duration::max()) {
        timer.expires_at(*deadline);
        timer.async_wait([inner, w](const boost::system::error_code& ec) {
            if (ec) return;
            Resume r;
            {
                std::lock_guard lock(inner->m);
                if (w->woken) return;
                w->timed_out = true;
                r = std::move(w->resume);
            }
            if (r) r();
        });
    }
    co_await park(inner->m, [&](const Resume& resume) {
        if (inner->permit) {
            inner->permit = false;
            w->woken = true;
            return true;
        }
        if (w->timed_out) return true;
        w->resume = resume;
        inner->waiters.push_back(w);
        return false;
    });
    timer.cancel();
    co_return w->woken;
}

}  // namespace corvane

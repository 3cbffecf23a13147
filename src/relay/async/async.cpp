#include "relay/async/async.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace corvane::relay {

// A waiter parks on a timer that never expires by itself; a notification
// cancels it on its own executor (timers are not thread-safe).
struct Wake::Inner {
    std::mutex mutex;
    bool permit = false;
    std::shared_ptr<asio::steady_timer> waiter;
};

Wake::Wake() : inner_(std::make_shared<Inner>()) {}

void Wake::notify() {
    std::shared_ptr<asio::steady_timer> waiter;
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->waiter) waiter = std::exchange(inner_->waiter, nullptr);
        else inner_->permit = true;
    }
    if (waiter) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
}

Task<void> Wake::wait() {
    auto inner = inner_;
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(inner->mutex);
        if (std::exchange(inner->permit, false)) co_return;
        inner->waiter = timer;
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(inner->mutex);
    if (inner->waiter == timer) inner->waiter.reset();
}

std::shared_ptr<Wake> Broadcast::subscribe() {
    auto wake = std::make_shared<Wake>();
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [](const std::weak_ptr<Wake>& w) { return w.expired(); });
    waiters_.push_back(wake);
    return wake;
}

void Broadcast::notify_all() {
    std::vector<std::weak_ptr<Wake>> waiters;
    {
        std::lock_guard lock(mutex_);
        waiters.swap(waiters_);
    }
    for (auto& w : waiters)
        if (auto wake = w.lock()) wake->notify();
}

ManualClock::ManualClock(std::shared_ptr<ManualTime> time) : time_(std::move(time)) {}

void ManualClock::advance(std::chrono::nanoseconds by) {
    time_->advance(by);
    const MonoTime now = time_->mono();
    std::vector<std::shared_ptr<Wake>> due;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(sleepers_, [&](const Sleeper& s) {
            auto wake = s.wake.lock();
            if (!wake) return true;
            if (s.at > now) return false;
            due.push_back(std::move(wake));
            return true;
        });
    }
    for (auto& wake : due) wake->notify();
}

void ManualClock::set_wall(WallTime wall) { time_->set_wall(wall); }

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return !s.wake.expired(); }));
}

Task<void> ManualClock::sleep_until(MonoTime at) {
    auto wake = std::make_shared<Wake>();
    {
        std::lock_guard lock(mutex_);
        if (at <= time_->mono()) co_return;
        std::erase_if(sleepers_, [](const Sleeper& s) { return s.wake.expired(); });
        sleepers_.push_back({at, wake});
    }
    co_await wake->wait();
}

MonoTime TimeSource::now() const { return manual_ ? manual_->now() : std::chrono::steady_clock::now(); }

WallTime TimeSource::wall() const { return manual_ ? manual_->wall() : std::chrono::system_clock::now(); }

Task<void> TimeSource::sleep_until(MonoTime at) const {
    if (manual_) {
        co_await manual_->sleep_until(at);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> TimeSource::sleep_for(std::chrono::nanoseconds d) const {
    const auto at = deadline_after(now(), d);
    co_await sleep_until(at ? *at : MonoTime::max());
}

}  // namespace corvane::relay

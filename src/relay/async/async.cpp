#include "relay/async/async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <functional>

namespace corvane::relay {

// A waiting coroutine leaves the way to resume it; resuming posts its
// completion to its own executor, once, whether a notification or an outer
// cancellation comes first.
struct Wake::Inner {
    std::mutex mutex;
    bool permit = false;
    std::function<void(bool)> resume;  // true: notified, false: cancelled
};

Wake::Wake() : inner_(std::make_shared<Inner>()) {}

void Wake::notify() {
    std::function<void(bool)> resume;
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->resume) resume = std::exchange(inner_->resume, nullptr);
        else inner_->permit = true;
    }
    if (resume) resume(true);
}

Task<bool> Wake::wait() {
    auto inner = inner_;
    // Named, not written inside the co_await: g++ 12 destroys a lambda made
    // inside a co_await expression twice.
    auto initiation = [inner](auto handler) {
        using Handler = decltype(handler);
        struct Parked {
            explicit Parked(Handler&& h)
                : handler(std::move(h)), slot(asio::get_associated_cancellation_slot(handler)) {}
            Handler handler;
            asio::cancellation_slot slot;
            std::atomic<bool> done{false};
        };
        auto parked = std::make_shared<Parked>(std::move(handler));
        auto finish = [parked](bool notified) {
            if (parked->done.exchange(true)) return;
            auto executor = asio::get_associated_executor(parked->handler);
            // The slot is cleared where cancellation is emitted: on the
            // waiter's own executor.
            asio::post(executor, [parked, notified]() mutable {
                if (parked->slot.is_connected()) parked->slot.clear();
                std::move(parked->handler)(notified);
            });
        };
        std::unique_lock lock(inner->mutex);
        if (std::exchange(inner->permit, false)) {
            lock.unlock();
            finish(true);
            return;
        }
        inner->resume = finish;
        if (parked->slot.is_connected())
            parked->slot.assign([weak = std::weak_ptr<Inner>(inner), finish](asio::cancellation_type) {
                if (auto i = weak.lock()) {
                    std::lock_guard l(i->mutex);
                    i->resume = nullptr;
                }
                finish(false);
            });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiation,
                                                                                        asio::use_awaitable);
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
    (void)co_await wake->wait();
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

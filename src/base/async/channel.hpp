#pragma once
// Passing values between coroutines, built on Notify: a wake-up for every
// subscriber, a queue with one receiver and a one-shot reply. Every wait
// ends early when the waiting operation is cancelled (the coroutine then
// sees operation_aborted, as with Notify), so a time limit really ends it.
// Not a lock-free or bounded-latency channel: a std::mutex guards each.
//
// Heavy (Asio's coroutine headers): include it in .cpp files and in the
// headers of the modules that pass values this way.

#include "base/async/async.hpp"

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane {

// Wakes every coroutine that subscribed before the notification. Subscribe
// first, then check the condition, then wait, so that no notification
// between the check and the wait is lost.
class Broadcast {
public:
    std::shared_ptr<Notify> subscribe() {
        auto wake = std::make_shared<Notify>();
        std::lock_guard lock(mutex_);
        std::erase_if(waiters_, [](const std::weak_ptr<Notify>& w) { return w.expired(); });
        waiters_.push_back(wake);
        return wake;
    }
    void notify_all() {
        std::vector<std::weak_ptr<Notify>> waiters;
        {
            std::lock_guard lock(mutex_);
            waiters.swap(waiters_);
        }
        for (auto& w : waiters)
            if (auto wake = w.lock()) wake->notify();
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Notify>> waiters_;
};

// A queue with many senders and one receiver; unbounded unless given a
// capacity. Closing it refuses new items; those already queued are still
// received.
template <typename T>
class AsyncQueue {
public:
    explicit AsyncQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}

    // False when the queue is closed or full; the item is then dropped.
    bool push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        wake_.notify();
        return true;
    }
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // The next item; none once the queue is closed and empty.
    Task<std::optional<T>> pop() {
        while (true) {
            if (auto item = try_pop()) co_return item;
            if (is_closed()) co_return std::nullopt;
            co_await wake_.wait();
        }
    }
    // Returns when an item waits or the queue is closed.
    Task<void> ready() {
        while (!has_items() && !is_closed()) co_await wake_.wait();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify();
    }
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    [[nodiscard]] bool has_items() const {
        std::lock_guard lock(mutex_);
        return !items_.empty();
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    std::size_t capacity_;
    Notify wake_;
};

// One value from one sender to one receiver. A receiver learns when the
// sender went away without sending; a sender learns when nobody waits.
template <typename T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sender_gone = false;
        bool receiver_gone = false;
        Notify wake;
    };

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { release(); }
        // False (and the value dropped) when the receiver is gone.
        bool send(T value) {
            if (!state_) return false;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->receiver_gone) return false;
                state_->value.emplace(std::move(value));
            }
            release();
            return true;
        }
        [[nodiscard]] bool receiver_gone() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->receiver_gone;
        }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        void release() {
            if (!state_) return;
            auto state = std::exchange(state_, nullptr);
            {
                std::lock_guard lock(state->mutex);
                state->sender_gone = true;
            }
            state->wake.notify();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
        }
        // The value; none when the sender went away without one.
        Task<std::optional<T>> receive() {
            auto state = state_;
            while (true) {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->value) co_return std::exchange(state->value, std::nullopt);
                    if (state->sender_gone) co_return std::nullopt;
                }
                co_await state->wake.wait();
            }
        }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace corvane

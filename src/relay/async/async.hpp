#pragma once
// The small async pieces the relay client is built from, each safe to use
// from any thread: a one-permit wake-up, a wake-up for every waiter, a
// queue with one receiver, a one-shot reply, and the time source that real
// runs take from the system and tests from a clock they advance.
//
// Every wait here ends when an outer operation cancels it (for example the
// loser of `a || b` with Asio's awaitable operators), so none can outlive a
// time limit.

#include "base/async/async.hpp"
#include "base/clock.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::relay {

// A coroutine whose wait was cancelled must not wait again: Asio would throw.
inline constexpr auto kNotCancelled = asio::cancellation_type::none;

// Wakes one waiting coroutine, or the next one to wait when nobody waits.
class Wake {
public:
    Wake();
    void notify();
    // True when notified; false when an outer cancellation ended the wait
    // (the caller must then stop waiting).
    Task<bool> wait();

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

// Wakes every coroutine that subscribed before the notification. Subscribe
// first, then check the condition, then wait, so that no notification
// between the check and the wait is lost.
class Broadcast {
public:
    std::shared_ptr<Wake> subscribe();
    void notify_all();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Wake>> waiters_;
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
    // The next item; none once the queue is closed and empty, or when the
    // wait was cancelled.
    Task<std::optional<T>> pop() {
        while (true) {
            if (auto item = try_pop()) co_return item;
            if (is_closed()) co_return std::nullopt;
            asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != kNotCancelled) co_return std::nullopt;
            const bool notified = co_await wake_.wait();
            if (!notified) co_return std::nullopt;
        }
    }
    // Returns when an item waits, the queue is closed or the wait was cancelled.
    Task<void> ready() {
        while (!has_items() && !is_closed()) {
            asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != kNotCancelled) co_return;
            const bool notified = co_await wake_.wait();
            if (!notified) co_return;
        }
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
    Wake wake_;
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
        Wake wake;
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
        // The value; none when the sender went away without one, or when
        // the wait was cancelled.
        Task<std::optional<T>> receive() {
            auto state = state_;
            while (true) {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->value) co_return std::exchange(state->value, std::nullopt);
                    if (state->sender_gone) co_return std::nullopt;
                }
                asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
                if (cancellation.cancelled() != kNotCancelled) co_return std::nullopt;
                const bool notified = co_await state->wake.wait();
                if (!notified) co_return std::nullopt;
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

// Test time: a wall and a monotonic clock that only move when told, with
// the coroutines sleeping on them woken as their time comes.
class ManualClock {
public:
    explicit ManualClock(std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>());

    void advance(std::chrono::nanoseconds by);
    // Moves the wall clock alone (as a user setting the time does).
    void set_wall(WallTime wall);
    [[nodiscard]] MonoTime now() const { return time_->mono(); }
    [[nodiscard]] WallTime wall() const { return time_->wall(); }
    [[nodiscard]] const std::shared_ptr<ManualTime>& time() const { return time_; }
    // How many coroutines sleep on this clock now.
    [[nodiscard]] std::size_t sleepers() const;

    Task<void> sleep_until(MonoTime at);

private:
    struct Sleeper {
        MonoTime at;
        std::weak_ptr<Wake> wake;
    };
    std::shared_ptr<ManualTime> time_;
    mutable std::mutex mutex_;
    std::vector<Sleeper> sleepers_;
};

// Where the relay client reads the time and sleeps: the system clocks and
// Asio timers by default, a ManualClock in tests.
class TimeSource {
public:
    TimeSource() = default;
    explicit TimeSource(std::shared_ptr<ManualClock> manual) : manual_(std::move(manual)) {}

    [[nodiscard]] MonoTime now() const;
    [[nodiscard]] WallTime wall() const;
    Task<void> sleep_until(MonoTime at) const;
    Task<void> sleep_for(std::chrono::nanoseconds d) const;

private:
    std::shared_ptr<ManualClock> manual_;
};

}  // namespace corvane::relay

#pragma once
// Waiting between coroutines without Asio's headers: a way to resume one
// parked coroutine, an async mutex and a one-permit wake-up. Every wait here
// ends early when the waiting operation is cancelled (the awaiting coroutine
// then sees operation_aborted), so a time limit around it really ends it.

#include "base/async/task.hpp"
#include "base/clock.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane {

// Resumes one parked coroutine from any thread. Only the first call counts;
// it returns whether it resumed the coroutine (false once the coroutine was
// resumed or its wait was cancelled).
using Resume = std::function<bool()>;

// A mutex for coroutines: lock() suspends until the mutex is free. Waiters
// are served in order of arrival; a cancelled waiter gives up its place.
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
// stores the permit so that the next wait returns at once.
class Notify {
public:
    void notify();
    Task<void> wait();
    // Waits for a notification until `clock` reaches `deadline`; true when notified.
    Task<bool> wait_until(Clock clock, MonoTime deadline);
    Task<bool> wait_for(Clock clock, MonoTime::duration limit);
    // How many waits are parked (a cancelled one counts until the next
    // notify): a test acts once the wait it means to end has begun.
    [[nodiscard]] std::size_t waiting() const;

private:
    struct Inner {
        std::mutex m;
        bool permit = false;
        std::deque<Resume> waiters;
    };
    std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

}  // namespace corvane

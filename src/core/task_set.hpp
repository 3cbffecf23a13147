#pragma once
// Tasks started together whose end the starter awaits for a limited time, by
// the core's clock. A task still running when the time is up is abandoned:
// Boost 1.74 cannot cancel a coroutine, so it runs on to its next result,
// which nobody reads any more.

#include <utility>  // before Asio, for g++ 12 coroutines

#include "base/async/async.hpp"
#include "base/clock.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::core {

class TaskSet {
public:
    explicit TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Starts the task at once, detached.
    void start(Task<void> task) {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->running;
        }
        spawn_detached(executor_, run(state_, std::move(task)));
    }

    // Waits until every task started so far has ended or the deadline has
    // come (at or before the clock's now); true when all ended. Without a
    // deadline it waits for all.
    Task<bool> wait_until(const Clock& clock, std::optional<MonoTime> deadline) {
        while (true) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->running == 0) co_return true;
                // Set under the lock, so that a task ending from now on stays quiet.
                if (deadline && *deadline <= clock.mono()) {
                    state_->abandoned = true;
                    co_return false;
                }
            }
            if (!deadline) {
                co_await state_->ended.wait();
                continue;
            }
            auto remaining = *deadline - clock.mono();
            // A manual clock moves without waking anyone: look at it again soon.
            if (clock.is_manual() && remaining > kManualPoll) remaining = kManualPoll;
            if (remaining < MonoTime::duration::zero()) remaining = MonoTime::duration::zero();
            co_await state_->ended.wait_for(remaining);
        }
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::size_t running = 0;
        bool abandoned = false;
        Notify ended;
    };

public:
    // Tells a task of the set whether its end is still awaited.
    class Watch {
    public:
        [[nodiscard]] bool abandoned() const {
            std::lock_guard lock(state_->mutex);
            return state_->abandoned;
        }

    private:
        friend class TaskSet;
        explicit Watch(std::shared_ptr<const State> state) : state_(std::move(state)) {}
        std::shared_ptr<const State> state_;
    };
    [[nodiscard]] Watch watch() const { return Watch(state_); }

private:
    static constexpr std::chrono::milliseconds kManualPoll{2};

    static Task<void> run(std::shared_ptr<State> state, Task<void> task) {
        try {
            co_await std::move(task);
        } catch (...) {
            // A task that ended abnormally counts as ended; nothing else of it is used.
        }
        {
            std::lock_guard lock(state->mutex);
            --state->running;
        }
        state->ended.notify();
    }

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvane::core

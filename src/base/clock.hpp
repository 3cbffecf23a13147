#pragma once
// An injectable clock. A default Clock reads the system clocks; a Clock made
// from a ManualTime reads a time that tests set and advance, so time-driven
// rules are tested without sleeping. Waiting on a clock (base/async/async.hpp)
// ends when a ManualTime is advanced to the deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// The instant `limit` after `now` (a negative limit counts as none); none when
// the clock cannot represent it, which means no limit.
inline std::optional<MonoTime> deadline_after(MonoTime now, MonoTime::duration limit) {
    if (limit < MonoTime::duration::zero()) limit = MonoTime::duration::zero();
    if (limit > MonoTime::max() - now) return std::nullopt;
    return now + limit;
}

class ManualTime {
public:
    explicit ManualTime(WallTime wall = WallTime(std::chrono::milliseconds(1'767'225'600'000)),
                        MonoTime mono = MonoTime(std::chrono::hours(1000)))
        : wall_(wall), mono_(mono) {}

    // Moves both times on and runs the wake-ups that came due, in order of
    // their instants, after the lock is released.
    void advance(std::chrono::nanoseconds d) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            wall_ += std::chrono::duration_cast<WallTime::duration>(d);
            mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
            auto end = wakes_.upper_bound(mono_);
            for (auto it = wakes_.begin(); it != end; ++it) due.push_back(std::move(it->second.run));
            wakes_.erase(wakes_.begin(), end);
        }
        for (auto& wake : due) wake();
    }
    // Runs `wake` once the monotonic time reaches `at` and returns a ticket
    // for forget_wake; 0 (and `wake` is not kept) when the time has come.
    std::uint64_t wake_at(MonoTime at, std::function<void()> wake) {
        std::function<void()> registered;
        std::uint64_t ticket = 0;
        {
            std::lock_guard lock(mutex_);
            if (mono_ >= at) return 0;
            ticket = ++last_ticket_;
            wakes_.emplace(at, Wake{ticket, std::move(wake)});
            registered = std::exchange(on_registered_, nullptr);
        }
        if (registered) registered();
        return ticket;
    }
    // Runs once, outside the lock, right after the next wake-up is
    // registered and before wake_at returns: a test acts in that moment.
    void once_registered(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_registered_ = std::move(hook);
    }
    void forget_wake(std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        std::erase_if(wakes_, [&](const auto& entry) { return entry.second.ticket == ticket; });
    }
    void set_wall(WallTime t) {
        std::lock_guard lock(mutex_);
        wall_ = t;
    }
    // How many wake-ups wait for a later time: tests advance once the
    // waits they mean to end have begun.
    std::size_t sleepers() const {
        std::lock_guard lock(mutex_);
        return wakes_.size();
    }
    // How many wake-ups wait for exactly `at`: a test that means to end one
    // wait knows its instant, while other waits come and go.
    std::size_t sleepers_at(MonoTime at) const {
        std::lock_guard lock(mutex_);
        return wakes_.count(at);
    }
    // How many waits have begun so far (ended ones included).
    std::uint64_t waits_begun() const {
        std::lock_guard lock(mutex_);
        return last_ticket_;
    }
    WallTime wall() const {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    MonoTime mono() const {
        std::lock_guard lock(mutex_);
        return mono_;
    }

private:
    mutable std::mutex mutex_;
    WallTime wall_;
    MonoTime mono_;
    struct Wake {
        std::uint64_t ticket = 0;
        std::function<void()> run;
    };
    std::multimap<MonoTime, Wake> wakes_;
    std::uint64_t last_ticket_ = 0;
    std::function<void()> on_registered_;
};

class Clock {
public:
    Clock() = default;
    explicit Clock(std::shared_ptr<ManualTime> manual) : manual_(std::move(manual)) {}

    [[nodiscard]] WallTime wall() const { return manual_ ? manual_->wall() : std::chrono::system_clock::now(); }
    [[nodiscard]] MonoTime mono() const { return manual_ ? manual_->mono() : std::chrono::steady_clock::now(); }
    // Milliseconds since the Unix epoch.
    [[nodiscard]] std::uint64_t wall_ms() const {
        auto ms = std::chrono::duration_cast<Millis>(wall().time_since_epoch()).count();
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }
    [[nodiscard]] bool is_manual() const { return manual_ != nullptr; }
    // The time a test drives; nullptr for the system clocks.
    [[nodiscard]] ManualTime* manual() const { return manual_.get(); }

private:
    std::shared_ptr<ManualTime> manual_;
};

}  // namespace corvane

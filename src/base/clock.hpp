#pragma once
// An injectable clock. A default Clock reads the system clocks; a Clock made
// from a ManualTime reads a time that tests set and advance, so time-driven
// rules are tested without sleeping.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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

    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<WallTime::duration>(d);
        mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
    }
    void set_wall(WallTime t) {
        std::lock_guard lock(mutex_);
        wall_ = t;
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

private:
    std::shared_ptr<ManualTime> manual_;
};

}  // namespace corvane

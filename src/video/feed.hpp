#pragma once
// A real-time capture feed: the thread "corvane-screen-capture" runs a
// recorder of the monitor under the pointer and keeps only the newest frame
// in a slot; readers take it asynchronously. Releasing the feed stops the
// thread within one recorder wait (120 ms).

#include "base/async/async.hpp"
#include "base/result.hpp"
#include "video/capture.hpp"
#include "video/encode.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::video {

class CaptureFeed {
public:
    // Blocking, at most `startup_limit` for the thread's report: "real-time
    // capture startup timed out", "real-time capture is unavailable" (cause),
    // "screen capture permission was denied" (cause), or the monitor error.
    static Result<CaptureFeed> start(std::shared_ptr<ScreenSource> source,
                                     std::chrono::milliseconds startup_limit = std::chrono::seconds(4));
    CaptureFeed(CaptureFeed&&) noexcept = default;
    CaptureFeed& operator=(CaptureFeed&&) noexcept = default;
    ~CaptureFeed() { release(); }

    // The newest frame, waiting for one; "real-time capture ended" once the
    // capture has stopped and the slot is empty.
    Task<Result<RawFrame>> next_frame();
    [[nodiscard]] std::uint32_t display() const { return display_; }
    // Stops the capture thread and wakes every reader.
    void release();

    struct Shared {
        std::mutex mutex;
        std::optional<RawFrame> slot;
        std::deque<Resume> waiters;
        std::atomic<bool> running{true};
        void wake_one();
        void wake_all();
    };

private:
    CaptureFeed(std::shared_ptr<Shared> shared, std::uint32_t display)
        : shared_(std::move(shared)), display_(display) {}
    std::shared_ptr<Shared> shared_;
    std::uint32_t display_ = 0;
};

}  // namespace corvane::video

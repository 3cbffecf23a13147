#include "video/feed.hpp"

#include "base/clock.hpp"
#include "base/thread.hpp"


#include <future>
#include <thread>

namespace corvane::video {

namespace {

constexpr auto kRecorderWait = std::chrono::milliseconds(120);

std::uint64_t now_ms() { return Clock().wall_ms(); }

void capture_loop(std::shared_ptr<ScreenSource> source, std::shared_ptr<CaptureFeed::Shared> shared,
                  std::shared_ptr<std::promise<Result<std::uint32_t>>> report) {
    name_this_thread("corvane-capture");
    auto monitor = selected_capture_monitor(*source);
    if (!monitor) {
        report->set_value(unexpected(std::move(monitor).error()));
        return;
    }
    auto recorder = source->recorder(*monitor);
    if (!recorder) {
        report->set_value(unexpected(std::move(recorder).error().context("real-time capture is unavailable")));
        return;
    }
    if (auto started = (*recorder)->start(); !started) {
        report->set_value(unexpected(std::move(started).error().context("screen capture permission was denied")));
        return;
    }
    report->set_value(monitor->id);  // nobody may wait for it any more; carry on
    while (shared->running.load(std::memory_order_acquire)) {
        auto next = (*recorder)->next(kRecorderWait);
        if (!next) break;  // the recorder ended
        if (!*next) continue;
        auto& image = **next;
        {
            std::lock_guard lock(shared->mutex);
            shared->slot = RawFrame{now_ms(), std::move(image.pixels), image.width, image.height};
        }
        shared->wake_one();
    }
    (*recorder)->stop();
    shared->running.store(false, std::memory_order_release);
    shared->wake_all();
}

}  // namespace

void CaptureFeed::Shared::wake_one() {
    Resume r;
    {
        std::lock_guard lock(mutex);
        if (waiters.empty()) return;
        r = std::move(waiters.front());
        waiters.pop_front();
    }
    r();
}

void CaptureFeed::Shared::wake_all() {
    std::deque<Resume> all;
    {
        std::lock_guard lock(mutex);
        all.swap(waiters);
    }
    for (auto& r : all) r();
}

Result<CaptureFeed> CaptureFeed::start(std::shared_ptr<ScreenSource> source, std::chrono::milliseconds startup_limit) {
    auto shared = std::make_shared<Shared>();
    auto report = std::make_shared<std::promise<Result<std::uint32_t>>>();
    auto reported = report->get_future();
    try {
        std::thread(capture_loop, std::move(source), shared, report).detach();
    } catch (const std::system_error& e) {
        return failf("could not start the screen capture thread: {}", e.what());
    }
    if (reported.wait_for(startup_limit) != std::future_status::ready) {
        // A thread that reports late stops at its next check.
        shared->running.store(false, std::memory_order_release);
        return fail("real-time capture startup timed out");
    }
    auto display = reported.get();
    if (!display) {
        shared->running.store(false, std::memory_order_release);
        return unexpected(std::move(display).error());
    }
    return CaptureFeed(std::move(shared), *display);
}

void CaptureFeed::release() {
    if (!shared_) return;
    shared_->running.store(false, std::memory_order_release);
    shared_->wake_all();
    shared_.reset();
}

Task<Result<RawFrame>> CaptureFeed::next_frame() {
    auto shared = shared_;
    if (!shared) co_return fail("real-time capture ended");
    for (;;) {
        std::optional<RawFrame> frame;
        bool running = true;
        // Registered under the slot's lock, so a frame stored in between wakes us.
        co_await park(shared->mutex, [&](const Resume& resume) {
            running = shared->running.load(std::memory_order_acquire);
            if (shared->slot || !running) {
                frame = std::exchange(shared->slot, std::nullopt);
                return true;
            }
            shared->waiters.push_back(resume);
            return false;
        });
        if (frame) co_return std::move(*frame);
        if (!running) co_return fail("real-time capture ended");
    }
}

}  // namespace corvane::video

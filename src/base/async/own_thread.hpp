#pragma once
// A job on a thread of its own, its result handed back to the coroutine that
// waits for it, on that coroutine's executor: what takes tens of milliseconds
// or blocks (a capture, the encoding of a large message) must not hold a
// worker of the runtime, which may have only one.

#include "base/async/async.hpp"
#include "base/thread.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace corvane {

// Runs `job` on a thread of its own and resumes the caller with its result.
// The outer error when the thread cannot start. A caller cancelled meanwhile
// resumes at once; the job runs on to its end and its result is dropped.
template <typename T, typename Job>
Task<Result<T>> on_own_thread(Job job) {
    struct Shared {
        std::mutex mutex;
        std::optional<T> value;
        Resume resume;
    };
    auto shared = std::make_shared<Shared>();
    // The thread resumes this coroutine on its context: the context waits for it.
    auto hold = hold_context(co_await asio::this_coro::executor);
    try {
        std::thread([shared, job = std::move(job), hold = std::move(hold)]() mutable {
            name_this_thread("corvane-oneshot");
            // What the job held goes with it, here, before the caller resumes.
            T value = [&] {
                Job once = std::move(job);
                return once();
            }();
            std::unique_lock lock(shared->mutex);
            shared->value = std::move(value);
            Resume resume = std::move(shared->resume);
            lock.unlock();
            if (resume) resume();
            resume = nullptr;
            hold.reset();
        }).detach();
    } catch (const std::system_error& e) {
        co_return fail(e.what());
    }
    co_await park(shared->mutex, [&](const Resume& resume) {
        if (shared->value) return true;
        shared->resume = resume;
        return false;
    });
    co_return std::move(*shared->value);
}

}  // namespace corvane

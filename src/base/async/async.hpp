#pragma once
// The async runtime on Boost.Asio with C++20 coroutines: worker threads, a
// way to spawn and to wait for coroutines, parking, and waits and time
// limits on the injectable clock. A time limit cancels the operation it
// bounds (Asio's per-operation cancellation): the operation ends, and what
// its frame owned (sockets, channels, pipes) is closed with it.
//
// Heavy: include it in .cpp files; headers that only name Task include
// base/async/task.hpp.

#include "base/async/sync.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace corvane {

// Worker threads (one per processor core unless told otherwise) running one
// io_context. A context of one worker is told so: an event then wakes that
// worker alone, not a second one to take over the wait on the sockets.
class Runtime {
public:
    explicit Runtime(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    // Stops the workers and waits for them, then destroys what is left on the
    // context: the handlers still queued and the coroutines still parked, with
    // what their frames own.
    void stop();

private:
    // An io_context whose shutdown can run before its destructor.
    struct Context : asio::io_context {
        using asio::io_context::io_context;
        using asio::io_context::shutdown;
    };
    Context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// Starts a coroutine that nobody waits for.
template <typename Executor, typename T>
void spawn_detached(const Executor& ex, Task<T> task) {
    asio::co_spawn(ex, std::move(task), asio::detached);
}

// Held by work on a thread of its own that will resume a coroutine of
// `ex`'s context when done: the context, as it goes, waits for every hold to
// end, so the resumption never reaches a context that is gone.
std::shared_ptr<void> hold_context(const asio::any_io_executor& ex);

// Runs a coroutine to completion on `ex` and blocks the calling thread for
// its result (for start-up code and tests; never call it on a worker).
template <typename T>
T block_on(const asio::any_io_executor& ex, Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(ex, std::move(task), [&promise](std::exception_ptr e, T value) {
        if (e) promise.set_exception(e);
        else promise.set_value(std::move(value));
    });
    return future.get();
}
void block_on(const asio::any_io_executor& ex, Task<void> task);

namespace detail {

// The parked operations of one execution context (async.cpp). The context
// owns each one from its start to its end: whoever may end it holds it only
// weakly, so a wait that nothing will end (its wake-up dropped, or kept by
// nothing but the parked coroutine's own frame) is destroyed, with the frame
// and what the frame holds, when the context shuts down.
struct ParkedSet;
std::shared_ptr<ParkedSet> parked_set(const asio::any_io_executor& ex);
void keep_parked(ParkedSet& set, std::shared_ptr<void> wait);
void end_parked(ParkedSet& set, const void* wait);

// The completion of one parked operation, held weakly by whoever may end it:
// finish() posts the coroutine's resumption once (later calls, and calls once
// the context has destroyed the wait, return false), and a cancellation of the
// awaiting operation finishes it with operation_aborted after running
// `on_cancel`.
template <typename Handler, typename OnCancel>
auto completion(Handler handler, OnCancel on_cancel) {
    struct Shared {
        Shared(Handler&& h, std::shared_ptr<ParkedSet> s) : handler(std::move(h)), set(std::move(s)) {}
        Handler handler;
        const std::shared_ptr<ParkedSet> set;
        std::atomic<bool> used{false};
    };
    auto set = parked_set(asio::get_associated_executor(handler));
    auto shared = std::make_shared<Shared>(std::move(handler), set);
    const std::weak_ptr<Shared> weak = shared;
    keep_parked(*set, shared);
    auto finish = [weak](boost::system::error_code ec) {
        const auto shared = weak.lock();
        if (!shared || shared->used.exchange(true)) return false;
        Handler h = std::move(shared->handler);
        end_parked(*shared->set, shared.get());
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        return true;
    };
    auto slot = asio::get_associated_cancellation_slot(shared->handler);
    if (slot.is_connected())
        slot.assign([finish, on_cancel](asio::cancellation_type) mutable {
            on_cancel();
            finish(asio::error::operation_aborted);
        });
    return finish;
}

}  // namespace detail

// Suspends the calling coroutine until it is resumed. `arm` runs under
// `mutex` with the Resume of this coroutine: it returns true when the wait is
// already over (the coroutine goes on at once), or stores the Resume for
// whoever will end the wait and returns false. When the waiting operation is
// cancelled, the coroutine resumes by throwing operation_aborted, and the
// stored Resume then does nothing (it returns false).
template <typename Arm>
Task<void> park(std::mutex& mutex, Arm arm) {
    // Plain pointers into this frame, which lives while the coroutine is parked
    // (g++ 12 mishandles non-trivial captures here).
    std::mutex* m = &mutex;
    Arm* a = &arm;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [m, a](auto handler) {
            auto finish = detail::completion(std::move(handler), [] {});
            Resume resume = [finish] { return finish({}); };
            std::unique_lock lock(*m);
            bool ready = (*a)(resume);
            lock.unlock();
            if (ready) resume();
        },
        asio::use_awaitable);
}

// Whether the executor serialises its handlers (a strand).
bool is_strand(const asio::any_io_executor& ex);

// Runs `task` on a strand: in place when the caller already runs on one, else
// on a fresh strand of the caller's executor. Operations that run side by side
// and cancel each other (time limits, groups of tasks) need one.
namespace detail {
// The result in an optional: co_spawn needs a result type it can default-construct.
template <typename T>
Task<std::optional<T>> boxed(Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}
}  // namespace detail

template <typename T>
Task<T> on_strand(Task<T> task) {
    const auto current = co_await asio::this_coro::executor;
    if (is_strand(current)) co_return co_await std::move(task);
    co_return std::move(
        *co_await asio::co_spawn(asio::make_strand(current), detail::boxed(std::move(task)), asio::use_awaitable));
}
Task<void> on_strand(Task<void> task);

// Runs the tasks side by side and ends when all have; when the caller is
// cancelled, so is every task still running. A task's exception is dropped.
Task<void> all_of(std::vector<Task<void>> tasks);

// Waits until `clock` reaches `deadline` (at once when it has). On the system
// clock this is a timer; on a ManualTime the wait ends when the test advances
// it far enough.
Task<void> wait_until(Clock clock, MonoTime deadline);
Task<void> wait_for(Clock clock, MonoTime::duration limit);

// Waits on the system clock.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {

template <typename T>
Task<std::optional<T>> before_deadline(Task<T> op, Clock clock, MonoTime deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(op) || wait_until(std::move(clock), deadline));
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

}  // namespace detail

// Awaits `op` for at most `limit` on `clock`; none when the limit passed
// first, in which case `op` has been cancelled and has ended.
template <typename T>
Task<std::optional<T>> within(Clock clock, MonoTime::duration limit, Task<T> op) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = deadline_after(clock.mono(), limit);
    if (!deadline) co_return std::optional<T>(co_await std::move(op));
    co_return co_await on_strand(detail::before_deadline(std::move(op), std::move(clock), *deadline));
}
// The same for an operation without a result: true when it ended in time.
Task<bool> within(Clock clock, MonoTime::duration limit, Task<void> op);

}  // namespace corvane

// The propagation helpers of base/result.hpp for coroutines.
#define CO_TRY_STATUS(expr)                                                                               \
    do {                                                                                                  \
        auto&& corvane_co_try_result_ = (expr);                                                           \
        if (!corvane_co_try_result_)                                                                      \
            co_return ::corvane::Unexpected<::corvane::Error>(std::move(corvane_co_try_result_).error()); \
    } while (0)
#define CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                               \
    auto tmp = (expr);                                                                   \
    if (!tmp) co_return ::corvane::Unexpected<::corvane::Error>(std::move(tmp).error()); \
    lhs = std::move(tmp).value()
#define CO_TRY_ASSIGN(lhs, expr) CO_TRY_ASSIGN_IMPL(CORVANE_CONCAT(corvane_co_try_, __LINE__), lhs, expr)

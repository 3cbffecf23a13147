#include "base/async/async.hpp"

#include "base/thread.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <unordered_map>

namespace corvane {

namespace {
unsigned worker_count(unsigned asked) { return asked == 0 ? std::max(1u, std::thread::hardware_concurrency()) : asked; }
}  // namespace

Runtime::Runtime(unsigned workers)
    : io_(worker_count(workers) == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT), work_(asio::make_work_guard(io_)) {
    workers = worker_count(workers);
    for (unsigned i = 0; i < workers; ++i)
        threads_.emplace_back([this] {
            name_this_thread("corvane-async");
            io_.run();
        });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    io_.shutdown();
}

namespace detail {

struct ParkedSet {
    std::mutex mutex;
    std::unordered_map<const void*, std::shared_ptr<void>> waits;
};

}  // namespace detail

namespace {

// The parked waits of one execution context. Its shutdown destroys those
// still parked: their handlers, and so the coroutines' frames, go with the
// context's other pending work.
class Parked final : public asio::execution_context::service {
public:
    using key_type = Parked;
    static inline asio::execution_context::id id;
    explicit Parked(asio::execution_context& context) : asio::execution_context::service(context) {}

    const std::shared_ptr<detail::ParkedSet> set = std::make_shared<detail::ParkedSet>();

private:
    void shutdown() override {
        for (;;) {
            std::unordered_map<const void*, std::shared_ptr<void>> left;
            {
                std::lock_guard lock(set->mutex);
                left.swap(set->waits);
            }
            if (left.empty()) return;
            // Outside the lock: a destroyed frame may end other waits.
            left.clear();
        }
    }
};

// The holds on one execution context; its shutdown, the first step of the
// context's destruction, waits for them.
class Holds final : public asio::execution_context::service {
public:
    using key_type = Holds;
    static inline asio::execution_context::id id;
    explicit Holds(asio::execution_context& context) : asio::execution_context::service(context) {}

    std::shared_ptr<void> hold() {
        std::lock_guard lock(mutex_);
        ++count_;
        return std::shared_ptr<void>(nullptr, [this](void*) {
            std::lock_guard lock(mutex_);
            if (--count_ == 0) ended_.notify_all();
        });
    }

private:
    void shutdown() override {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return count_ == 0; });
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t count_ = 0;
};

}  // namespace

std::shared_ptr<void> hold_context(const asio::any_io_executor& ex) {
    return asio::use_service<Holds>(asio::query(ex, asio::execution::context)).hold();
}

namespace detail {

std::shared_ptr<ParkedSet> parked_set(const asio::any_io_executor& ex) {
    return asio::use_service<Parked>(asio::query(ex, asio::execution::context)).set;
}

void keep_parked(ParkedSet& set, std::shared_ptr<void> wait) {
    std::lock_guard lock(set.mutex);
    const void* key = wait.get();
    set.waits.emplace(key, std::move(wait));
}

void end_parked(ParkedSet& set, const void* wait) {
    std::shared_ptr<void> ended;  // dropped after the lock
    std::lock_guard lock(set.mutex);
    if (auto it = set.waits.find(wait); it != set.waits.end()) {
        ended = std::move(it->second);
        set.waits.erase(it);
    }
}

}  // namespace detail

void block_on(const asio::any_io_executor& ex, Task<void> task) {
    std::promise<void> promise;
    auto future = promise.get_future();
    asio::co_spawn(ex, std::move(task), [&promise](std::exception_ptr e) {
        if (e) promise.set_exception(e);
        else promise.set_value();
    });
    future.get();
}

Task<void> wait_until(Clock clock, MonoTime deadline) {
    if (ManualTime* manual = clock.manual()) {
        // The wait parks on a timer of the executor, never in the clock: the
        // clock's wake-up holds only a weak handle, so a wait still pending
        // when a test ends is freed with its I/O context instead of keeping
        // the clock (and whatever the coroutine holds) alive in a cycle.
        const auto ex = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        const std::weak_ptr<asio::steady_timer> weak = timer;
        // The ticket lives beside the frame: once the timer waits, a wake-up on
        // another thread may end the wait and free the frame before wake_at
        // has returned it.
        const auto ticket = std::make_shared<std::atomic<std::uint64_t>>(0);
        struct Forget {
            ManualTime* manual;
            const std::atomic<std::uint64_t>* ticket;
            ~Forget() {
                if (const std::uint64_t t = ticket->load(); t != 0) manual->forget_wake(t);
            }
        } forget{manual, ticket.get()};
        // The wake-up is registered only once the timer waits: registered
        // first, an advance on another thread could cancel the timer before
        // the wait began, and the wait would never end. Plain pointers into
        // this frame (g++ 12 mishandles non-trivial captures here), read
        // before the wait begins.
        const auto* exp = &ex;
        const auto* weakp = &weak;
        const MonoTime* at = &deadline;
        const auto* ticketp = &ticket;
        boost::system::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [manual, exp, weakp, at, ticketp](auto handler) {
                const auto timer = weakp->lock();
                const auto cell = *ticketp;
                const MonoTime deadline = *at;
                std::function<void()> wake = [ex = *exp, weak = *weakp] {
                    asio::post(ex, [weak] {
                        if (auto t = weak.lock()) t->cancel();
                    });
                };
                timer->async_wait(std::move(handler));
                const std::uint64_t registered = manual->wake_at(deadline, std::move(wake));
                if (registered == 0) timer->cancel();
                else cell->store(registered);
            },
            token);
        // The timer only ends by cancellation: ours once the time has come,
        // else the caller's.
        if (manual->mono() < deadline) throw boost::system::system_error(asio::error::operation_aborted);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> wait_for(Clock clock, MonoTime::duration limit) {
    if (auto deadline = deadline_after(clock.mono(), limit)) {
        co_await wait_until(std::move(clock), *deadline);
        co_return;
    }
    // Beyond the clock's range: until cancelled.
    std::mutex mutex;
    co_await park(mutex, [](const Resume&) { return false; });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool is_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
           ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

Task<void> on_strand(Task<void> task) {
    const auto current = co_await asio::this_coro::executor;
    if (is_strand(current)) {
        co_await std::move(task);
        co_return;
    }
    co_await asio::co_spawn(asio::make_strand(current), std::move(task), asio::use_awaitable);
}

namespace {

Task<void> all_of_here(std::vector<Task<void>> tasks) {
    const auto ex = co_await asio::this_coro::executor;
    using Spawned = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
    std::vector<Spawned> spawned;
    spawned.reserve(tasks.size());
    for (auto& task : tasks) spawned.push_back(asio::co_spawn(ex, std::move(task), asio::deferred));
    (void)co_await asio::experimental::make_parallel_group(std::move(spawned))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

Task<bool> void_before_deadline(Task<void> op, Clock clock, MonoTime deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(op) || wait_until(std::move(clock), deadline));
    co_return outcome.index() == 0;
}

}  // namespace

Task<void> all_of(std::vector<Task<void>> tasks) {
    if (tasks.empty()) co_return;
    co_await on_strand(all_of_here(std::move(tasks)));
}

Task<bool> within(Clock clock, MonoTime::duration limit, Task<void> op) {
    const auto deadline = deadline_after(clock.mono(), limit);
    if (!deadline) {
        co_await std::move(op);
        co_return true;
    }
    co_return co_await on_strand(void_before_deadline(std::move(op), std::move(clock), *deadline));
}

// ---------------------------------------------------------------- AsyncMutex and Notify

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (try_lock()) co_return Guard(this);
    co_await park(m_, [this](const Resume& resume) {
        if (!locked_) {
            locked_ = true;
            return true;
        }
        waiters_.push_back(resume);
        return false;
    });
    co_return Guard(this);
}

bool AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() {
    for (;;) {
        Resume next;
        {
            std::lock_guard lock(m_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        // Ownership passes straight to the next waiter that still waits.
        if (next()) return;
    }
}

void Notify::notify() {
    for (;;) {
        Resume next;
        {
            std::lock_guard lock(inner_->m);
            if (inner_->waiters.empty()) {
                inner_->permit = true;
                return;
            }
            next = std::move(inner_->waiters.front());
            inner_->waiters.pop_front();
        }
        if (next()) return;
    }
}

Task<void> Notify::wait() {
    auto inner = inner_;
    co_await park(inner->m, [&](const Resume& resume) {
        if (std::exchange(inner->permit, false)) return true;
        inner->waiters.push_back(resume);
        return false;
    });
}

std::size_t Notify::waiting() const {
    std::lock_guard lock(inner_->m);
    return inner_->waiters.size();
}

Task<bool> Notify::wait_until(Clock clock, MonoTime deadline) {
    using namespace asio::experimental::awaitable_operators;
    {
        std::lock_guard lock(inner_->m);
        if (std::exchange(inner_->permit, false)) co_return true;
    }
    if (clock.mono() >= deadline) co_return false;
    auto outcome = co_await (wait() || corvane::wait_until(clock, deadline));
    co_return outcome.index() == 0;
}

Task<bool> Notify::wait_for(Clock clock, MonoTime::duration limit) {
    const auto deadline = deadline_after(clock.mono(), limit);
    if (!deadline) {
        co_await wait();
        co_return true;
    }
    co_return co_await wait_until(std::move(clock), *deadline);
}

}  // namespace corvane

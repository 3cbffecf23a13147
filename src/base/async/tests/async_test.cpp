#include "base/async/async.hpp"
#include "base/async/channel.hpp"

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// Sets its flag when the frame that owns it goes.
struct Ended {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Ended() { flag->store(true); }
};

// A real-time guard for a future, not a time rule.
template <typename T>
bool ready(std::future<T>& f) {
    return f.wait_for(5s) == std::future_status::ready;
}

// Waits (real time, bounded) until `n` waits on the manual time have begun.
bool sleeping(const ManualTime& time, std::size_t n) {
    for (int i = 0; i < 2500 && time.sleepers() < n; ++i) std::this_thread::sleep_for(2ms);
    return time.sleepers() >= n;
}

}  // namespace

TEST(Async, MutexSerialisesCoroutinesInOrder) {
    Runtime rt(4);
    AsyncMutex mutex;
    std::vector<int> order;
    std::mutex order_lock;
    std::atomic<int> inside{0};
    auto worker = [&](int id) -> Task<void> {
        auto guard = co_await mutex.lock();
        EXPECT_EQ(inside.fetch_add(1), 0);
        co_await sleep_for(1ms);
        {
            std::lock_guard l(order_lock);
            order.push_back(id);
        }
        inside.fetch_sub(1);
    };
    block_on(rt.executor(), [&]() -> Task<void> {
        auto first = co_await mutex.lock();  // held while the others queue up
        for (int i = 0; i < 8; ++i) spawn_detached(co_await asio::this_coro::executor, worker(i));
        co_await sleep_for(5ms);
        EXPECT_FALSE(mutex.try_lock());
    }());
    // The first guard was released at the end of that coroutine; wait for the rest.
    for (int i = 0; i < 200 && order.size() < 8; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(order.size(), 8u);
    EXPECT_TRUE(mutex.try_lock());
}

TEST(Async, NotifyKeepsOnePermit) {
    Runtime rt(2);
    auto time = std::make_shared<ManualTime>();
    const Clock clock(time);
    Notify n;
    n.notify();
    n.notify();  // collapses into one
    EXPECT_TRUE(block_on(rt.executor(), n.wait_for(clock, 1h)));
    EXPECT_FALSE(block_on(rt.executor(), n.wait_for(clock, 0ms)));

    auto waiting = asio::co_spawn(rt.executor(), n.wait_for(clock, 10s), asio::use_future);
    n.notify();
    ASSERT_TRUE(ready(waiting));
    EXPECT_TRUE(waiting.get());

    // A wait that ran out leaves the next permit to the next waiter.
    auto lapsing = asio::co_spawn(rt.executor(), n.wait_for(clock, 1s), asio::use_future);
    ASSERT_TRUE(sleeping(*time, 1));
    time->advance(1s);
    ASSERT_TRUE(ready(lapsing));
    EXPECT_FALSE(lapsing.get());
    n.notify();
    EXPECT_TRUE(block_on(rt.executor(), n.wait_for(clock, 0ms)));
}

TEST(Async, ALimitCancelsTheOperationAndEndsItsFrame) {
    Runtime rt(2);
    auto time = std::make_shared<ManualTime>();
    const Clock clock(time);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto slow = [](Clock clock, std::shared_ptr<std::atomic<bool>> flag) -> Task<int> {
        Ended owned{std::move(flag)};
        co_await wait_for(clock, 1h);
        co_return 8;
    };
    auto quick = []() -> Task<int> { co_return 7; };
    EXPECT_EQ(block_on(rt.executor(), within(clock, 1s, quick())), std::optional<int>(7));

    auto limited = asio::co_spawn(rt.executor(), within(clock, 10ms, slow(clock, ended)), asio::use_future);
    ASSERT_TRUE(sleeping(*time, 2));
    time->advance(9ms);
    EXPECT_EQ(limited.wait_for(20ms), std::future_status::timeout);
    time->advance(1ms);
    ASSERT_TRUE(ready(limited));
    EXPECT_EQ(limited.get(), std::nullopt);
    EXPECT_TRUE(ended->load());

    // A group of tasks under a limit: every one of them ends with it.
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    std::vector<Task<void>> tasks;
    auto quiet = [&slow](Clock clock, std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
        (void)co_await slow(clock, flag);
    };
    for (int i = 0; i < 3; ++i) {
        flags.push_back(std::make_shared<std::atomic<bool>>(false));
        tasks.push_back(quiet(clock, flags.back()));
    }
    auto group = asio::co_spawn(rt.executor(), within(clock, 1s, all_of(std::move(tasks))), asio::use_future);
    ASSERT_TRUE(sleeping(*time, 4));
    time->advance(1s);
    ASSERT_TRUE(ready(group));
    EXPECT_FALSE(group.get());
    for (const auto& flag : flags) EXPECT_TRUE(flag->load());
}

// The wake-up of a wait on the manual time may come, on another thread,
// before the wait has finished registering it: the wait then ends and its
// frame goes while the registration still runs, which must touch nothing of
// that frame (the sanitizer sees a write into it).
TEST(Async, AWaitWokenWhileItRegistersOutlivesNothingOfItsFrame) {
    auto time = std::make_shared<ManualTime>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Runtime rt(2);  // stops first: its workers outlive nothing of the test's
    time->once_registered([&] {
        std::thread([&] { time->advance(1s); }).join();
        for (int i = 0; i < 2500 && !ended->load(); ++i) std::this_thread::sleep_for(2ms);
    });
    auto waiting = asio::co_spawn(
        rt.executor(),
        [](Clock clock, std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
            Ended owned{std::move(flag)};
            co_await wait_for(clock, 1ms);
        }(Clock(time), ended),
        asio::use_future);
    ASSERT_TRUE(ready(waiting));
    waiting.get();
    EXPECT_TRUE(ended->load()) << "the wait did not end before its registration was over";
}

TEST(Async, ACancelledWaiterGivesUpItsTurn) {
    Runtime rt(2);
    auto time = std::make_shared<ManualTime>();
    const Clock clock(time);
    AsyncMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    AsyncMutex::Guard held(&mutex);
    auto impatient = [&]() -> Task<void> { (void)co_await mutex.lock(); };
    auto patient = [&]() -> Task<bool> {
        auto guard = co_await mutex.lock();
        co_return true;
    };
    auto gave_up = asio::co_spawn(rt.executor(), within(clock, 1s, impatient()), asio::use_future);
    ASSERT_TRUE(sleeping(*time, 1));
    time->advance(1s);
    ASSERT_TRUE(ready(gave_up));
    EXPECT_FALSE(gave_up.get());
    // The mutex goes past the waiter that left to the one still waiting.
    auto next = asio::co_spawn(rt.executor(), patient(), asio::use_future);
    held.release();
    ASSERT_TRUE(ready(next));
    EXPECT_TRUE(next.get());
    EXPECT_TRUE(mutex.try_lock());
}

TEST(Async, ChannelsEndTheirWaitsOnCloseOnADroppedSenderAndOnALimit) {
    Runtime rt(2);
    auto time = std::make_shared<ManualTime>();
    const Clock clock(time);

    // A pop cut short by a limit takes nothing: the next item still arrives.
    AsyncQueue<int> queue(2);
    auto limited = asio::co_spawn(rt.executor(), within(clock, 1s, queue.pop()), asio::use_future);
    ASSERT_TRUE(sleeping(*time, 1));
    time->advance(1s);
    ASSERT_TRUE(ready(limited));
    EXPECT_EQ(limited.get(), std::nullopt);
    EXPECT_TRUE(queue.push(1));
    EXPECT_TRUE(queue.push(2));
    EXPECT_FALSE(queue.push(3)) << "beyond its capacity";
    // Closing refuses new items; the queued ones still come, then none.
    queue.close();
    EXPECT_FALSE(queue.push(4));
    EXPECT_EQ(block_on(rt.executor(), queue.pop()), std::optional<int>(1));
    EXPECT_EQ(block_on(rt.executor(), queue.pop()), std::optional<int>(2));
    EXPECT_EQ(block_on(rt.executor(), queue.pop()), std::nullopt);

    // A receiver waiting on a sender that goes away without a value.
    auto [sender, receiver] = OneShot<int>::make();
    auto answer = asio::co_spawn(rt.executor(), receiver.receive(), asio::use_future);
    EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
    { auto gone = std::move(sender); }
    ASSERT_TRUE(ready(answer));
    EXPECT_EQ(answer.get(), std::nullopt);
    // A sender whose receiver went away learns it.
    auto [late_sender, late_receiver] = OneShot<int>::make();
    { auto gone = std::move(late_receiver); }
    EXPECT_TRUE(late_sender.receiver_gone());
    EXPECT_FALSE(late_sender.send(5));

    // Every subscriber before the notification wakes; a later one does not.
    Broadcast broadcast;
    auto first = broadcast.subscribe(), second = broadcast.subscribe();
    broadcast.notify_all();
    auto later = broadcast.subscribe();
    EXPECT_TRUE(block_on(rt.executor(), first->wait_for(clock, 0ms)));
    EXPECT_TRUE(block_on(rt.executor(), second->wait_for(clock, 0ms)));
    EXPECT_FALSE(block_on(rt.executor(), later->wait_for(clock, 0ms)));
}

TEST(Async, AContextGoesOnlyAfterItsHoldsEnd) {
    // A thread of its own that posts into the context as the context goes,
    // as a capture finishing while the program quits does.
    auto rt = std::make_unique<Runtime>(1);
    auto ex = rt->executor();
    std::promise<void> going;
    std::atomic<bool> posted = false;
    std::thread worker([hold = hold_context(ex), ex, going = going.get_future(), &posted]() mutable {
        going.wait();
        asio::post(ex, [] {});
        posted = true;
        hold.reset();
    });
    going.set_value();
    rt.reset();
    EXPECT_TRUE(posted) << "the context went while a hold was still on it";
    worker.join();
}

namespace {

// Waits that nothing will end: each but the last keeps in its own frame what
// it waits on. `parked` counts those about to wait.
struct Parking {
    Clock clock;
    Notify& outlives;
    std::atomic<int>& parked;
};

Task<void> on_own_notify(Parking p) {
    Notify own;
    ++p.parked;
    co_await own.wait();
}
Task<void> on_own_queue(Parking p) {
    auto queue = std::make_shared<AsyncQueue<int>>();
    ++p.parked;
    (void)co_await queue->pop();
}
Task<void> on_own_reply(Parking p) {
    auto [sender, receiver] = OneShot<int>::make();
    ++p.parked;
    (void)co_await receiver.receive();
}
Task<void> on_own_notify_with_limit(Parking p) {
    Notify own;
    ++p.parked;
    (void)co_await own.wait_for(p.clock, 1h);
}
Task<void> on_own_mutex(Parking p) {
    AsyncMutex mutex;
    auto held = co_await mutex.lock();
    ++p.parked;
    (void)co_await mutex.lock();
}
Task<void> on_outliving_notify(Parking p) {
    ++p.parked;
    co_await p.outlives.wait();
}

Task<void> parked_with_flag(Task<void> (*wait)(Parking), Parking p, std::shared_ptr<std::atomic<bool>> flag) {
    Ended owned{std::move(flag)};
    co_await wait(p);
}

}  // namespace

TEST(Async, ARuntimeThatStopsDestroysTheCoroutinesParkedThere) {
    auto time = std::make_shared<ManualTime>();
    Notify outlives;
    std::atomic<int> parked{0};
    const Parking parking{Clock(time), outlives, parked};
    Task<void> (*const waits[])(Parking) = {on_own_notify,           on_own_queue, on_own_reply,
                                            on_own_notify_with_limit, on_own_mutex, on_outliving_notify};
    std::vector<std::shared_ptr<std::atomic<bool>>> ended;
    auto rt = std::make_unique<Runtime>(2);
    for (auto* wait : waits) {
        ended.push_back(std::make_shared<std::atomic<bool>>(false));
        spawn_detached(rt->executor(), parked_with_flag(wait, parking, ended.back()));
    }
    for (int i = 0; i < 2500 && parked.load() < static_cast<int>(ended.size()); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(parked.load(), static_cast<int>(ended.size()));
    rt->stop();
    for (std::size_t i = 0; i < ended.size(); ++i) EXPECT_TRUE(ended[i]->load()) << "wait " << i;
    rt.reset();
    // Its waiter gone with the runtime, a wake-up is kept for the next one.
    outlives.notify();
    Runtime next(1);
    EXPECT_TRUE(block_on(next.executor(), outlives.wait_for(parking.clock, 0ms)));
}

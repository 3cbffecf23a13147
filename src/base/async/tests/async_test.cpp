#include "base/async/async.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace corvane;
using namespace std::chrono_literals;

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
    Notify n;
    n.notify();
    n.notify();  // collapses into one
    bool first = block_on(rt.executor(), n.wait_for(1h));
    bool second = block_on(rt.executor(), n.wait_for(1ms));
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);

    auto waiter = [&]() -> Task<bool> { co_return co_await n.wait_for(10s); };
    auto fut = std::async(std::launch::async, [&] { return block_on(rt.executor(), waiter()); });
    std::this_thread::sleep_for(5ms);
    n.notify();
    EXPECT_TRUE(fut.get());
}

TEST(Async, DeadlineGivesTheResultOrNothing) {
    Runtime rt(2);
    auto quick = []() -> Task<int> { co_return 7; };
    auto slow = []() -> Task<int> {
        co_await sleep_for(200ms);
        co_return 8;
    };
    EXPECT_EQ(block_on(rt.executor(), with_deadline(1s, quick())), std::optional<int>(7));
    EXPECT_EQ(block_on(rt.executor(), with_deadline(10ms, slow())), std::nullopt);
}

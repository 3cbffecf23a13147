// The network watcher on test time: resumes from the gaps between its ticks,
// address changes from its polls, and what it tells the host and the relay
// task.

#include "relay/watcher.hpp"

#include "relay/tests/support.hpp"

#include <gtest/gtest.h>

namespace corvane::relay::testing {
namespace {

using namespace std::chrono_literals;

using Addresses = std::optional<std::vector<IpAddress>>;

struct Watched {
    Runtime runtime{1};
    std::shared_ptr<ManualTime> clock = std::make_shared<ManualTime>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(make_device("Self"), "", Bytes());
    std::shared_ptr<CommandQueue> commands = std::make_shared<CommandQueue>();
    std::mutex mutex;
    Addresses addresses;
    std::atomic<bool> ended{false};

    explicit Watched(Addresses start) : addresses(std::move(start)) {
        spawn_detached(runtime.executor(), [](Watched* w) -> Task<void> {
            AddressLister lister = [w] {
                std::lock_guard lock(w->mutex);
                return w->addresses;
            };
            co_await watch_network(w->host, w->commands, Clock(w->clock), std::move(lister));
            w->ended = true;
        }(this));
        EXPECT_TRUE(eventually([&] { return clock->sleepers() > 0; })) << "the watcher read its first addresses";
    }
    ~Watched() {
        host->quit();
        for (int i = 0; i < 100 && !ended; ++i) tick(1s);
        runtime.stop();
    }
    void set(Addresses a) {
        std::lock_guard lock(mutex);
        addresses = std::move(a);
    }
    // Lets one tick come after `by`, once the watcher sleeps.
    void tick(std::chrono::nanoseconds by) {
        EXPECT_TRUE(eventually([&] { return clock->sleepers() > 0 || ended; }));
        clock->advance(by);
        EXPECT_TRUE(eventually([&] { return clock->sleepers() > 0 || ended; }));
    }
    // What was reported since the last call; the host hears of each change
    // as the relay task does.
    std::vector<NetworkChange> reported() {
        std::vector<NetworkChange> out;
        while (auto c = commands->try_pop()) out.push_back(std::get<NetworkChanged>(*c).change);
        EXPECT_EQ(host->network_changes().size(), seen + out.size());
        seen += out.size();
        return out;
    }
    std::size_t seen = 0;
};

const IpAddress kHome = IpAddress::v4(192, 168, 1, 20);
const IpAddress kOffice = IpAddress::v4(10, 1, 2, 3);
const IpAddress kLinkLocal = IpAddress::v4(169, 254, 7, 7);
const IpAddress kV6 = *IpAddress::parse("fe80::1");

TEST(RelayWatcher, AResumeIsATickMoreThanSixSecondsLate) {
    struct Case {
        std::string name;
        std::function<void(Watched&)> act;
        bool resumed;
    } cases[] = {
        {"exactly 6 s", [](Watched& w) { w.tick(6s); }, false},
        {"6.001 s", [](Watched& w) { w.tick(6001ms); }, true},
        {"wall clock a minute ahead",
         [](Watched& w) {
             w.clock->set_wall(w.clock->wall() + 60s);
             w.tick(2s);
         },
         true},
        {"wall clock a minute back",
         [](Watched& w) {
             w.clock->set_wall(w.clock->wall() - 60s);
             w.tick(2s);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w(std::vector<IpAddress>{kHome});
        c.act(w);
        const auto reported = w.reported();
        EXPECT_EQ(reported.size(), c.resumed ? 1u : 0u);
        if (c.resumed) {
            EXPECT_TRUE(std::holds_alternative<Resumed>(reported[0]));
        }
    }
}

TEST(RelayWatcher, AddressChangesAndWhatCountsAsLost) {
    struct Case {
        std::string name;
        Addresses before, after;
        std::optional<bool> lost;  // none: nothing reported
    } cases[] = {
        {"a second network", std::vector{kHome}, std::vector{kHome, kOffice}, false},
        {"left the home network", std::vector{kHome, kOffice}, std::vector{kOffice}, true},
        {"lost a link-local address", std::vector{kLinkLocal, kOffice}, std::vector{kOffice}, false},
        {"lost an IPv6 address", std::vector{kV6, kOffice}, std::vector{kOffice}, false},
        {"the same addresses in another order", std::vector{kHome, kOffice}, std::vector{kOffice, kHome}, std::nullopt},
        {"unreadable at start", std::nullopt, std::vector{kHome}, false},
        {"unreadable later", std::vector{kHome}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w(c.before);
        w.set(c.after);
        w.tick(1s);
        EXPECT_TRUE(w.reported().empty()) << "addresses are read every 2 s";
        w.tick(1s);
        const auto reported = w.reported();
        ASSERT_EQ(reported.size(), c.lost ? 1u : 0u);
        if (!c.lost) continue;
        const auto& changed = std::get<InterfacesChanged>(reported[0]);
        EXPECT_EQ(changed.lost_address, *c.lost);
        EXPECT_EQ(changed.addresses.size(), c.after->size());
    }
}

// It wakes for its polls alone: ten seconds in steps of one are five waits.
TEST(RelayWatcher, WakesOncePerPoll) {
    Watched w(std::vector{kHome});
    const auto before = w.clock->waits_begun();
    for (int i = 0; i < 10; ++i) w.tick(1s);
    EXPECT_EQ(w.clock->waits_begun() - before, 5u);
    EXPECT_TRUE(w.reported().empty());
}

TEST(RelayWatcher, AfterAResumeTheNextPollComesTwoSecondsLater) {
    Watched w(std::vector{kHome});
    w.set(std::vector{kOffice});
    w.tick(7s);
    auto reported = w.reported();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Resumed>(reported[0])) << "and no address comparison in that tick";
    w.set(std::vector{kHome});
    w.tick(1s);
    EXPECT_TRUE(w.reported().empty());
    w.tick(1s);
    reported = w.reported();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(std::get<InterfacesChanged>(reported[0]).lost_address) << "the resume read the office address";
}

TEST(RelayWatcher, EndsWhenQuittingOrWhenNobodyListens) {
    {
        Watched w(std::vector{kHome});
        w.host->quit();
        w.tick(2s);
        EXPECT_TRUE(eventually([&] { return w.ended.load(); }));
    }
    {
        Watched w(std::vector{kHome});
        w.commands->close();
        w.tick(7s);
        EXPECT_TRUE(eventually([&] { return w.ended.load(); }));
    }
}

TEST(RelayWatcher, TheSystemListHasNoLoopbackAddress) {
    auto addresses = interface_addresses();
    ASSERT_TRUE(addresses);
    for (const auto& a : *addresses) EXPECT_FALSE(a.is_loopback()) << a.to_string();
}

}  // namespace
}  // namespace corvane::relay::testing

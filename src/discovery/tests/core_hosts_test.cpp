// The program's wiring with real discovery between simulated computers: each
// host runs corvane_test_node with CORVANE_TEST_DISCOVERY=1 (the core, the
// peer connections and LAN discovery of src/lib), and the test drives it by
// its commands and reads its snapshots. The test gives no addresses: every
// computer is found by discovery. Time stands still in each node unless the
// test advances it, so heartbeats and pruning happen on the test's clock.

#include "discovery/tests/core_hosts.hpp"
#include "network/tests/computers.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace corvane::discovery {
namespace {

using codec::JsonValue;
using testhost::Hosts;
using namespace testing;

TEST(DiscoveryWithCores, ADiscoveredComputerJoinsHeartbeatsKeepMembersCurrentAndTheSilentArePruned) {
    if (auto why = testhost::unavailable()) GTEST_SKIP() << *why;
    std::signal(SIGPIPE, SIG_IGN);  // a node that died fails the test instead
    auto hosts = Hosts::start({.hosts = {"a", "b", "c"}});
    ASSERT_TRUE(hosts) << hosts.error().full();

    // A is alone in its group; B and C start with nothing saved.
    const auto first = network::testing::computer(1, "Desk");
    CoreNode a(**hosts, "a", network::testing::member_state(first, network::testing::test_group({first.identity})),
               {"SPDLOG_LEVEL=debug"});
    // A and B log what their mDNS browse resolves.
    CoreNode b(**hosts, "b", std::nullopt, {"SPDLOG_LEVEL=debug"});
    CoreNode c(**hosts, "c", std::nullopt);
    for (auto* n : {&a, &b, &c}) ASSERT_FALSE(n->problem()) << *n->problem();

    ASSERT_NO_FATAL_FAILURE(join(b, a));
    ASSERT_NO_FATAL_FAILURE(join(c, a));
    for (auto* n : {&a, &b, &c})
        ASSERT_TRUE(eventually([&] { return member_count(n->snapshot()) == 3; }))
            << n->host() << " does not hold the group of three";
    // Joining gave B and C new keys: the others find them under their new ids.
    ASSERT_NO_FATAL_FAILURE(all_found({&a, &b, &c}));

    // B changes; the heartbeat carries its displays and pause flag to the others.
    call(b, {{"cmd", "displays"}, {"count", JsonValue::from_uint(2)}});
    call(b, {{"cmd", "settings"}, {"patch", JsonValue(JsonValue::Object{{"sharingPaused", true}})}});
    ASSERT_NO_FATAL_FAILURE(heartbeat({&a, &b, &c}));
    for (auto* n : {&a, &c}) {
        ASSERT_TRUE(eventually([&] {
            auto view = n->snapshot();
            return flag(member_of(view, b.id()), "paused") && layout_displays(view, b.id()) == 2;
        })) << n->host()
            << " does not show B paused with two displays: " << write_json(*n->snapshot().get("group"));
    }
    call(b, {{"cmd", "settings"}, {"patch", JsonValue(JsonValue::Object{{"sharingPaused", false}})}});
    ASSERT_NO_FATAL_FAILURE(heartbeat({&a, &b, &c}));
    ASSERT_TRUE(eventually([&] { return !flag(member_of(a.snapshot(), b.id()), "paused"); }))
        << "A still shows B paused";

    // C falls silent without a goodbye: the network to it is cut, while its
    // node and every mDNS daemon run on, once the daemons of A and B hold C's
    // advertisement, which every renewed browse tells again. That is no sign
    // of life: Nearby agrees with the group page that C is offline.
    const auto info = call(c, {{"cmd", "info"}});
    const auto resolved = fmt::format("discovered {} at {}:{} ", *info.get("identity")->get("name")->as_string(),
                                      *info.get("address")->as_string(), info.get("port")->as_number()->u);
    for (auto* n : {&a, &b})
        ASSERT_TRUE(network::testing::eventually([&] { return n->log().find(resolved) != std::string::npos; },
                                                 std::chrono::seconds(30)))
            << n->host() << " never resolved C's advertisement (" << resolved << ")";
    for (const char* other : {"a", "b"}) ASSERT_TRUE((*hosts)->cut(other, "c"));
    auto tick = [](const std::vector<CoreNode*>& nodes) {
        for (auto* n : nodes) call(*n, {{"cmd", "advance"}, {"ms", JsonValue::from_uint(4000)}});
    };
    // A and B move on one heartbeat period at a time, each time waiting a
    // little for their contact with each other: a probe of C waits out its
    // limit, so a pass ends only in the next period, and a jump of the clock
    // that looks like a sleep leaves the contact stale until the next one.
    auto in_contact = [&] {
        for (auto [seer, seen] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            const JsonValue view = seer->snapshot();
            const JsonValue* m = member_of(view, seen->id());
            const JsonValue* age = m ? m->get("lastSeenMs") : nullptr;
            if (!age || !age->as_number() || age->as_number()->u > 4000) return false;
        }
        return true;
    };
    auto silence = [&](std::chrono::seconds& silent, std::chrono::seconds until) {
        for (; silent < until; silent += std::chrono::seconds(4)) {
            tick({&a, &b});
            (void)network::testing::eventually(in_contact, std::chrono::seconds(3));
        }
    };
    std::chrono::seconds silent{0};
    silence(silent, std::chrono::seconds(20));
    for (auto* n : {&a, &b}) {
        EXPECT_TRUE(eventually([&] {
            auto view = n->snapshot();
            return nearby(view, c.id()) && !flag(nearby(view, c.id()), "online") &&
                   !flag(member_of(view, c.id()), "online");
        })) << n->host() << " does not show C present and offline after " << silent.count()
            << " s of silence: " << write_json(*n->snapshot().get("nearbyDevices"));
    }
    silence(silent, std::chrono::seconds(84));
    // Prunes run every 20 s; C's entry goes at the first one 90 s or more
    // after it was last heard from, and the live member stays.
    EXPECT_TRUE(nearby(a.snapshot(), c.id())) << "C was pruned before 90 s of silence";
    silence(silent, std::chrono::seconds(116));
    for (auto* n : {&a, &b}) {
        EXPECT_TRUE(eventually([&] { return !nearby(n->snapshot(), c.id()); }))
            << n->host() << " kept C after " << silent.count() << " s of silence";
        EXPECT_TRUE(nearby(n->snapshot(), n == &a ? b.id() : a.id())) << n->host() << " lost the live member";
    }

    // The network comes back: C's beacons find it again, and the heartbeats
    // bring it back online on both pages.
    for (const char* other : {"a", "b"}) ASSERT_TRUE((*hosts)->restore(other, "c"));
    auto back = [&](CoreNode& n) {
        auto view = n.snapshot();
        return flag(nearby(view, c.id()), "online") && flag(member_of(view, c.id()), "online");
    };
    for (int round = 0; round < 4 && !(back(a) && back(b)); ++round) {
        tick({&a, &b, &c});
        (void)network::testing::eventually([&] { return back(a) && back(b); }, std::chrono::seconds(3));
    }
    for (auto* n : {&a, &b})
        EXPECT_TRUE(back(*n)) << n->host() << " does not show C online again: "
                              << write_json(*n->snapshot().get("nearbyDevices"));
}

}  // namespace
}  // namespace corvane::discovery

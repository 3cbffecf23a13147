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
    CoreNode a(**hosts, "a", network::testing::member_state(first, network::testing::test_group({first.identity})));
    CoreNode b(**hosts, "b", std::nullopt);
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

    // C disappears: its node dies and its host's mDNS daemon with it.
    c.vanish();
    ASSERT_TRUE((*hosts)->avahi("c", false));
    std::chrono::seconds silent{0};
    for (; silent < std::chrono::seconds(84); silent += std::chrono::seconds(4))
        ASSERT_NO_FATAL_FAILURE(heartbeat({&a, &b}));
    // Prunes run every 20 s; C's entry goes at the first one 90 s or more
    // after it was last heard from, and the live member stays.
    EXPECT_TRUE(nearby(a.snapshot(), c.id())) << "C was pruned before 90 s of silence";
    for (; silent < std::chrono::seconds(116); silent += std::chrono::seconds(4))
        ASSERT_NO_FATAL_FAILURE(heartbeat({&a, &b}));
    for (auto* n : {&a, &b}) {
        auto view = n->snapshot();
        EXPECT_FALSE(nearby(view, c.id())) << n->host() << " kept C after " << silent.count() << " s of silence";
        EXPECT_TRUE(nearby(view, n == &a ? b.id() : a.id())) << n->host() << " lost the live member";
        EXPECT_FALSE(flag(member_of(view, c.id()), "online")) << n->host() << " shows C online";
    }
}

}  // namespace
}  // namespace corvane::discovery

// The program's wiring with real discovery between simulated computers: each
// host runs corvane_test_node with CORVANE_TEST_DISCOVERY=1 (the core, the
// peer connections and LAN discovery of src/lib), and the test drives it by
// its commands and reads its snapshots. The test gives no addresses: every
// computer is found by discovery. Time stands still in each node unless the
// test advances it, so heartbeats and pruning happen on the test's clock.

#include "discovery/tests/core_node.hpp"
#include "network/tests/computers.hpp"
#include "network/tests/net_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace corvane::discovery {
namespace {

using codec::JsonValue;
using testhost::Hosts;
using testing::CoreNode;

// How long a node may take to finish on its own what follows a command.
constexpr std::chrono::milliseconds kSettleLimit{15'000};

// One command that must succeed.
JsonValue call(CoreNode& node, JsonValue::Object command) {
    const std::string text = write_json(JsonValue(command));
    auto reply = node.call(std::move(command));
    EXPECT_TRUE(reply.get("ok")) << node.host() << ": " << text << " -> " << write_json(reply);
    return reply;
}

const JsonValue* member_of(const JsonValue& snapshot, const std::string& id) {
    const JsonValue* group = snapshot.get("group");
    if (!group || group->is_null()) return nullptr;
    for (const auto& m : *group->get("members")->as_array())
        if (*m.get("id")->as_string() == id) return &m;
    return nullptr;
}

std::size_t member_count(const JsonValue& snapshot) {
    const JsonValue* group = snapshot.get("group");
    return group && !group->is_null() ? group->get("members")->as_array()->size() : 0;
}

const JsonValue* nearby(const JsonValue& snapshot, const std::string& id) {
    for (const auto& d : *snapshot.get("nearbyDevices")->as_array())
        if (*d.get("id")->as_string() == id) return &d;
    return nullptr;
}

// The displays that the group's layout holds for a computer.
std::size_t layout_displays(const JsonValue& snapshot, const std::string& id) {
    const JsonValue* group = snapshot.get("group");
    if (!group || group->is_null()) return 0;
    for (const auto& node : *group->get("layout")->as_array())
        if (*node.get("deviceId")->as_string() == id) return node.get("displays")->as_array()->size();
    return 0;
}

bool flag(const JsonValue* v, std::string_view key) {
    const JsonValue* f = v ? v->get(key) : nullptr;
    return f && f->as_bool() && *f->as_bool();
}

bool eventually(const std::function<bool()>& done) { return network::testing::eventually(done, kSettleLimit); }

// `joiner` finds the group that `host` advertises, asks to join it, and
// `host` approves.
void join(CoreNode& joiner, CoreNode& host) {
    std::string group;
    ASSERT_TRUE(eventually([&] {
        const JsonValue view = joiner.snapshot();
        const JsonValue* seen = nearby(view, host.id());
        const JsonValue* id = seen ? seen->get("groupId") : nullptr;
        if (id && id->as_string()) group = *id->as_string();
        return !group.empty();
    })) << joiner.host()
        << " never found the group of " << host.host() << " (" << host.id() << "); it sees "
        << write_json(*joiner.snapshot().get("nearbyDevices"));
    call(joiner, {{"cmd", "request_join"}, {"peer", host.id()}, {"group", group}});
    std::string request;
    ASSERT_TRUE(eventually([&] {
        const JsonValue view = host.snapshot();
        const auto& pending = *view.get("pendingRequests")->as_array();
        if (pending.size() == 1) request = *pending[0].get("id")->as_string();
        return !request.empty();
    })) << host.host()
        << " never saw the request of " << joiner.host();
    call(host, {{"cmd", "respond"}, {"request", request}, {"approve", true}});
    joiner.refresh();
}

// Every node in `live` has a peer-table entry for every other one.
void all_found(const std::vector<CoreNode*>& live) {
    for (auto* seer : live)
        for (auto* seen : live)
            if (seer != seen)
                ASSERT_TRUE(eventually([&] { return nearby(seer->snapshot(), seen->id()) != nullptr; }))
                    << seer->host() << " never found " << seen->host();
}

// Moves every node's clock by one heartbeat period and waits until each
// member in `live` has had authenticated LAN contact, at the new time, with
// every other one.
void heartbeat(const std::vector<CoreNode*>& live) {
    for (auto* n : live) call(*n, {{"cmd", "advance"}, {"ms", JsonValue::from_uint(4000)}});
    for (auto* seer : live)
        for (auto* seen : live) {
            if (seer == seen) continue;
            ASSERT_TRUE(eventually([&] {
                const JsonValue view = seer->snapshot();
                const JsonValue* age =
                    member_of(view, seen->id()) ? member_of(view, seen->id())->get("lastSeenMs") : nullptr;
                return age && age->as_number() && age->as_number()->u < 4000;
            })) << seer->host()
                << " had no LAN contact with " << seen->host() << seer->log();
        }
}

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

// The program's wiring (corvane_test_node with real discovery) on simulated
// computers when things go wrong around it: a hostile computer on the same
// LAN, a member's program restarted, an mDNS daemon gone. Time stands still
// in each node unless the test advances it; the hostile host runs on real
// time for CORVANE_HOSTILE_SECONDS (20 by default; 60 when run by hand as
// the long soak).

#include "discovery/tests/core_hosts.hpp"
#include "network/tests/computers.hpp"
#include "network/tests/resources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace corvane::lib {
namespace {

using codec::JsonValue;
using discovery::testing::CoreNode;
using testhost::Hosts;
using namespace discovery::testing;

using network::testing::Resources;

Resources resources(CoreNode& node) {
    auto reply = call(node, {{"cmd", "resources"}});
    const JsonValue* rss = reply.get("rssKb");
    const JsonValue* fds = reply.get("fds");
    if (!rss || !fds) return {};
    return {rss->as_number()->u, fds->as_number()->u};
}

JsonValue::Object key(const std::string& member, bool down) {
    JsonValue event =
        *codec::parse_json(fmt::format(R"({{"Input":{{"Key":{{"key":"KeyA","down":{}}}}}}})", down ? "true" : "false"));
    return {{"cmd", "realtime"}, {"member", member}, {"event", event}};
}

std::string group_name(const JsonValue& snapshot) {
    const JsonValue* group = snapshot.get("group");
    const JsonValue* name = group && !group->is_null() ? group->get("name") : nullptr;
    return name && name->as_string() ? *name->as_string() : std::string();
}

class FailingHosts : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testhost::unavailable()) GTEST_SKIP() << *why;
        std::signal(SIGPIPE, SIG_IGN);  // a node that died fails the test instead
    }

    void start(testhost::Options options) {
        auto started = Hosts::start(options);
        ASSERT_TRUE(started) << started.error().full();
        hosts = std::move(*started);
    }

    // A on `host` alone in its group; `others` start with nothing saved and join it.
    void form_group(const std::string& host, const std::vector<std::string>& others) {
        const auto first = network::testing::computer(1, "Desk");
        nodes.push_back(std::make_unique<CoreNode>(
            *hosts, host, network::testing::member_state(first, network::testing::test_group({first.identity}))));
        for (const auto& h : others) nodes.push_back(std::make_unique<CoreNode>(*hosts, h, std::nullopt));
        for (auto& n : nodes) ASSERT_FALSE(n->problem()) << *n->problem();
        for (std::size_t i = 1; i < nodes.size(); ++i) ASSERT_NO_FATAL_FAILURE(join(*nodes[i], *nodes[0]));
        for (auto& n : nodes)
            ASSERT_TRUE(eventually([&] { return member_count(n->snapshot()) == nodes.size(); }))
                << n->host() << " does not hold the whole group";
        ASSERT_NO_FATAL_FAILURE(all_found(live()));
        ASSERT_NO_FATAL_FAILURE(heartbeat(live()));
    }

    std::vector<CoreNode*> live() {
        std::vector<CoreNode*> out;
        for (auto& n : nodes) out.push_back(n.get());
        return out;
    }

    // `from` renames the group; every other node shows the new name.
    void renamed(CoreNode& from, const std::string& name) {
        call(from, {{"cmd", "rename_group"}, {"name", name}});
        for (auto* n : live())
            ASSERT_TRUE(eventually([&] { return group_name(n->snapshot()) == name; }))
                << n->host() << " never showed the group renamed to " << name << " by " << from.host() << n->log();
    }

    // A key pressed and released on `from` reaches `to`, whose injection
    // recorder has then seen `total` events.
    static void keys_arrive(CoreNode& from, CoreNode& to, std::uint64_t total) {
        call(from, key(to.id(), true));
        call(from, key(to.id(), false));
        auto reply = call(
            to, {{"cmd", "calls"}, {"what", "input::queue_injected_input"}, {"count", JsonValue::from_uint(total)}});
        const JsonValue* seen = reply.get("calls");
        ASSERT_TRUE(seen && seen->as_array());
        ASSERT_EQ(seen->as_array()->size(), total) << "keys from " << from.host() << " lost on " << to.host();
        EXPECT_EQ(write_json(seen->as_array()->back()), R"("{\"Key\":{\"key\":\"KeyA\",\"down\":false}}")");
    }

    void TearDown() override {
        nodes.clear();
        hosts.reset();
    }

    std::unique_ptr<Hosts> hosts;
    std::vector<std::unique_ptr<CoreNode>> nodes;
};

TEST_F(FailingHosts, AGroupKeepsWorkingAndStaysFlatWhileAHostileHostAttacks) {
    const char* env = std::getenv("CORVANE_HOSTILE_SECONDS");
    const double seconds = env ? std::atof(env) : 20;
    ASSERT_NO_FATAL_FAILURE(start({.hosts = {"a", "b", "c", "h"}}));
    ASSERT_NO_FATAL_FAILURE(form_group("a", {"b", "c"}));
    CoreNode &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];

    // Warm-up: every path once, then the baseline.
    ASSERT_NO_FATAL_FAILURE(renamed(a, "Warm"));
    ASSERT_NO_FATAL_FAILURE(keys_arrive(a, b, 2));
    ASSERT_NO_FATAL_FAILURE(keys_arrive(c, a, 2));
    std::vector<Resources> before;
    for (auto* n : live()) before.push_back(resources(*n));

    auto hostile = hosts->spawn("h", {CORVANE_HOSTILE_HOST, "--seconds", std::to_string(seconds)});
    ASSERT_TRUE(hostile) << hostile.error().full();
    auto is = [](const char* word) { return [word](const std::string& l) { return l.find(word) != l.npos; }; };
    ASSERT_TRUE((*hostile)->wait_for_line(is("started"), testhost::Seconds(10)));

    std::uint64_t keys = 2;
    for (int round = 0;; ++round) {
        const auto said = (*hostile)->lines();
        const bool attacking = std::none_of(said.begin(), said.end(), is("targets"));
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(heartbeat(live()));
        if (round % 2 == 0) {
            ASSERT_NO_FATAL_FAILURE(renamed(round % 4 == 0 ? b : c, "Round " + std::to_string(round)));
        } else {
            keys += 2;
            ASSERT_NO_FATAL_FAILURE(keys_arrive(a, b, keys));
        }
        if (!attacking) break;
    }
    auto report = (*hostile)->wait_for_line(is("targets"), testhost::Seconds(30));
    ASSERT_TRUE(report) << report.error().full();
    auto counts = codec::parse_json(*report);
    ASSERT_TRUE(counts) << *report;
    std::cout << "hostile host: " << *report << std::endl;
    // The attack really reached every listener.
    EXPECT_EQ(counts->get("targets")->as_number()->u, 3u) << *report;
    EXPECT_GT(counts->get("tcp")->as_number()->u, 100u) << *report;
    EXPECT_GT(counts->get("handshakes")->as_number()->u, 10u) << *report;

    // Once the connections the attacker left have timed out, each node holds
    // what it held before, give or take a little.
    for (auto* n : live()) call(*n, {{"cmd", "advance"}, {"ms", JsonValue::from_uint(10'000)}});
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Resources now;
        EXPECT_TRUE(network::testing::eventually(
            [&] {
                now = resources(*nodes[i]);
                return network::testing::flat(before[i], now);
            },
            std::chrono::seconds(15)))
            << nodes[i]->host() << " grew from " << before[i].rss_kb << " kB and " << before[i].fds
            << " descriptors before the attack to " << now.rss_kb << " kB and " << now.fds;
        std::cout << nodes[i]->host() << ": " << before[i].rss_kb << " kB, " << before[i].fds << " descriptors before; "
                  << now.rss_kb << " kB, " << now.fds << " after" << std::endl;
    }
    ASSERT_NO_FATAL_FAILURE(heartbeat(live()));
    ASSERT_NO_FATAL_FAILURE(renamed(a, "After"));
}

TEST_F(FailingHosts, ARestartedMemberComesBackFromItsSavedStateAndThePeersReconnect) {
    ASSERT_NO_FATAL_FAILURE(start({.hosts = {"a", "b"}}));
    ASSERT_NO_FATAL_FAILURE(form_group("a", {"b"}));
    CoreNode &a = *nodes[0], &b = *nodes[1];
    const std::string id = b.id();

    b.restart(*hosts);
    ASSERT_FALSE(b.problem()) << *b.problem();
    EXPECT_EQ(b.id(), id) << "B came back as another computer";
    EXPECT_EQ(member_count(b.snapshot()), 2u) << "B lost its group: " << write_json(b.snapshot());
    // A learns B's new port from discovery; both have LAN contact again.
    ASSERT_NO_FATAL_FAILURE(all_found(live()));
    ASSERT_NO_FATAL_FAILURE(heartbeat(live()));
    ASSERT_NO_FATAL_FAILURE(renamed(a, "Back Again"));
    ASSERT_NO_FATAL_FAILURE(renamed(b, "From B"));
    ASSERT_NO_FATAL_FAILURE(keys_arrive(a, b, 2));
}

TEST_F(FailingHosts, WithAnMdnsDaemonGoneBeaconsAloneStillFindTheGroup) {
    ASSERT_NO_FATAL_FAILURE(start({.hosts = {"a", "d"}}));
    const auto first = network::testing::computer(1, "Desk");
    nodes.push_back(std::make_unique<CoreNode>(
        *hosts, "a", network::testing::member_state(first, network::testing::test_group({first.identity}))));
    ASSERT_FALSE(nodes[0]->problem()) << *nodes[0]->problem();
    ASSERT_TRUE(hosts->avahi("a", false));
    // D's own daemon runs, but A's service is gone with A's daemon.
    nodes.push_back(std::make_unique<CoreNode>(*hosts, "d", std::nullopt));
    ASSERT_FALSE(nodes[1]->problem()) << *nodes[1]->problem();
    CoreNode &a = *nodes[0], &d = *nodes[1];
    ASSERT_NO_FATAL_FAILURE(join(d, a));
    ASSERT_TRUE(eventually([&] { return member_count(a.snapshot()) == 2 && member_count(d.snapshot()) == 2; }))
        << "the join through beacons did not complete" << a.log() << d.log();
    ASSERT_NO_FATAL_FAILURE(all_found(live()));
    ASSERT_NO_FATAL_FAILURE(heartbeat(live()));
    ASSERT_NO_FATAL_FAILURE(renamed(a, "No Daemon"));
}

}  // namespace
}  // namespace corvane::lib

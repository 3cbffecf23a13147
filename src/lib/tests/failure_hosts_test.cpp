// The program's wiring (corvane_test_node with real discovery) on simulated
// computers when things go wrong around it: a hostile computer on the same
// LAN, a member's program restarted, an mDNS daemon gone. Time stands still
// in each node unless the test advances it; the hostile host runs on real
// time for CORVANE_HOSTILE_SECONDS (20 by default; 60 when run by hand as
// the long soak).

#include "core/join.hpp"
#include "core/presence.hpp"
#include "discovery/probes.hpp"
#include "discovery/tests/core_hosts.hpp"
#include "network/tests/computers.hpp"
#include "network/tests/forwarder.hpp"
#include "network/tests/node_process.hpp"
#include "network/tests/resources.hpp"
#include "lib/tests/flood_computers.hpp"

#include "discovery/beacon.hpp"
#include "protocol/messaging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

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
    const JsonValue* cpu = reply.get("cpuMs");
    if (!rss || !fds || !cpu) return {};
    return {rss->as_number()->u, fds->as_number()->u, cpu->as_number()->u};
}

std::uint64_t number(const JsonValue& object, std::string_view key) {
    const JsonValue* v = object.get(key);
    return v && v->as_number() ? v->as_number()->u : 0;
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

    // A on `host` alone in its group; `others` start with nothing saved and
    // join it. `env` goes before each node's program.
    void form_group(const std::string& host, const std::vector<std::string>& others,
                    const std::vector<std::string>& env = {}) {
        const auto first = network::testing::computer(1, "Desk");
        nodes.push_back(std::make_unique<CoreNode>(
            *hosts, host, network::testing::member_state(first, network::testing::test_group({first.identity})), env));
        for (const auto& h : others) nodes.push_back(std::make_unique<CoreNode>(*hosts, h, std::nullopt, env));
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

    // What one attack of the hostile host did to each node: its resources
    // before, the most it held while the attack ran, and after it.
    struct Figures {
        Resources before, most, end, after;
    };

    // Runs the hostile host's `kind` of attack for `seconds`, and on until its
    // counts reach `at_least` (COUNT=N,...), while the group works: every
    // round a heartbeat, then a rename or a key from one member to another,
    // and `during` (round number). Once it is over, each node's clock moves on
    // so that what the attack left times out, and every node must come back
    // to what it held before. Returns the figures and the rounds it ran, each
    // of which moved the members' clocks by one heartbeat period.
    struct Attacked {
        std::vector<Figures> figures;
        std::uint64_t rounds = 0;
    };
    Attacked under_attack(const std::string& kind, double seconds, const std::string& at_least,
                               const std::function<void(int)>& during, JsonValue& report) {
        std::vector<Figures> figures(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) figures[i].before = figures[i].most = resources(*nodes[i]);
        std::vector<std::string> argv{CORVANE_HOSTILE_HOST, "--seconds", std::to_string(seconds), "--attack", kind};
        if (!at_least.empty()) argv.insert(argv.end(), {"--at-least", at_least});
        auto hostile = hosts->spawn("h", argv);
        EXPECT_TRUE(hostile) << hostile.error().full();
        if (!hostile) return {figures, 0};
        auto is = [](const char* word) { return [word](const std::string& l) { return l.find(word) != l.npos; }; };
        EXPECT_TRUE((*hostile)->wait_for_line(is("started"), testhost::Seconds(10)));
        std::uint64_t keys = keys_seen;
        std::uint64_t rounds = 0;
        for (int round = 0;; ++round, ++rounds) {
            const auto said = (*hostile)->lines();
            const bool attacking = std::none_of(said.begin(), said.end(), is("targets"));
            SCOPED_TRACE(kind + " round " + std::to_string(round));
            heartbeat(live());
            if (round % 2 == 0) {
                renamed(round % 4 == 0 ? *nodes[1] : *nodes[2], kind + " " + std::to_string(round));
            } else {
                keys += 2;
                keys_arrive(*nodes[0], *nodes[1], keys);
            }
            if (during) during(round);
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                const auto now = resources(*nodes[i]);
                figures[i].most.rss_kb = std::max(figures[i].most.rss_kb, now.rss_kb);
                figures[i].most.fds = std::max(figures[i].most.fds, now.fds);
            }
            if (::testing::Test::HasFatalFailure() || !attacking) {
                ++rounds;
                break;
            }
        }
        keys_seen = keys;
        auto line = (*hostile)->wait_for_line(is("targets"), testhost::Seconds(30));
        EXPECT_TRUE(line) << line.error().full();
        if (line) {
            std::cout << "hostile host: " << *line << std::endl;
            if (auto parsed = codec::parse_json(*line)) report = *parsed;
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) figures[i].end = resources(*nodes[i]);
        // Two steps: a jump of more than 6 s reads as a resume from sleep.
        for (auto* n : live())
            for (int step = 0; step < 2; ++step) call(*n, {{"cmd", "advance"}, {"ms", JsonValue::from_uint(5'000)}});
        // What the members spend once it is over, over two quiet seconds.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_TRUE(network::testing::eventually(
                [&] {
                    figures[i].after = resources(*nodes[i]);
                    return network::testing::flat(figures[i].before, figures[i].after);
                },
                std::chrono::seconds(15)))
                << kind << ": " << nodes[i]->host() << " grew from " << figures[i].before.rss_kb << " kB and "
                << figures[i].before.fds << " descriptors before the attack to " << figures[i].after.rss_kb
                << " kB and " << figures[i].after.fds;
            const auto& f = figures[i];
            std::cout << kind << " " << nodes[i]->host() << ": descriptors " << f.before.fds << " before, at most "
                      << f.most.fds << " during, " << f.after.fds << " after; RSS " << f.before.rss_kb / 1024
                      << " MB before, at most " << f.most.rss_kb / 1024 << " MB during, " << f.after.rss_kb / 1024
                      << " MB after; CPU " << (f.end.cpu_ms - f.before.cpu_ms) / 1000.0 << " s during, "
                      << (f.after.cpu_ms - f.end.cpu_ms) / 1000.0 << " s after" << std::endl;
            // Strangers hold a few places; the member keeps its descriptors,
            // and what they made it build is given back.
            EXPECT_LE(f.most.fds, f.before.fds + 96) << kind << ": " << nodes[i]->host();
            EXPECT_LE(f.after.rss_kb, f.before.rss_kb + 16 * 1024) << kind << ": " << nodes[i]->host();
        }
        return {figures, rounds};
    }

    std::uint64_t keys_seen = 2;

    // Each node comes back to what it held `before` (what), give or take a little.
    void back_to(const std::vector<Resources>& before, const std::string& what) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            Resources now;
            EXPECT_TRUE(network::testing::eventually(
                [&] {
                    now = resources(*nodes[i]);
                    return network::testing::flat(before[i], now);
                },
                std::chrono::seconds(15)))
                << nodes[i]->host() << " grew from " << before[i].rss_kb << " kB and " << before[i].fds
                << " descriptors before " << what << " to " << now.rss_kb << " kB and " << now.fds;
            std::cout << nodes[i]->host() << ": " << before[i].rss_kb << " kB, " << before[i].fds
                      << " descriptors before " << what << "; " << now.rss_kb << " kB, " << now.fds << " after"
                      << std::endl;
        }
    }

    // A node of the program's wiring without discovery on `host`, started
    // from `me`'s saved state in `group`; it meets others only by `meet`.
    std::unique_ptr<network::testing::NodeProcess> saved_node(const std::string& host,
                                                              const network::testing::Computer& me,
                                                              const GroupState& group) {
        dirs.push_back(std::filesystem::temp_directory_path() / ("corvane-path-" + random_uuid_v4()));
        (void)storage::StateStore::in_directory(dirs.back()).value().save(network::testing::member_state(me, group));
        return std::make_unique<network::testing::NodeProcess>(
            dirs.back(), hosts->address(host),
            std::vector<std::string>{testhost::tool_path(), "run", hosts->run_id(), host, "--"},
            std::vector<std::string>{"--lan"});
    }

    // Left on host "a" and Right on host "b", in one group, as saved nodes
    // on hosts without Avahi.
    struct SavedPair {
        network::testing::Computer left = network::testing::computer(1, "Left", Platform::Linux);
        network::testing::Computer right = network::testing::computer(2, "Right", Platform::Linux);
        std::unique_ptr<network::testing::NodeProcess> a, b;
    };
    void saved_pair(SavedPair& pair) {
        ASSERT_NO_FATAL_FAILURE(start({.hosts = {"a", "b"}, .without_avahi = {"a", "b"}}));
        const auto group = network::testing::test_group({pair.left.identity, pair.right.identity});
        pair.a = saved_node("a", pair.left, group);
        pair.b = saved_node("b", pair.right, group);
    }

    void TearDown() override {
        nodes.clear();
        hosts.reset();
        std::error_code ec;
        for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }

    std::unique_ptr<Hosts> hosts;
    std::vector<std::unique_ptr<CoreNode>> nodes;
    std::vector<std::filesystem::path> dirs;  // of the saved nodes
};

// `seer` has authenticated contact with `seen`, at its own port or `port`.
void meet(network::testing::NodeProcess& seer, const network::testing::NodeProcess& seen,
          std::optional<std::uint16_t> port = std::nullopt) {
    auto command = seen.contact();
    if (port) command["port"] = JsonValue::from_uint(*port);
    command.emplace("cmd", "meet");
    seer.call(std::move(command));
}

std::uint16_t port_of(const network::testing::NodeProcess& node) {
    return static_cast<std::uint16_t>(node.contact().at("port").as_number()->u);
}

// Where `seer`'s peer table has `seen` (its place first), and the LAN
// attempts to it that failed in a row.
struct LanView {
    std::vector<std::string> places;
    std::uint64_t failures = 0;
};
LanView lan_view(network::testing::NodeProcess& seer, const std::string& seen) {
    auto reply = seer.call({{"cmd", "lan"}, {"member", seen}});
    LanView view;
    if (const auto* places = reply.get("places"); places && places->as_array())
        for (const auto& p : *places->as_array()) view.places.push_back(*p.as_string());
    view.failures = number(reply, "failures");
    return view;
}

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

    // However slow the machine, the attack reaches what is checked below.
    auto hostile = hosts->spawn(
        "h", {CORVANE_HOSTILE_HOST, "--seconds", std::to_string(seconds), "--at-least", "tcp=101,handshakes=11"});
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
    ASSERT_NO_FATAL_FAILURE(back_to(before, "the attack"));
    ASSERT_NO_FATAL_FAILURE(heartbeat(live()));
    ASSERT_NO_FATAL_FAILURE(renamed(a, "After"));
}

TEST_F(FailingHosts, WhatAStrangerCanMakeAMemberHoldOrDoIsBounded) {
    const char* env = std::getenv("CORVANE_HOSTILE_SECONDS");
    const double seconds = env ? std::atof(env) / 2 : 8;
    ASSERT_NO_FATAL_FAILURE(start({.hosts = {"a", "b", "c", "d", "h"}}));
    // The members run with a desktop's usual 1,024 descriptors.
    ASSERT_NO_FATAL_FAILURE(form_group("a", {"b", "c"}, {"prlimit", "--nofile=1024", "--"}));
    CoreNode &a = *nodes[0], &b = *nodes[1];
    ASSERT_NO_FATAL_FAILURE(renamed(a, "Warm"));
    ASSERT_NO_FATAL_FAILURE(keys_arrive(a, b, 2));
    JsonValue report;

    // The group at work without an attack, for the figures.
    under_attack("none", seconds, "", nullptr, report);

    // Silent channels of fresh keys are closed when quiet, and few at a time.
    under_attack("idle", seconds, "handshakes=51", nullptr, report);
    EXPECT_GT(number(report, "handshakes"), 50u) << write_json(report);

    // Beacons of 3,000 made-up computers: Nearby holds a bounded number of
    // them, and the probes they draw to the address they name are few.
    const std::uint64_t rounds = under_attack(
        "beacons", seconds, "beacons=1001",
        [&](int) {
            for (auto* n : live())
                EXPECT_LE(n->snapshot().get("nearbyDevices")->as_array()->size(),
                          core::kMaxNearbyStrangers + nodes.size())
                    << n->host();
        },
        report)
        .rounds;
    EXPECT_GT(number(report, "beacons"), 1000u) << write_json(report);
    EXPECT_LE(number(report, "flood"), nodes.size() * discovery::kPlainProbesPerPass * (rounds + 2))
        << write_json(report);

    // Names of 7,800 characters never reach Nearby.
    under_attack(
        "names", seconds, "",
        [&](int) {
            for (auto* n : live()) {
                const JsonValue view = n->snapshot();
                for (const auto& device : *view.get("nearbyDevices")->as_array())
                    EXPECT_LE(device.get("name")->as_string()->size(), 48u) << n->host();
            }
        },
        report);

    // Join requests every 100 ms, half of them from fresh keys: at most two
    // notifications a place, and a real computer still joins.
    auto d = std::make_unique<CoreNode>(*hosts, "d", std::nullopt);
    ASSERT_FALSE(d->problem()) << *d->problem();
    // D's clock catches up with the members' (a request's expiry is its own).
    auto wall = [](CoreNode& n, std::uint64_t ms) {
        return number(call(n, {{"cmd", "advance"}, {"ms", JsonValue::from_uint(ms)}}), "wallMs");
    };
    wall(*d, wall(a, 0) - wall(*d, 0));
    // A node without a desktop writes each notification to its log.
    auto notices = [&] {
        const std::string log = a.log();
        std::size_t n = 0;
        for (auto at = log.find("Corvane connection request"); at != std::string::npos;
             at = log.find("Corvane connection request", at + 1))
            ++n;
        return n;
    };
    const auto notified = notices();
    bool joined = false;
    const std::uint64_t spam_rounds = under_attack(
        "joins", seconds, "joins=101",
        [&](int round) {
            // D's clock moves as the members' do, so that its table ages.
            call(*d, {{"cmd", "advance"}, {"ms", JsonValue::from_uint(4000)}});
            if (round != 1) return;
            std::string group, last;
            ASSERT_TRUE(eventually([&] {
                const JsonValue view = d->snapshot();
                if (!view.get("nearbyDevices")) {
                    last = "no snapshot";
                    return false;
                }
                const JsonValue* seen = nearby(view, a.id());
                last = seen ? write_json(*seen) : write_json(*view.get("nearbyDevices"));
                const JsonValue* id = seen ? seen->get("groupId") : nullptr;
                if (id && id->as_string()) group = *id->as_string();
                return !group.empty();
            })) << "d never found the group; at the last look it saw "
                << last << d->log();
            call(*d, {{"cmd", "request_join"}, {"peer", a.id()}, {"group", group}});
            d->refresh();
            std::string request, waiting;
            ASSERT_TRUE(eventually([&] {
                const JsonValue view = a.snapshot();
                waiting = write_json(*view.get("pendingRequests"));
                for (const auto& r : *view.get("pendingRequests")->as_array())
                    if (*r.get("fromDevice")->get("id")->as_string() == d->id()) request = *r.get("id")->as_string();
                return !request.empty();
            })) << "the join spam kept d ("
                << d->id() << ") out; waiting: " << waiting << d->log() << a.log();
            call(a, {{"cmd", "respond"}, {"request", request}, {"approve", true}});
            joined = eventually([&] { return member_count(d->snapshot()) == nodes.size() + 1; });
        },
        report)
        .rounds;
    EXPECT_TRUE(joined) << "d did not join while the spam went on" << d->log();
    EXPECT_GT(number(report, "joins"), 100u) << write_json(report);
    // A place is announced when it is taken and once more when the same
    // computer asks again (its popup may have been closed). The places are
    // D's, the spammer's (one address holds one however many keys it shows),
    // and one more each time the spammer's has stood empty: its request
    // expires only after 60 s of the member's clock without a new one, and
    // that clock moved a heartbeat period a round, then the 10 s that end the
    // attack.
    const std::uint64_t spanned_ms = spam_rounds * 4000 + 10'000;
    const std::uint64_t places = 2 + spanned_ms / (static_cast<std::uint64_t>(core::kJoinRequestLifeSeconds) * 1000);
    const std::uint64_t allowed = 2 * places;
    std::cout << "join spam: " << spam_rounds << " rounds, " << notices() - notified << " announcements, at most "
              << allowed << " allowed" << std::endl;
    EXPECT_LE(notices(), notified + allowed)
        << "the spam raised a notification more often than its place emptied, over " << spam_rounds << " rounds";
}

// The last status line of the hostile host's replay attack.
JsonValue replay_status(const testhost::Process& hostile) {
    const auto said = hostile.lines();
    for (auto it = said.rbegin(); it != said.rend(); ++it)
        if (it->starts_with(R"({"replay")"))
            if (auto parsed = codec::parse_json(*it)) return *parsed->get("replay");
    return JsonValue(JsonValue::Object{});
}

// A recorded first handshake message of a member, replayed 200 times at once
// to each other member: the copies within the strangers' budget of
// handshakes are answered (the rest wait until it comes back), each holds
// only a stranger's place, and those still held are closed once the
// members' clocks pass the idle limit of a stranger's channel (plus a
// second). Large messages from a stranger are cut at the small limit of a
// stranger's messages. The members' own traffic goes on throughout, and what
// they hold comes back.
TEST_F(FailingHosts, WhatAReplayerOrLargeMessagesMakeAMemberHoldIsBounded) {
    const char* env = std::getenv("CORVANE_HOSTILE_SECONDS");
    const double seconds = env ? std::atof(env) / 2 : 8;
    ASSERT_NO_FATAL_FAILURE(start({.hosts = {"a", "b", "c", "h"}}));
    ASSERT_NO_FATAL_FAILURE(form_group("a", {"b", "c"}, {"prlimit", "--nofile=1024", "--"}));
    CoreNode &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];
    ASSERT_NO_FATAL_FAILURE(renamed(a, "Warm"));
    ASSERT_NO_FATAL_FAILURE(keys_arrive(a, b, 2));
    std::vector<Resources> before;
    for (auto* n : live()) before.push_back(resources(*n));

    // A's key, which made the handshake the replayer recorded.
    const auto key_file = std::filesystem::temp_directory_path() / ("corvane-replay-" + random_uuid_v4());
    std::ofstream(key_file) << protocol::encode_key(network::testing::computer(1, "Desk").private_key) << std::endl;
    // Long enough for the checks below, which end before it does.
    auto hostile = hosts->spawn("h", {CORVANE_HOSTILE_HOST, "--seconds", std::to_string(std::max(seconds, 12.0)),
                                      "--attack", "replay", "--replay-key", key_file.string()});
    ASSERT_TRUE(hostile) << hostile.error().full();
    auto is = [](const char* word) { return [word](const std::string& l) { return l.find(word) != l.npos; }; };
    ASSERT_TRUE((*hostile)->wait_for_line(is("started"), testhost::Seconds(10)));
    // Every copy answered, refused while its address had its share of
    // handshakes under way, or kept out once the strangers' budget was spent:
    // the burst is over once nothing more is answered.
    std::uint64_t answered = 0;
    ASSERT_TRUE(network::testing::eventually(
        [&] {
            const auto now = number(replay_status(**hostile), "answered");
            const bool still = now > 0 && now == answered;
            answered = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return still;
        },
        std::chrono::seconds(30)))
        << "the replayer's copies were not answered";
    const std::uint64_t share = network::InboundCaps{}.strangers_per_address;
    EXPECT_LE(number(replay_status(**hostile), "held"), 2 * share) << write_json(replay_status(**hostile));
    for (std::size_t i = 1; i < nodes.size(); ++i)
        EXPECT_LE(resources(*nodes[i]).fds, before[i].fds + share + 4) << nodes[i]->host();
    ASSERT_NO_FATAL_FAILURE(renamed(b, "Replayed"));
    ASSERT_NO_FATAL_FAILURE(keys_arrive(a, b, 4));
    ASSERT_NO_FATAL_FAILURE(keys_arrive(c, a, 2));

    for (auto* n : live()) {
        const auto limit = std::chrono::milliseconds(network::kStrangerIdle + std::chrono::seconds(1));
        call(*n, {{"cmd", "advance"}, {"ms", JsonValue::from_uint(static_cast<std::uint64_t>(limit.count()))}});
    }
    EXPECT_TRUE(network::testing::eventually([&] { return number(replay_status(**hostile), "held") == 0; }))
        << "copies still held after the idle limit: " << write_json(replay_status(**hostile));
    auto line = (*hostile)->wait_for_line(is("targets"), testhost::Seconds(30));
    ASSERT_TRUE(line) << line.error().full();
    std::cout << "hostile host: " << *line << std::endl;
    auto report = codec::parse_json(*line);
    ASSERT_TRUE(report);
    EXPECT_GE(number(*report, "tries"), 100u) << *line;
    EXPECT_GT(number(*report, "answered"), 2 * share) << *line;
    EXPECT_EQ(number(*report, "closed"), number(*report, "answered")) << *line;
    std::filesystem::remove(key_file);
    ASSERT_NO_FATAL_FAILURE(heartbeat(live()));
    ASSERT_NO_FATAL_FAILURE(renamed(c, "After replays"));
    keys_seen = 4;
    ASSERT_NO_FATAL_FAILURE(back_to(before, "the replays"));

    // Four join requests with names of 60 MiB every 2 s, from fresh keys.
    JsonValue big;
    const auto figures = under_attack("big", seconds, "big=8", nullptr, big).figures;
    EXPECT_GE(number(big, "big"), 8u) << write_json(big);
    EXPECT_EQ(number(big, "cut"), number(big, "big")) << "a large message went through: " << write_json(big);
    for (std::size_t i = 0; i < figures.size(); ++i)
        EXPECT_LE(figures[i].most.rss_kb, figures[i].before.rss_kb + 16 * 1024) << nodes[i]->host();
}

// A and B 1 to 5 ms apart each way, and the hostile host on a computer of
// its own with 64 addresses (lib/tests/flood_computers.hpp).
class Flooded : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testhost::unavailable()) GTEST_SKIP() << *why;
        std::signal(SIGPIPE, SIG_IGN);
        auto started = c.start({.delay = network::testing::Delay{std::chrono::milliseconds(1),
                                                                  std::chrono::milliseconds(5)}});
        ASSERT_TRUE(started) << started.error().full();
    }
    std::string group_name_of(network::testing::NodeProcess& node) { return group_name(node.snapshot()); }

    lib::testing::FloodComputers c;
};

// A's first handshake message, replayed to B from 64 addresses as fast as B
// takes them, while A sends B renames, copies, a remote-view lease and keys.
// B spends a handshake on the flood only within its budget for strangers (64
// a second of its clock, which stands still), and everything A sends lands.
TEST_F(Flooded, AFloodOfAMembersReplayedHandshakeCostsAFewHandshakesAndLosesNothing) {
    auto &a = *c.a, &b = *c.b;
    ASSERT_TRUE(c.attack_b("flood", 600));
    // Under way: every copy tried, and B's stranger places full.
    ASSERT_TRUE(eventually([&] {
        const JsonValue flood = c.status("flood");
        return c.number(flood, "tries") >= 256 && c.number(flood, "held") >= network::InboundCaps{}.strangers;
    })) << "the flood did not get under way: " << write_json(c.status("flood"));
    std::string name;
    for (int round = 0; round < 22; ++round) {
        SCOPED_TRACE("copy " + std::to_string(round + 1));
        if (round % 5 == 0) {
            name = "Flooded " + std::to_string(round);
            a.call({{"cmd", "rename_group"}, {"name", name}});
            EXPECT_TRUE(eventually([&] { return group_name_of(b) == name; })) << "B missed the rename to " << name;
        }
        auto copied = a.call({{"cmd", "copy"}, {"text", "copy " + std::to_string(round)}});
        const std::string bundle = *copied.get("bundle")->as_string();
        const auto applied = b.calls("clipboard::apply_remote", round + 1);
        ASSERT_EQ(applied.size(), static_cast<std::size_t>(round + 1)) << "B missed a copy";
        EXPECT_EQ(applied.back(), bundle);
    }

    // A lease between them, granted by the coordinator and applied by the viewer.
    auto& viewer = a.id() < b.id() ? b : a;
    auto& coordinator = a.id() < b.id() ? a : b;
    viewer.call({{"cmd", "settings"}, {"patch", JsonValue(JsonValue::Object{{"remoteViewEnabled", true}})}});
    auto lease_of = [](network::testing::NodeProcess& node) -> std::optional<std::string> {
        const JsonValue view = node.snapshot();
        const JsonValue* lease = view.get("runtime")->get("videoLease");
        if (!lease || lease->is_null()) return std::nullopt;
        return *lease->get("id")->as_string();
    };
    EXPECT_TRUE(network::testing::viewed(
        viewer, coordinator,
        [&] {
            const auto granted = lease_of(coordinator);
            return granted && lease_of(viewer) == granted;
        },
        std::chrono::seconds(20)))
        << "the lease did not reach both";

    for (bool down : {true, false}) {
        const protocol::DatagramEvent event(
            protocol::InputEvent{protocol::KeyInput{protocol::Key(protocol::KeyName::KeyA), down}});
        a.call({{"cmd", "realtime"}, {"member", b.id()}, {"event", codec::to_json_value(event)}});
    }
    EXPECT_EQ(b.calls("input::queue_injected_input", 2).size(), 2u) << "keys from A were lost";

    const JsonValue flood = c.status("flood");
    std::cout << "flood: " << write_json(flood) << std::endl;
    // B's clock stands still: the strangers' budget is what B had at its start.
    EXPECT_LE(c.number(flood, "answered"), network::InboundCaps{}.stranger_handshakes_per_second)
        << "B spent more handshakes on the flood than its budget";
}

// A's key opens 30 channels to B 200 ms apart, each sending a long message
// as its first: copies of 63 MiB, frames of 15 MiB for a view B never
// opened, group messages of 2 MiB. B joins one of A's long messages at a
// time, and what it holds at most stays within two of the longest.
TEST_F(Flooded, WhatAMembersKeyCanMakeAnotherMemberHoldIsAboutTwoOfItsLongestMessages) {
    auto& b = *c.b;
    auto rest = b.call({{"cmd", "resources"}, {"resetPeak", true}});
    const std::uint64_t rest_kb = c.number(rest, "rssKb");
    ASSERT_TRUE(c.attack_b("hoard", 8));  // time to open its 30 channels
    auto report = c.report();
    ASSERT_TRUE(report) << report.error().full();
    std::cout << "hostile host: " << write_json(*report) << std::endl;
    EXPECT_EQ(c.number(*report, "big"), 30u) << "not every channel got its handshake";
    const auto peak_kb = c.number(b.call("resources"), "peakRssKb");
    std::cout << "B: " << rest_kb / 1024 << " MB at rest, at most " << peak_kb / 1024 << " MB during the hoard (+"
              << (peak_kb - rest_kb) / 1024 << " MB)" << std::endl;
    // A copy of 63 MiB joined, then decoded beside its bytes, then handled.
    EXPECT_LE(peak_kb, rest_kb + 2 * (protocol::kMaxSecureMessageSize / 1024) + 32 * 1024)
        << "B held more than two of A's longest messages";
    EXPECT_TRUE(eventually([&] { return b.calls("clipboard::apply_remote", 0).size() >= 1; }))
        << "none of A's copies landed";
}

// B stops reading, as a member whose program hangs does (its receive window
// closes), while it watches A's screen and A copies: A's memory stays where
// it was, and A's copies and keys still reach C. Once B reads again, A's
// newest copy reaches it. The nodes run on the system clock; each round
// they meet again, as heartbeats would have them.
TEST_F(FailingHosts, AMemberThatNeverReadsHoldsUpNeitherTheSendersMemoryNorItsInputToOthers) {
    ASSERT_NO_FATAL_FAILURE(start({.hosts = {"a", "b", "c"}, .without_avahi = {"a", "b", "c"}, .xvfb = "1280x720"}));
    const auto left = network::testing::computer(1, "Left", Platform::Linux);
    const auto right = network::testing::computer(2, "Right", Platform::Linux);
    const auto third = network::testing::computer(3, "Third", Platform::Linux);
    const auto group = network::testing::test_group({left.identity, right.identity, third.identity});
    auto node = [&](const std::string& host, const network::testing::Computer& me,
                    std::vector<std::string> switches) {
        dirs.push_back(std::filesystem::temp_directory_path() / ("corvane-stall-" + random_uuid_v4()));
        (void)storage::StateStore::in_directory(dirs.back()).value().save(network::testing::member_state(me, group));
        switches.insert(switches.begin(), {"--lan", "--system-clock"});
        return std::make_unique<network::testing::NodeProcess>(
            dirs.back(), hosts->address(host),
            std::vector<std::string>{testhost::tool_path(), "run", hosts->run_id(), host, "--env", "--"}, switches);
    };
    auto a = node("a", left, {"--screen"});
    auto b = node("b", right, {});
    auto c = node("c", third, {});
    std::vector<network::testing::NodeProcess*> all{a.get(), b.get(), c.get()};
    auto meet_all = [&] {
        for (auto* seer : all)
            for (auto* seen : all)
                if (seer != seen) meet(*seer, *seen);
    };
    meet_all();
    auto picture = hosts->spawn("a", {CORVANE_PATTERN_WINDOW, "--moving"});
    ASSERT_TRUE(picture) << picture.error().full();
    ASSERT_TRUE((*picture)->wait_for_line([](const std::string& l) { return l == "shown"; }, testhost::Seconds(10)));

    // B watches A's screen.
    for (auto* n : all)
        n->call({{"cmd", "settings"}, {"patch", JsonValue(JsonValue::Object{{"remoteViewEnabled", true}})}});
    auto frames_on_b = [&] { return number(*b->snapshot().get("runtime"), "videoFramesReceived"); };
    ASSERT_TRUE(network::testing::viewed(*b, *a, [&] { return frames_on_b() >= 5; }, std::chrono::seconds(20)))
        << "B never showed A's screen: " << write_json(*b->snapshot().get("runtime"));

    const auto rest = a->call({{"cmd", "resources"}, {"resetPeak", true}});
    const auto b_pid = static_cast<pid_t>(number(b->call("info"), "pid"));
    ASSERT_GT(b_pid, 0);
    ASSERT_EQ(::kill(b_pid, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{b_pid};

    // Long enough for A's sends to B to give up twice: 10 s each without progress.
    const std::string big(1u << 20, 'x');
    std::string last_copy;
    std::uint64_t keys_on_c = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(25); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        meet(*a, *c);
        meet(*c, *a);
        meet(*a, *b);
        last_copy = *a->call({{"cmd", "copy"}, {"text", std::to_string(round) + big}}).get("bundle")->as_string();
        const auto on_c = c->calls("clipboard::apply_remote", round + 1);
        ASSERT_EQ(on_c.size(), static_cast<std::size_t>(round + 1)) << "C missed A's copy";
        EXPECT_EQ(on_c.back(), last_copy);
        for (bool down : {true, false}) {
            const protocol::DatagramEvent event(
                protocol::InputEvent{protocol::KeyInput{protocol::Key(protocol::KeyName::KeyA), down}});
            a->call({{"cmd", "realtime"}, {"member", c->id()}, {"event", codec::to_json_value(event)}});
        }
        keys_on_c += 2;
        ASSERT_EQ(c->calls("input::queue_injected_input", keys_on_c).size(), keys_on_c) << "A's keys to C were lost";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto during = a->call("resources");
    std::cout << "A: " << number(rest, "rssKb") / 1024 << " MB and " << number(rest, "fds")
              << " descriptors before B stopped reading; at most " << number(during, "peakRssKb") / 1024
              << " MB, now " << number(during, "fds") << " descriptors" << std::endl;
    EXPECT_LE(number(during, "peakRssKb"), number(rest, "rssKb") + 48 * 1024) << "A held what B did not read";
    EXPECT_LE(number(during, "fds"), number(rest, "fds") + 16);

    ASSERT_EQ(::kill(b_pid, SIGCONT), 0);
    meet_all();
    // A's newest copy reaches B at one of its delivery's later attempts.
    EXPECT_TRUE(network::testing::eventually([&] {
        const auto on_b = b->calls("clipboard::apply_remote", 0);
        return !on_b.empty() && on_b.back() == last_copy;
    }, std::chrono::seconds(40))) << "B never got A's newest copy";
}

// The beacon that `node` sends next, as a computer on host "h" hears it, and
// the size of its datagram; the node's clock moves on to its next beacon.
std::optional<std::pair<discovery::LanBeacon, std::size_t>> next_beacon(Hosts& hosts, CoreNode& node) {
    std::optional<std::pair<discovery::LanBeacon, std::size_t>> heard;
    auto listened = hosts.in_network("h", [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval wait{0, 300'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(discovery::kBeaconPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd);
            return;
        }
        std::vector<char> buffer(65'536);
        for (int tick = 0; tick < 20 && !heard; ++tick) {
            call(node, {{"cmd", "advance"}, {"ms", JsonValue::from_uint(2000)}});
            for (ssize_t n; !heard && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
                auto beacon = discovery::read_beacon(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                if (beacon && beacon->device.id == node.id()) heard.emplace(*beacon, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
    });
    EXPECT_TRUE(listened) << listened.error().full();
    return heard;
}

// The TXT entries of `node`'s service as avahi-browse on host "h" resolves it.
std::vector<std::string> txt_of(Hosts& hosts, CoreNode& node) {
    std::vector<std::string> entries;
    for (int attempt = 0; attempt < 10 && entries.empty(); ++attempt) {
        auto browse = hosts.run("h", {"avahi-browse", "-rtp", "_corvane._tcp"});
        if (!browse) continue;
        std::istringstream lines(browse->text);
        for (std::string l; std::getline(lines, l);) {
            if (!l.starts_with("=;eth0;IPv4;") || l.find("\"id=" + node.id() + "\"") == std::string::npos) continue;
            std::regex quoted("\"([^\"]*)\"");
            for (auto it = std::sregex_iterator(l.begin(), l.end(), quoted); it != std::sregex_iterator(); ++it)
                entries.push_back((*it)[1]);
            break;
        }
    }
    return entries;
}

// One member's package that names the group with a mebibyte is refused, and
// the member goes on advertising the group; a computer whose state file
// already holds such names (a package once brought them) still advertises,
// its names cut to 48 characters.
TEST_F(FailingHosts, ALongNamedPackageIsRefusedAndEveryComputerStillAdvertises) {
    ASSERT_NO_FATAL_FAILURE(start({.hosts = {"a", "b", "c", "h"}}));
    const auto desk = network::testing::computer(1, "Desk"), side = network::testing::computer(2, "Side");
    const auto group = network::testing::test_group({desk.identity, side.identity});
    nodes.push_back(std::make_unique<CoreNode>(*hosts, "a", network::testing::member_state(desk, group)));
    nodes.push_back(std::make_unique<CoreNode>(*hosts, "b", network::testing::member_state(side, group)));
    auto long_named = network::testing::computer(3, std::string(1u << 20, 'c'));
    auto long_group = network::testing::test_group({long_named.identity});
    long_group.id = "7d1e0a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
    long_group.name = std::string(1u << 20, 'g');
    nodes.push_back(std::make_unique<CoreNode>(*hosts, "c", network::testing::member_state(long_named, long_group)));
    for (auto& n : nodes) ASSERT_FALSE(n->problem()) << *n->problem();
    CoreNode &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];

    // A's lie, sent with A's key from A's computer: B refuses it whole.
    GroupPackage lie{group, Bytes(32, 0x5a)};
    lie.group.name = std::string(1u << 20, 'n');
    lie.group.revision += 1;
    const auto b_port = static_cast<std::uint16_t>(number(call(b, {{"cmd", "info"}}), "port"));
    Status sent;
    ASSERT_TRUE(hosts->in_network("a", [&] {
        Runtime runtime(1);
        PeerEndpoint there;
        there.identity = side.identity;
        there.address = *IpAddress::parse(hosts->address("b"));
        there.tcp_port = b_port;
        const protocol::WireMessage sync(protocol::GroupSync{lie, desk.identity, 9, 9});
        sent = block_on(runtime.executor(), protocol::send_once(there, protocol::PrivateKey(desk.private_key), sync));
    }));
    ASSERT_TRUE(sent) << sent.error().full();
    ASSERT_NO_FATAL_FAILURE(all_found({&a, &b}));
    ASSERT_NO_FATAL_FAILURE(heartbeat({&a, &b}));
    const std::string kept = group_name(b.snapshot());
    EXPECT_TRUE(kept == "Test Bench") << "B took the package: its group's name has " << kept.size() << " bytes";

    // B's beacon and service still go out, the group's name as it was.
    auto heard = next_beacon(*hosts, b);
    ASSERT_TRUE(heard) << "B sends no beacon" << b.log();
    EXPECT_EQ(heard->first.group_name, "Test Bench");
    EXPECT_THAT(txt_of(*hosts, b), ::testing::Contains("group_name=Test Bench")) << b.log();

    // C's, whatever its state file holds.
    heard = next_beacon(*hosts, c);
    ASSERT_TRUE(heard) << "C sends no beacon" << c.log();
    EXPECT_TRUE(heard->first.device.name == std::string(48, 'c')) << heard->first.device.name.size() << " bytes";
    EXPECT_TRUE(heard->first.group_name == std::string(48, 'g'));
    EXPECT_LT(heard->second, 1472u) << "the beacon takes more than one Ethernet frame";
    const auto entries = txt_of(*hosts, c);
    const auto has = [&](const std::string& entry) {
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
    EXPECT_TRUE(has("name=" + std::string(48, 'c'))) << entries.size() << " TXT entries" << c.log();
    EXPECT_TRUE(has("group_name=" + std::string(48, 'g'))) << entries.size() << " TXT entries";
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

// B's address changes under A's live link to it while the old path holds
// everything back, as a path that went quiet does. A's events go on at once,
// without waiting for B to answer on the old path, and B gets each one once
// and in order when it does.
TEST_F(FailingHosts, InputGoesOnWhileTheLinkLeavesAPathThatWentQuiet) {
    SavedPair pair;
    ASSERT_NO_FATAL_FAILURE(saved_pair(pair));
    auto &a = pair.a, &b = pair.b;

    // B's old place: a forwarder on B's computer, in front of B's own port.
    const auto b_address = asio::ip::make_address_v4(hosts->address("b"));
    const auto b_port = port_of(*b);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::unique_ptr<network::testing::Forwarder> old_place;
    std::thread carrier;
    ASSERT_TRUE(hosts->in_network("b", [&] {
        old_place = std::make_unique<network::testing::Forwarder>(io.get_executor(),
                                                                  asio::ip::tcp::endpoint{b_address, b_port}, b_address);
        carrier = std::thread([&] { io.run(); });
    }));
    struct Stop {
        asio::io_context& io;
        std::thread& carrier;
        ~Stop() {
            io.stop();
            if (carrier.joinable()) carrier.join();
        }
    } stop{io, carrier};
    // B's contact makes it tell A its group, and with it its own port:
    // once A has it, A is told that B is at the old place.
    meet(*b, *a);
    ASSERT_TRUE(eventually([&] { return discovery::testing::flag(member_of(a->snapshot(), b->id()), "online"); }));
    meet(*a, *b, old_place->port());

    auto send = [&](const protocol::DatagramEvent& event) {
        return a->call({{"cmd", "realtime"}, {"member", b->id()}, {"event", codec::to_json_value(event)}});
    };
    auto key = [](bool down) {
        return protocol::DatagramEvent(protocol::InputEvent{protocol::KeyInput{protocol::Key(protocol::KeyName::KeyA), down}});
    };
    auto pointer = [](double x) { return protocol::DatagramEvent(protocol::InputEvent{protocol::PointerInput{x, 0.5}}); };
    send(key(true));
    send(key(false));
    ASSERT_EQ(b->calls("input::queue_injected_input", 2).size(), 2u);
    ASSERT_EQ(old_place->connections(), 1u) << "the link does not run on the old place";

    old_place->hold();
    meet(*a, *b);
    // The first event after the change still goes the old way, and the
    // move asks B there whether it has read everything.
    send(pointer(0.3));
    ASSERT_TRUE(network::testing::eventually([&] { return old_place->held_frames() >= 2; }))
        << "A did not ask B on the old path";
    // No answer yet, and the next event goes out all the same.
    send(pointer(0.4));
    old_place->release();
    std::vector<std::string> expected;
    for (const auto& event : {key(true), key(false), pointer(0.3), pointer(0.4)})
        expected.push_back(codec::to_json(std::get<protocol::InputEvent>(event).value));
    EXPECT_EQ(b->calls("input::queue_injected_input", 4), expected);
}

// A listener on a host that takes connections and never answers.
class SilentListener {
public:
    SilentListener(Hosts& hosts, const std::string& host) {
        EXPECT_TRUE(hosts.in_network(host, [&] {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            ::inet_pton(AF_INET, hosts.address(host).c_str(), &at.sin_addr);
            socklen_t size = sizeof at;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 8) == 0 &&
                ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0)
                port_ = ntohs(at.sin_port);
        }));
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// B restarts on a new port, and its old one refuses. B's group message tells
// A the new one, and A's input right after reaches B there without a failed
// attempt on the LAN, which would back A's LAN off and lose the input. Where
// A had B at a place that never answers, the place B tells is probed at once
// and A's input goes there. Then B's messages tell ports that are no place
// (0), that refuse (1) or that never answer: A's input still goes where B
// answers. The nodes' clocks move only while a send waits, and by a
// heartbeat period before each place B tells.
class ToldPlaces : public FailingHosts {
protected:
    // A key pressed and released on A, whose clock moves while a send waits,
    // reaches B (`when`).
    void keys_reach_b(const char* when) {
        for (bool down : {true, false}) {
            const protocol::DatagramEvent event(
                protocol::InputEvent{protocol::KeyInput{protocol::Key(protocol::KeyName::KeyA), down}});
            pair.a->call({{"cmd", "realtime"},
                          {"member", pair.b->id()},
                          {"event", codec::to_json_value(event)},
                          {"advanceMs", JsonValue::from_uint(50)}},
                         true);
        }
        b_injected += 2;
        EXPECT_EQ(pair.b->calls("input::queue_injected_input", b_injected).size(), b_injected)
            << "A's keys " << when << " were lost";
    }

    // B, with its key and from its computer, tells A `port` in a group
    // message that renames the group, so that A is seen to have taken it.
    void b_tells(std::uint16_t port) {
        told.group.revision += 1;
        told.group.name = "Told " + std::to_string(port);
        Status sent;
        ASSERT_TRUE(hosts->in_network("b", [&] {
            Runtime runtime(1);
            PeerEndpoint to_a;
            to_a.identity = pair.left.identity;
            to_a.address = *IpAddress::parse(hosts->address("a"));
            to_a.tcp_port = port_of(*pair.a);
            const protocol::WireMessage sync(protocol::GroupSync{told, pair.right.identity, port, port});
            sent = block_on(runtime.executor(),
                            protocol::send_once(to_a, protocol::PrivateKey(pair.right.private_key), sync));
        }));
        ASSERT_TRUE(sent) << sent.error().full();
        ASSERT_TRUE(eventually([&] { return group_name(pair.a->snapshot()) == told.group.name; }));
    }

    // B restarted; where it now listens, once A has heard of it.
    std::string restarted_b() {
        const auto old_port = port_of(*pair.b);
        pair.b->restart();
        b_injected = 0;
        EXPECT_NE(port_of(*pair.b), old_port);
        const std::string there = hosts->address("b") + ":" + std::to_string(port_of(*pair.b));
        meet(*pair.b, *pair.a);
        EXPECT_TRUE(eventually([&] {
            const auto places = lan_view(*pair.a, pair.b->id()).places;
            return std::find(places.begin(), places.end(), there) != places.end();
        })) << "B's group message did not tell A its new port";
        return there;
    }

    // One heartbeat period on A: the next told place may be probed at once.
    void next_period() { pair.a->call({{"cmd", "advance"}, {"ms", JsonValue::from_uint(4000)}}); }

    // The nodes end before their computers do.
    void TearDown() override {
        pair.a.reset();
        pair.b.reset();
        FailingHosts::TearDown();
    }

    SavedPair pair;
    std::uint64_t b_injected = 0;  // since B's program started
    GroupPackage told;
};

TEST_F(ToldPlaces, ARestartedMemberIsReachedAtItsNewPortAtOnceAndNoToldPortCutsItOff) {
    ASSERT_NO_FATAL_FAILURE(saved_pair(pair));
    auto &a = *pair.a, &b = *pair.b;
    // B's contact makes it tell A its group, and with it its own port.
    meet(b, a);
    ASSERT_TRUE(eventually([&] { return lan_view(a, b.id()).places.size() == 1; }));
    ASSERT_NO_FATAL_FAILURE(keys_reach_b("before the restart"));

    const std::string there = restarted_b();
    keys_reach_b("right after B's group message");
    LanView view = lan_view(a, b.id());
    EXPECT_EQ(view.failures, 0u) << "A recorded a failed attempt on the LAN";
    ASSERT_THAT(view.places, ::testing::ElementsAre(there)) << "A did not take the place where B answered";

    told = GroupPackage{b.saved().group->state, Bytes(32, 0x5a)};
    SilentListener silent(*hosts, "b");
    ASSERT_NE(silent.port(), 0);
    next_period();
    meet(a, b, silent.port());
    ASSERT_NO_FATAL_FAILURE(b_tells(port_of(b)));
    EXPECT_TRUE(eventually([&] { return lan_view(a, b.id()).places == std::vector<std::string>{there}; }))
        << "the place B told was not probed at once";
    keys_reach_b("after A had B at a place that never answers");
    EXPECT_EQ(lan_view(a, b.id()).failures, 0u) << "A recorded a failed attempt on the LAN";

    for (const std::uint16_t port : {std::uint16_t{0}, std::uint16_t{1}, silent.port()}) {
        SCOPED_TRACE("told port " + std::to_string(port));
        next_period();
        ASSERT_NO_FATAL_FAILURE(b_tells(port));
        keys_reach_b("after the lie");
        view = lan_view(a, b.id());
        EXPECT_EQ(view.failures, 0u);
        ASSERT_FALSE(view.places.empty());
        EXPECT_EQ(view.places.front(), there) << "a told port took the place where B answers";
    }
}

}  // namespace
}  // namespace corvane::lib

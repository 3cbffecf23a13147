// Two and three computers as separate processes (test_node) on loopback.
// Each case reads what the computers saved and show, not their logs.

#include "network/tests/net_fixture.hpp"
#include "network/tests/node_process.hpp"

#include "base/random.hpp"
#include "clipboard/tests/xvfb.hpp"
#include "model/codec/json_value.hpp"
#include "relay/testrelay/test_relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>

namespace corvane::network::testing {
namespace {

using codec::JsonValue;

class ProcessTest : public ::testing::Test {
protected:
    // How long the nodes may take to finish on their own what follows a
    // command (real time).
    static constexpr std::chrono::seconds kNodeWait{10};

    // A node that died must fail the test, not end it with SIGPIPE.
    ProcessTest() { std::signal(SIGPIPE, SIG_IGN); }
    ~ProcessTest() override {
        nodes.clear();
        std::error_code ec;
        for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }

    // A node whose saved state holds the computer of `seed`, in `group` if
    // given; nodes listen on 127.0.0.1 and 127.0.0.2 in turn.
    NodeProcess& start(std::uint8_t seed, const std::optional<GroupState>& group = std::nullopt,
                       std::vector<std::string> switches = {}, std::vector<std::string> launcher = {}) {
        auto dir = scratch("corvane-node-");
        EXPECT_TRUE(storage::StateStore::in_directory(dir).value().save(member_state(computer(seed), group)));
        nodes.push_back(std::make_unique<NodeProcess>(dir, nodes.size() % 2 == 0 ? "127.0.0.1" : "127.0.0.2",
                                                      std::move(launcher), std::move(switches)));
        return *nodes.back();
    }
    // A directory removed at the end of the test.
    std::filesystem::path scratch(const std::string& prefix) {
        auto dir = std::filesystem::temp_directory_path() / (prefix + random_uuid_v4());
        std::filesystem::create_directories(dir);
        dirs.push_back(dir);
        return dir;
    }
    static void meet(NodeProcess& seer, const NodeProcess& seen) {
        auto command = seen.contact();
        command.emplace("cmd", "meet");
        seer.call(std::move(command));
    }
    static void discover(NodeProcess& seer, const NodeProcess& seen) {
        auto command = seen.contact();
        command.emplace("cmd", "discover");
        if (auto saved = seen.saved(); saved.group) {
            command.emplace("groupId", saved.group->state.id);
            command.emplace("groupName", saved.group->state.name);
            command.emplace("members", JsonValue::from_uint(saved.group->state.members.size()));
        }
        seer.call(std::move(command));
    }
    // `joiner` asks to join the group `host` advertises and `host` approves.
    static void join(NodeProcess& joiner, NodeProcess& host) {
        discover(joiner, host);
        joiner.call({{"cmd", "request_join"}, {"peer", host.id()}, {"group", host.saved().group->state.id}});
        // Sent is not yet received: the host's channel may still be reading it.
        std::string request;
        ASSERT_TRUE(eventually(
            [&] {
                const JsonValue view = host.snapshot();
                const auto& pending = *view.get("pendingRequests")->as_array();
                if (pending.size() == 1) request = *pending[0].get("id")->as_string();
                return !request.empty();
            },
            kNodeWait));
        host.call({{"cmd", "respond"}, {"request", request}, {"approve", true}});
        joiner.refresh();
    }
    static bool viewed(NodeProcess& viewer, const NodeProcess& target, const std::function<bool()>& shown) {
        return testing::viewed(viewer, target, shown, kNodeWait);
    }
    static bool saved_eventually(const NodeProcess& node,
                                 const std::function<bool(const storage::PersistedState&)>& done) {
        return eventually([&] { return done(node.saved()); }, kNodeWait);
    }
    static std::vector<std::string> member_ids(const storage::PersistedState& s) {
        std::vector<std::string> ids;
        if (s.group)
            for (const auto& m : s.group->state.members) ids.push_back(m.id);
        return ids;
    }

    static JsonValue::Object realtime(const std::string& member, const char* key, bool down) {
        JsonValue event =
            *codec::parse_json(fmt::format(R"({{"Input":{{"Key":{{"key":"{}","down":{}}}}}}})", key, down));
        return {{"cmd", "realtime"}, {"member", member}, {"event", event}};
    }

    // The relay status and error text a node shows.
    static std::pair<std::string, std::string> relay_state(NodeProcess& node) {
        const JsonValue view = node.snapshot();
        const JsonValue* runtime = view.get("runtime");
        const JsonValue* error = runtime ? runtime->get("relayError") : nullptr;
        return std::pair(runtime ? write_json(*runtime->get("relayStatus")) : std::string(),
                         error && error->as_string() ? *error->as_string() : std::string());
    }
    // Ends the back-off wait of a node that shows a relay error; a sign-in
    // under way is left alone, as its time limits run on the same clock.
    static void backed_off(NodeProcess& node) {
        if (relay_state(node).first == "\"error\"")
            node.call({{"cmd", "advance"}, {"ms", JsonValue::from_uint(61'000)}});
    }
    // Both members signed in to `relay` with one session between them; the
    // clocks of those in `waiting` move on through their back-off.
    static bool met_through(relay::testing::TestRelay& relay, NodeProcess& a, NodeProcess& b,
                            const std::vector<NodeProcess*>& waiting) {
        return eventually(
            [&] {
                for (auto* node : waiting) backed_off(*node);
                return relay.is_signed_in(a.id()) && relay.is_signed_in(b.id()) && relay.session_count() == 1;
            },
            kNodeWait);
    }

    std::vector<std::filesystem::path> dirs;
    std::vector<std::unique_ptr<NodeProcess>> nodes;
};

GroupState group_of(std::initializer_list<std::uint8_t> seeds) {
    std::vector<DeviceIdentity> members;
    for (auto seed : seeds) members.push_back(computer(seed).identity);
    return test_group(members);
}

// A test relay over TLS under a test CA, and the environment that the nodes
// started meanwhile inherit: its URL, and the CA as OpenSSL's trust store
// (SSL_CERT_FILE, where the system's roots are otherwise read from).
struct TlsRelay {
    explicit TlsRelay(const std::filesystem::path& dir) : certificates(relay::testing::make_test_certificates()) {
        const auto ca = dir / "ca.pem";
        std::ofstream(ca) << certificates.ca_pem;
        start(0);
        ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    }
    ~TlsRelay() {
        ::unsetenv("CORVANE_RELAY_URL");
        ::unsetenv("SSL_CERT_FILE");
    }
    // A relay on `port` (0: the system's choice) with the same certificate.
    relay::testing::TestRelay* start(std::uint16_t port) {
        relay = relay::testing::TestRelay::start({.tls_certificate_pem = certificates.server_certificate_pem,
                                                  .tls_key_pem = certificates.server_key_pem,
                                                  .port = port});
        if (relay) ::setenv("CORVANE_RELAY_URL", relay->url().c_str(), 1);
        return relay.get();
    }
    void stop() { relay.reset(); }
    relay::testing::TestCertificates certificates;
    std::unique_ptr<relay::testing::TestRelay> relay;
};

GroupState internet_group(std::initializer_list<std::uint8_t> seeds) {
    GroupState group = group_of(seeds);
    group.internet->fallback_enabled = true;
    group.internet->video_enabled = true;
    return group;
}

TEST_F(ProcessTest, JoinsRenamesAndLayoutChangesReachEveryMember) {
    auto& a = start(1, group_of({1}));
    auto& b = start(2);
    auto& c = start(3);
    join(b, a);
    const std::vector<std::string> two{a.id(), b.id()};
    EXPECT_TRUE(saved_eventually(b, [&](const auto& s) { return member_ids(s) == two; }));
    join(c, a);
    const std::vector<std::string> three{a.id(), b.id(), c.id()};
    for (auto* node : {&a, &b, &c})
        EXPECT_TRUE(saved_eventually(*node, [&](const auto& s) { return member_ids(s) == three; }));
    EXPECT_EQ(b.saved().group->secret, a.saved().group->secret);

    a.call({{"cmd", "rename_group"}, {"name", "Quiet Harbour"}});
    for (auto* node : {&b, &c})
        EXPECT_TRUE(saved_eventually(*node, [](const auto& s) { return s.group->state.name == "Quiet Harbour"; }));

    // B and C change places.
    auto layout = a.saved().group->state.layout;
    ASSERT_EQ(layout.size(), 3u);
    std::swap(layout[1].x, layout[2].x);
    std::swap(layout[1].y, layout[2].y);
    a.call({{"cmd", "update_layout"}, {"layout", codec::to_json_value(layout)}});
    const auto changed = a.saved().group->state.layout;
    for (auto* node : {&b, &c})
        EXPECT_TRUE(saved_eventually(*node, [&](const auto& s) { return s.group->state.layout == changed; }));
    const JsonValue view = c.snapshot();
    EXPECT_EQ(*view.get("group")->get("name")->as_string(), "Quiet Harbour");
}

TEST_F(ProcessTest, AMemberLeavesAndAnotherIsRemovedWithANotice) {
    const GroupState three = group_of({1, 2, 3});
    auto& a = start(1, three);
    auto& b = start(2, three);
    auto& c = start(3, three);
    for (auto* seer : {&a, &b, &c})
        for (auto* seen : {&a, &b, &c})
            if (seer != seen) meet(*seer, *seen);

    c.call("leave");
    EXPECT_FALSE(c.saved().group);
    const std::vector<std::string> two{a.id(), b.id()};
    for (auto* node : {&a, &b}) {
        EXPECT_TRUE(saved_eventually(*node, [&](const auto& s) { return member_ids(s) == two; }));
        EXPECT_EQ(node->saved().group->state.removed.size(), 1u);
    }

    a.call({{"cmd", "remove"}, {"member", b.id()}});
    EXPECT_EQ(member_ids(a.saved()), std::vector<std::string>{a.id()});
    EXPECT_EQ(a.saved().group->state.removed.size(), 2u);
    // The notice makes B leave the group by itself.
    EXPECT_TRUE(saved_eventually(b, [](const auto& s) { return !s.group; }));
    const JsonValue view = b.snapshot();
    EXPECT_TRUE(view.get("group")->is_null());
}

TEST_F(ProcessTest, TheCoordinatorGrantsALeaseThatEveryMemberApplies) {
    const GroupState two = group_of({1, 2});
    auto& a = start(1, two);
    auto& b = start(2, two);
    meet(a, b);
    meet(b, a);
    // The coordinator is the online member with the smallest id.
    auto& coordinator = a.id() < b.id() ? a : b;
    auto& viewer = a.id() < b.id() ? b : a;
    viewer.call({{"cmd", "settings"}, {"patch", JsonValue(JsonValue::Object{{"remoteViewEnabled", true}})}});

    auto lease_of = [](NodeProcess& node) -> std::optional<JsonValue> {
        const JsonValue view = node.snapshot();
        const JsonValue* lease = view.get("runtime")->get("videoLease");
        if (!lease || lease->is_null()) return std::nullopt;
        return *lease;
    };
    // The coordinator applies its grant once it is sent, which is before the
    // viewer has read it; the viewer then holds the same lease (until a
    // stream request that overtook the grant ends the view).
    std::optional<JsonValue> granted, applied;
    ASSERT_TRUE(viewed(viewer, coordinator, [&] {
        granted = lease_of(coordinator);
        applied = lease_of(viewer);
        return granted && applied == granted;
    })) << "the coordinator holds " << (granted ? write_json(*granted) : std::string("no lease"))
        << ", the viewer " << (applied ? write_json(*applied) : std::string("none"));
    EXPECT_EQ(*granted->get("viewerDeviceId")->as_string(), viewer.id());
    EXPECT_EQ(*granted->get("targetDeviceId")->as_string(), coordinator.id());
}

TEST_F(ProcessTest, AClipboardBundleReachesAMemberThatCameBack) {
    const GroupState three = group_of({1, 2, 3});
    auto& a = start(1, three);
    auto& b = start(2, three);
    auto& c = start(3, three);
    meet(a, b);
    meet(a, c);
    c.kill();

    auto copied = a.call({{"cmd", "copy"}, {"text", "hello"}});
    const std::string bundle = *copied.get("bundle")->as_string();
    EXPECT_EQ(b.calls("clipboard::apply_remote", 1), std::vector<std::string>{bundle});

    // C comes back on another port; once A knows it, a later attempt gets
    // there. A's clock moves only when told, 200 ms at a time here.
    c.restart();
    meet(a, c);
    std::vector<std::string> applied;
    ASSERT_TRUE(eventually(
        [&] {
            a.call({{"cmd", "advance"}, {"ms", JsonValue::from_uint(200)}});
            applied = c.calls("clipboard::apply_remote", 0);
            return !applied.empty();
        },
        kNodeWait));
    EXPECT_EQ(applied, std::vector<std::string>{bundle});
    EXPECT_EQ(b.calls("clipboard::apply_remote", 1).size(), 1u);
    EXPECT_EQ(c.saved().group->state.members.size(), 3u);
}

TEST_F(ProcessTest, KeysHeldForAControllerAreReleasedWhenItsChannelDies) {
    const GroupState two = group_of({1, 2});
    auto& a = start(1, two);
    auto& b = start(2, two);
    meet(a, b);
    a.call(realtime(b.id(), "ShiftLeft", true));
    a.call(realtime(b.id(), "KeyA", true));
    a.call(realtime(b.id(), "KeyA", false));
    ASSERT_EQ(b.calls("input::queue_injected_input", 3).size(), 3u);

    a.kill();
    auto injected = b.calls("input::queue_injected_input", 4);
    ASSERT_EQ(injected.size(), 4u);
    EXPECT_EQ(injected[3], R"({"Key":{"key":"ShiftLeft","down":false}})");
    const JsonValue view = b.snapshot();
    EXPECT_EQ(write_json(*view.get("runtime")->get("inputEventsReceived")), "3");
}

// Nodes that sign in to a test relay over TLS (loopback).
class RelayProcessTest : public ProcessTest {
protected:
    void SetUp() override {
#ifdef CORVANE_SANITIZED
        GTEST_SKIP() << "real processes and a relay run in the default preset only";
#endif
        tls.emplace(scratch("corvane-relay-"));
        relay = tls->relay.get();
        ASSERT_TRUE(relay);
        ASSERT_TRUE(relay->url().starts_with("wss://"));
    }
    std::optional<TlsRelay> tls;
    relay::testing::TestRelay* relay = nullptr;
};

// Two members that never meet on the local network reach each other through
// the relay; before that the relay's refusals show in the snapshot with their
// texts, and each node retries once its clock moves on. Group changes,
// real-time keys, a clipboard copy and a screen view all pass through it.
TEST_F(RelayProcessTest, MembersWithoutALocalPathMeetThroughTheRelay) {
    // B's screen, which A watches.
    corvane::testing::Xvfb screen(1920, 1080);
    ASSERT_TRUE(screen.running()) << screen.error();
    const GroupState two = internet_group({1, 2});

    struct Refusal {
        const char* name;
        std::function<void(relay::testing::TestRelay&)> set;
        std::string text;
    };
    const Refusal refusals[] = {
        {.name = "no such endpoint",
         .set = [](auto& r) { r.refuse_upgrades(relay::testing::HttpRefusal{.status = 404}); },
         .text = "The Internet relay does not support this version of Corvane"},
        {.name = "membership refused",
         .set =
             [](auto& r) {
                 r.refuse_upgrades(std::nullopt);
                 r.close_sign_ins(4003);
             },
         .text = "The relay did not accept this computer's group membership"},
        {.name = "identity clash",
         .set = [](auto& r) { r.close_sign_ins(4009); },
         .text = "Another computer is using this computer's identity"},
    };
    refusals[0].set(*relay);
    auto& a = start(1, two, {"--screen"});
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        refusal.set(*relay);
        // The longest back-off of these refusals is a minute, plus its jitter.
        std::pair<std::string, std::string> seen;
        EXPECT_TRUE(eventually(
            [&] {
                seen = relay_state(a);
                if (seen.second == refusal.text) return true;
                backed_off(a);
                return false;
            },
            kNodeWait))
            << seen.first << " " << seen.second;
        EXPECT_EQ(seen.first, "\"error\"");
    }
    relay->close_sign_ins(std::nullopt);
    auto& b = start(2, two, {"--screen"}, {"/usr/bin/env", "DISPLAY=" + screen.display()});
    ASSERT_TRUE(met_through(*relay, a, b, {&a})) << "both members signed in with one session between them";
    // The relay has A signed in a moment before A's own page says so.
    const auto connected = std::pair(std::string("\"connected\""), std::string());
    EXPECT_TRUE(eventually([&] { return relay_state(a) == connected; }, kNodeWait))
        << relay_state(a).first << " " << relay_state(a).second;
    // B learns of A's presence through the relay a moment after the session.
    std::string path;
    EXPECT_TRUE(eventually(
        [&] {
            const JsonValue view = b.snapshot();
            path = write_json(*view.get("runtime")->get("peerConnectionPaths")->get(a.id()));
            return path == "\"relay\"";
        },
        kNodeWait))
        << path;

    // A control message: the group's new name reaches B.
    a.call({{"cmd", "rename_group"}, {"name", "Far Apart"}});
    EXPECT_TRUE(saved_eventually(b, [](const auto& s) { return s.group->state.name == "Far Apart"; }));
    // Real-time input, in order.
    a.call(realtime(b.id(), "KeyA", true));
    a.call(realtime(b.id(), "KeyA", false));
    const std::vector<std::string> injected = b.calls("input::queue_injected_input", 2);
    EXPECT_EQ(injected, (std::vector<std::string>{R"({"Key":{"key":"KeyA","down":true}})",
                                                  R"({"Key":{"key":"KeyA","down":false}})"}));
    EXPECT_GT(relay->frames_forwarded(), 0u);

    // A copy on A reaches B's pasteboard (a recorder here; the delivery is the program's).
    const auto copied = a.call({{"cmd", "copy"}, {"text", "across the Internet"}});
    EXPECT_EQ(b.calls("clipboard::apply_remote", 1), std::vector<std::string>{*copied.get("bundle")->as_string()});

    // A watches B's screen: the lease, then B's frames, through the relay.
    const std::uint64_t before_view = relay->frames_forwarded();
    a.call({{"cmd", "settings"}, {"patch", JsonValue(JsonValue::Object{{"remoteViewEnabled", true}})}});
    JsonValue shown;
    // Both clocks move, 20 ms per look: the relay's pacing refills with time.
    EXPECT_TRUE(viewed(a, b, [&] {
        for (auto* node : {&a, &b}) node->call({{"cmd", "advance"}, {"ms", JsonValue::from_uint(20)}});
        shown = a.call({{"cmd", "frames"}});
        return shown.get("count") && shown.get("count")->as_number()->u >= 1;
    })) << "no frame of B's screen reached A: " << write_json(shown);
    if (shown.get("width")) {
        // B's 1920x1080 screen at the default quality.
        EXPECT_EQ(shown.get("width")->as_number()->u, 1440u);
        EXPECT_EQ(shown.get("height")->as_number()->u, 810u);
    }
    EXPECT_GT(relay->frames_forwarded(), before_view);

    // Once B is gone from the relay, input towards it is refused with the relay's text.
    b.kill();
    ASSERT_TRUE(relay->wait_until([&] { return !relay->is_signed_in(b.id()); }));
    JsonValue refused;
    EXPECT_TRUE(eventually(
        [&] {
            refused = a.call(realtime(b.id(), "KeyB", true), true);
            // The channel that broke first says "The computer went offline";
            // once the relay has told A that B left, the relay's text follows.
            const JsonValue* error = refused.get("error");
            return error && *error->as_string() != "The computer went offline";
        },
        kNodeWait));
    // A's relay client says it when it has heard that B left, the relay when
    // it is asked for a stream first: which comes first is a matter of timing.
    EXPECT_THAT(write_json(refused),
                ::testing::AnyOf(R"({"error":"the computer is not reachable through the Internet relay"})",
                                 R"({"error":"The computer is not reachable through the Internet relay"})"));
}

// Two members whose LAN connects are refused meet through the relay; once
// the LAN path is back, real-time input and group changes take it again,
// which shows from outside the relay: it reads nothing more from A, yet B
// gets everything.
TEST_F(RelayProcessTest, MembersBackOnTheLanLeaveTheRelay) {
    const GroupState two = internet_group({1, 2});
    auto& a = start(1, two);
    auto& b = start(2, two);
    auto path_to_b = [&] {
        const JsonValue view = a.snapshot();
        return write_json(*view.get("runtime")->get("peerConnectionPaths")->get(b.id()));
    };
    ASSERT_TRUE(eventually([&] { return relay->session_count() == 1 && path_to_b() == "\"relay\""; }, kNodeWait))
        << "A sees B on the relay";

    // A knows B's address, but nothing listens at the port it has.
    auto refused = b.contact();
    refused.insert_or_assign("port", JsonValue::from_uint(9));
    refused.emplace("cmd", "meet");
    a.call(refused);
    a.call(realtime(b.id(), "KeyA", true));
    a.call(realtime(b.id(), "KeyA", false));
    EXPECT_EQ(b.calls("input::queue_injected_input", 2).size(), 2u);
    a.call({{"cmd", "rename_group"}, {"name", "Far Apart"}});
    EXPECT_TRUE(saved_eventually(b, [](const auto& s) { return s.group->state.name == "Far Apart"; }));
    EXPECT_GT(relay->frames_forwarded(), 0u);

    // The LAN is back: A hears from B at its real address, which also ends
    // A's back-off for B.
    meet(a, b);
    EXPECT_EQ(path_to_b(), "\"lan\"");
    relay->stop_reading(a.id(), true);
    const std::string released = R"({"Key":{"key":"KeyB","down":false}})";
    auto injected = [&] { return b.calls("input::queue_injected_input", 0); };
    // The link leaves the relay channel once that channel has answered, or
    // after its send limit: the relay no longer reads A, so A's clock moves
    // on while a send waits, and while B waits for what the sends put on the
    // old channel meanwhile, which the LAN channel then carries again.
    auto send_moving = [&](const char* key, bool down) {
        auto command = realtime(b.id(), key, down);
        command.emplace("advanceMs", JsonValue::from_uint(100));
        a.call(std::move(command));
    };
    // The first release may still leave on the cached relay channel (and be
    // lost there); the link then moves to the LAN.
    EXPECT_TRUE(eventually(
        [&] {
            send_moving("KeyB", false);
            const auto seen = injected();
            return std::find(seen.begin(), seen.end(), released) != seen.end();
        },
        kNodeWait))
        << "no real-time input reached B over the LAN";
    const std::uint64_t forwarded = relay->frames_forwarded();
    a.call({{"cmd", "rename_group"}, {"name", "Back Home"}});
    EXPECT_TRUE(saved_eventually(b, [](const auto& s) { return s.group->state.name == "Back Home"; }));
    const std::size_t count = injected().size();
    send_moving("KeyC", true);
    const std::string pressed = R"({"Key":{"key":"KeyC","down":true}})";
    std::vector<std::string> after;
    ASSERT_TRUE(eventually(
        [&] {
            a.call({{"cmd", "advance"}, {"ms", JsonValue::from_uint(100)}});
            after = injected();
            return after.size() > count && after.back() == pressed;
        },
        kNodeWait))
        << "KeyC did not reach B";
    // Before it only releases of KeyB that the relay held back, which the
    // LAN channel carried again.
    for (std::size_t i = count; i + 1 < after.size(); ++i) EXPECT_EQ(after[i], released) << i;
    EXPECT_EQ(std::count(after.begin(), after.end(), pressed), 1);
    EXPECT_EQ(relay->frames_forwarded(), forwarded) << "the LAN traffic passed through the relay";
    EXPECT_TRUE(relay->is_signed_in(a.id()));
}

// The relay goes away under two members that have no local path and comes
// back on the same address: both sign in again by themselves, and control
// messages and real-time input flow through the new relay.
TEST_F(RelayProcessTest, MembersWithoutALocalPathReconnectThroughARestartedRelay) {
    const GroupState two = internet_group({1, 2});
    auto& a = start(1, two);
    auto& b = start(2, two);
    ASSERT_TRUE(met_through(*relay, a, b, {&a, &b})) << "the members never met through the first relay";

    const std::uint16_t port = relay->port();
    tls->stop();
    relay = nullptr;
    for (auto* node : {&a, &b})
        EXPECT_TRUE(eventually([&] { return relay_state(*node).first != "\"connected\""; }, kNodeWait))
            << "a node still shows the dead relay connected";
    relay = tls->start(port);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(met_through(*relay, a, b, {&a, &b}))
        << "the members never met again through the restarted relay: " << relay_state(a).first << " "
        << relay_state(a).second;

    a.call({{"cmd", "rename_group"}, {"name", "Relayed Again"}});
    EXPECT_TRUE(saved_eventually(b, [](const auto& s) { return s.group->state.name == "Relayed Again"; }));
    a.call(realtime(b.id(), "KeyA", true));
    a.call(realtime(b.id(), "KeyA", false));
    EXPECT_EQ(
        b.calls("input::queue_injected_input", 2),
        (std::vector<std::string>{R"({"Key":{"key":"KeyA","down":true}})", R"({"Key":{"key":"KeyA","down":false}})"}));
}

}  // namespace
}  // namespace corvane::network::testing

// Opening channels to members by purpose, one-shot sends, broadcasts, the
// video path probe and the time limit of control sends.

#include "network/tests/net_fixture.hpp"

namespace corvane::network::testing {
namespace {

class ConnectTest : public NetFixture {
protected:
    ConnectTest() {
        a = make_core("A", 1);
        b = make_core("B", 2);
        c = make_core("C", 3);
        group_together({a, b, c});
    }

    Status connect(const std::string& id, ConnectPurpose purpose) {
        auto channel = run(connect_member(a, id, purpose));
        if (!channel) return unexpected(std::move(channel).error());
        return {};
    }
    // Each policy is newer than the last, so a group push still on its way
    // from an earlier step cannot bring an older one back.
    void set_policy(bool fallback, bool video) {
        ++policy_time;
        edit_group({a, b, c}, [&](GroupState& g) {
            g.internet = GroupInternetPolicy{fallback, video, policy_time, "x"};
        });
    }
    std::uint64_t policy_time = 9;
    std::size_t lan_failures(const std::string& id) {
        return a->lan_failures.with([&](const core::LanFailureTable& t) { return t.count(id) ? t.at(id).count : 0u; });
    }

    CorePtr a, b, c;
};

TEST_F(ConnectTest, PathsFollowTrustPresenceAndTheInternetPolicy) {
    const std::string bid = b->identity().id, cid = c->identity().id;
    meet(a, b);
    a->relay_client->note_presence(cid, true);
    struct Case {
        std::string name;
        std::string target;
        ConnectPurpose purpose;
        bool fallback, video;
        std::string error;  // empty: connects
    } cases[] = {
        {"this computer", a->identity().id, ConnectPurpose::Control, true, true,
         "target is not a trusted group member"},
        {"a non-member", computer(7).identity.id, ConnectPurpose::Realtime, true, true,
         "target is not a trusted group member"},
        {"a member on the LAN", bid, ConnectPurpose::Video, false, false, ""},
        {"off the LAN without fallback", cid, ConnectPurpose::Control, false, false, "target computer is offline"},
        {"video without Internet video", cid, ConnectPurpose::Video, true, false,
         "video over the Internet is turned off"},
        // Through the relay, whose client cannot open streams in this build.
        {"control through the relay", cid, ConnectPurpose::Control, true, false, "the Internet relay is not connected"},
        {"real time through the relay", cid, ConnectPurpose::Realtime, true, false,
         "the Internet relay is not connected"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        set_policy(k.fallback, k.video);
        auto result = connect(k.target, k.purpose);
        if (k.error.empty()) {
            EXPECT_TRUE(result) << result.error().full();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), k.error);
        }
    }
    a->relay_client->note_presence(cid, false);
    auto gone = run(connect_relay(a, cid, ConnectPurpose::Control, c->identity().public_key));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "the computer is not reachable through the Internet relay");
}

TEST_F(ConnectTest, AFailedLanAttemptBacksTheMemberOff) {
    const std::string bid = b->identity().id;
    auto unreachable = endpoint_of(b);
    {
        // A port that nobody listens on any more.
        asio::ip::tcp::acceptor closed(runtime.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
        unreachable.tcp_port = closed.local_endpoint().port();
    }
    a->note_authenticated_peer(unreachable);
    // The group push that a newly seen member gets fails first.
    ASSERT_TRUE(eventually([&] { return lan_failures(bid) == 1; }));

    auto lan_error = connect(bid, ConnectPurpose::Control);
    ASSERT_FALSE(lan_error);
    EXPECT_NE(lan_error.error().full().find("could not connect to 127.0.0.1"), std::string::npos);
    EXPECT_EQ(lan_failures(bid), 2u);
    EXPECT_TRUE(a->lan_failure_active(bid));

    // Backed off and present on the relay: the relay at once, no LAN attempt.
    set_policy(true, false);
    a->relay_client->note_presence(bid, true);
    auto relayed = connect(bid, ConnectPurpose::Control);
    ASSERT_FALSE(relayed);
    EXPECT_EQ(relayed.error().message(), "the Internet relay is not connected");
    EXPECT_EQ(lan_failures(bid), 2u);

    // Backed off but not on the relay: the LAN is still tried.
    a->relay_client->note_presence(bid, false);
    EXPECT_FALSE(connect(bid, ConnectPurpose::Control));
    EXPECT_EQ(lan_failures(bid), 3u);
}

TEST_F(ConnectTest, BroadcastReachesTheMembersThatCanBeReached) {
    meet(a, b);  // C is nowhere to be seen
    protocol::ClipboardBundle bundle;
    bundle.id = "copied-once";
    bundle.origin_device_id = a->identity().id;
    bundle.text = "hello";
    run(broadcast(a, protocol::WireMessage(protocol::Clipboard{bundle})));
    auto applied = [](const CorePtr& core) { return calls(core, "clipboard::apply_remote"); };
    // The receiving channel may still be applying it.
    EXPECT_TRUE(eventually([&] { return !applied(b).empty(); }));
    EXPECT_EQ(applied(b), std::vector<std::string>{"copied-once"});
    EXPECT_TRUE(applied(c).empty());

    auto self = run(send_to_member(a, a->identity().id, protocol::WireMessage(protocol::Ping{})));
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().message(), "target is not a trusted group member");
}

TEST_F(ConnectTest, TheVideoPathProbeNeedsTheTargetsAnswer) {
    meet(a, b);
    EXPECT_TRUE(run(verify_video_path(a, b->identity().id)));
    auto offline = run(verify_video_path(a, c->identity().id));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().message(), "target computer is offline");
}

TEST_F(ConnectTest, AControlSendToAPeerThatStopsReadingEnds) {
    EXPECT_EQ(control_send_limit(0), std::chrono::seconds(10));
    EXPECT_EQ(control_send_limit(64u << 20), std::chrono::seconds(10 + 256));

    // The peer never reads: the socket buffers fill and the send must give up.
    auto pair = open_pair(computer(5), a);
    protocol::ClipboardBundle big;
    big.png = Bytes(16u << 20, 0x7f);
    const protocol::WireMessage message(protocol::Clipboard{big});
    auto sent = run(send_limited(pair.client, message, std::chrono::milliseconds(200)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "secure send timed out");

    // One-chunk messages are written at once while there is room, and wait
    // under the limit once there is none.
    auto small_pair = open_pair(computer(6), a);
    protocol::ClipboardBundle chunk;
    chunk.text = std::string(50'000, 'x');
    const protocol::WireMessage one_chunk(protocol::Clipboard{chunk});
    Status last;
    int sends = 0;
    for (; sends < 10'000 && last; ++sends)
        last = run(send_limited(small_pair.client, one_chunk, std::chrono::milliseconds(200)));
    ASSERT_FALSE(last) << sends << " sends";
    EXPECT_EQ(last.error().message(), "secure send timed out");
    EXPECT_GT(sends, 1);
}

}  // namespace
}  // namespace corvane::network::testing

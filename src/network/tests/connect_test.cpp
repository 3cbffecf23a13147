// Opening channels to members by purpose, one-shot sends, broadcasts, the
// video path probe and the time limit of control sends.

#include "network/tests/net_fixture.hpp"

#include <boost/asio/use_future.hpp>

#include <poll.h>

namespace corvane::network::testing {
namespace {

class ConnectTest : public ThreeCores {
protected:
    Status connect(const std::string& id, ConnectPurpose purpose) {
        auto channel = run(net(a).connect_member(id, purpose));
        if (!channel) return unexpected(std::move(channel).error());
        return {};
    }
};

TEST_F(ConnectTest, PathsFollowTrustPresenceAndTheInternetPolicy) {
    const std::string bid = b->identity().id, cid = c->identity().id;
    meet(a, b);
    relay_of(*a).note_presence(cid, true);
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
    relay_of(*a).note_presence(cid, false);
    auto gone = run(net(a).connect_relay(cid, ConnectPurpose::Control, c->identity().public_key));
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
    relay_of(*a).note_presence(bid, true);
    auto relayed = connect(bid, ConnectPurpose::Control);
    ASSERT_FALSE(relayed);
    EXPECT_EQ(relayed.error().message(), "the Internet relay is not connected");
    EXPECT_EQ(lan_failures(bid), 2u);

    // Backed off but not on the relay: the LAN is still tried.
    relay_of(*a).note_presence(bid, false);
    EXPECT_FALSE(connect(bid, ConnectPurpose::Control));
    EXPECT_EQ(lan_failures(bid), 3u);
}

// A member that restarted listens on a new port, which its messages tell,
// while the old one refuses: a connection tries the told place next, and the
// place that answered becomes the member's. A told place is never tried while
// the known one answers.
TEST_F(ConnectTest, WhereTheKnownPlaceRefusesTheToldOneIsTriedAndTaken) {
    const std::string bid = b->identity().id;
    auto there = endpoint_of(b);
    auto places = [&] {
        std::vector<std::uint16_t> out;
        for (const auto& p : a->member_probe_targets(bid)) out.push_back(p.tcp_port);
        return out;
    };
    auto refused = there;
    {
        asio::ip::tcp::acceptor closed(runtime.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
        refused.tcp_port = closed.local_endpoint().port();
    }
    a->note_authenticated_peer(refused);
    ASSERT_TRUE(eventually([&] { return lan_failures(bid) == 1; }));  // the group push to it
    a->note_authenticated_peer(there, core::PlaceProof::Told);
    ASSERT_EQ(places(), (std::vector<std::uint16_t>{refused.tcp_port, there.tcp_port}));

    auto connected = connect(bid, ConnectPurpose::Control);
    EXPECT_TRUE(connected) << connected.error().full();
    EXPECT_EQ(lan_failures(bid), 0u);
    EXPECT_EQ(places(), (std::vector<std::uint16_t>{there.tcp_port}));

    auto lie = there;
    lie.tcp_port = 1;
    a->note_authenticated_peer(lie, core::PlaceProof::Told);
    EXPECT_TRUE(connect(bid, ConnectPurpose::Realtime));
    EXPECT_EQ(places(), (std::vector<std::uint16_t>{there.tcp_port, 1})) << "the lie took the place that answers";
    EXPECT_EQ(lan_failures(bid), 0u);
}

TEST_F(ConnectTest, BroadcastReachesTheMembersThatCanBeReached) {
    meet(a, b);  // C is nowhere to be seen
    protocol::ClipboardBundle bundle;
    bundle.id = "copied-once";
    bundle.origin_device_id = a->identity().id;
    bundle.text = "hello";
    run(net(a).broadcast(protocol::WireMessage(protocol::Clipboard{bundle})));
    auto applied = [](const CorePtr& core) { return calls(core, "clipboard::apply_remote"); };
    // The receiving channel may still be applying it.
    EXPECT_TRUE(eventually([&] { return !applied(b).empty(); }));
    EXPECT_EQ(applied(b), std::vector<std::string>{"copied-once"});
    EXPECT_TRUE(applied(c).empty());

    auto self = run(net(a).send_to_member(a->identity().id, protocol::WireMessage(protocol::Ping{})));
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().message(), "target is not a trusted group member");
}

// A caller's time limit ends a broadcast at once: the send still under way
// is cancelled and lets go of its connection, the one made is kept.
TEST_F(ConnectTest, ATimeLimitCancelsTheSendsOfABroadcastStillUnderWay) {
    meet(a, b);
    meet_and_settle(a, c);
    // Where A now looks for C, a listener takes connections and never answers.
    asio::ip::tcp::acceptor silent(runtime.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto silent_c = endpoint_of(c);
    silent_c.tcp_port = silent.local_endpoint().port();
    a->note_authenticated_peer(silent_c);
    auto taken = silent.async_accept(asio::use_future);

    protocol::ClipboardBundle bundle;
    bundle.id = "copied-once";
    bundle.origin_device_id = a->identity().id;
    bundle.text = "hello";
    auto broadcasting = asio::co_spawn(
        strand(), within(a->clock, 1s, net(a).broadcast(protocol::WireMessage(protocol::Clipboard{bundle}))),
        asio::use_future);
    ASSERT_EQ(taken.wait_for(kWaitLimit), std::future_status::ready) << "A did not try C";
    auto socket = taken.get();
    ASSERT_TRUE(eventually([&] { return calls(b, "clipboard::apply_remote").size() == 1; }));
    EXPECT_EQ(broadcasting.wait_for(20ms), std::future_status::timeout);

    advance(1s);  // the limit, well before the handshake's own
    const bool ended = broadcasting.wait_for(kWaitLimit) == std::future_status::ready;
    if (!ended) advance(protocol::kHandshakeTimeout);
    ASSERT_TRUE(ended) << "the limit did not end the broadcast";
    EXPECT_FALSE(broadcasting.get());
    // All that comes from A's cancelled send is its first handshake message, then the end.
    socket.non_blocking(false);
    boost::system::error_code ec;
    std::vector<std::uint8_t> buffer(4096);
    for (int reads = 0; !ec && reads < 10; ++reads) {
        pollfd ready{socket.native_handle(), POLLIN, 0};
        ASSERT_GT(::poll(&ready, 1, 5000), 0) << "the connection of the cancelled send stayed open";
        socket.read_some(asio::buffer(buffer), ec);
    }
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(lan_failures(c->identity().id), 0u) << "a send cut short is no failed LAN attempt";
}

TEST_F(ConnectTest, TheVideoPathProbeNeedsTheTargetsAnswer) {
    meet(a, b);
    EXPECT_TRUE(run(net(a).verify_video_path(b->identity().id)));
    auto offline = run(net(a).verify_video_path(c->identity().id));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().message(), "target computer is offline");
}

// A control send is limited by its progress, not by its length: on a clock of
// its own (the cores' tasks leave it alone), a send that moves a little every
// 9 s goes on for as long as it takes, and one that cannot move for 10 s ends.
TEST_F(ConnectTest, AControlSendEndsOnlyWhenNothingMovesForTenSeconds) {
    auto sender_time = std::make_shared<ManualTime>();
    const Clock clock(sender_time);
    protocol::ClipboardBundle big;
    big.png = Bytes(16u << 20, 0x7f);
    const protocol::WireMessage message(protocol::Clipboard{big});
    // Until the send has ended or begun a new wait for room.
    auto ended_or_waiting = [&](std::future<Status>& sending, std::uint64_t& seen) {
        EXPECT_TRUE(eventually([&] {
            return sending.wait_for(0ms) == std::future_status::ready || sender_time->waits_begun() > seen;
        }));
        seen = sender_time->waits_begun();
        return sending.wait_for(0ms) == std::future_status::ready;
    };
    auto read_some = [](asio::ip::tcp::socket& socket, std::size_t at_least) {
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (std::size_t got = 0; got < at_least;) {
            // The last part of the message may be shorter: nothing for 1 s ends the read.
            pollfd ready{socket.native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, 1000) <= 0) return;
            boost::system::error_code ec;
            got += socket.read_some(asio::buffer(buffer), ec);
            if (ec) return;
        }
    };

    // The peer reads 256 KiB for every 9 s: 16 MiB take minutes of the clock.
    // Small socket buffers, so that each read makes room for the writer.
    auto slow = open_pair(computer(5), a);
    auto& reader = *slow.server.transport().tcp();
    reader.non_blocking(false);
    reader.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    slow.client.transport().tcp()->set_option(asio::socket_base::send_buffer_size(64 * 1024));
    auto sending = asio::co_spawn(strand(), detail::send_limited(slow.client, message, clock), asio::use_future);
    std::uint64_t seen = 0;
    int steps = 0;
    while (!ended_or_waiting(sending, seen)) {
        sender_time->advance(9s);
        read_some(reader, 256 * 1024);
        ++steps;
    }
    EXPECT_TRUE(sending.get());
    // Far longer than 10 s and 1 s for every 256 KiB, the limit by length it had.
    EXPECT_GT(steps * 9, 10 + 64);

    // The peer never reads: once the socket buffers are full, 10 s end it.
    auto stuck = open_pair(computer(6), a);
    auto blocked = asio::co_spawn(strand(), detail::send_limited(stuck.client, message, clock), asio::use_future);
    ASSERT_FALSE(ended_or_waiting(blocked, seen));
    sender_time->advance(9s);
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    sender_time->advance(1s);
    ASSERT_EQ(blocked.wait_for(kWaitLimit), std::future_status::ready);
    auto outcome = blocked.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "secure send timed out");

    // One-chunk messages are written at once while there is room and wait,
    // under the same rule, once there is none.
    auto small_pair = open_pair(computer(7), a);
    protocol::ClipboardBundle chunk;
    chunk.text = std::string(50'000, 'x');
    const protocol::WireMessage one_chunk(protocol::Clipboard{chunk});
    int sends = 0;
    for (;; ++sends) {
        ASSERT_LT(sends, 10'000);
        auto one = asio::co_spawn(strand(), detail::send_limited(small_pair.client, one_chunk, clock),
                                  asio::use_future);
        if (ended_or_waiting(one, seen)) {
            ASSERT_TRUE(one.get());
            continue;
        }
        sender_time->advance(10s);
        ASSERT_EQ(one.wait_for(kWaitLimit), std::future_status::ready);
        auto last = one.get();
        ASSERT_FALSE(last);
        EXPECT_EQ(last.error().message(), "secure send timed out");
        break;
    }
    EXPECT_GT(sends, 1);
}

}  // namespace
}  // namespace corvane::network::testing

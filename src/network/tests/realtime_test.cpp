// Real-time links between two real cores: channel reuse, the resend on a
// fresh channel, the pause rules, numbering under concurrency, held keys and
// the move to a new LAN address.

#include "model/codec/codec.hpp"
#include "network/realtime_link.hpp"
#include "network/tests/forwarder.hpp"
#include "network/tests/net_fixture.hpp"
#include "protocol/chunks.hpp"
#include "protocol/pipe.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <mutex>

namespace corvane::network::testing {
namespace {

using protocol::KeyName;

class RealtimeTest : public NetFixture {
protected:
    RealtimeTest() {
        a = make_core("A", 1);
        b = make_core("B", 2);
        group_together({a, b});
        meet_and_settle(a, b);
        bid = b->identity().id;
    }

    static protocol::DatagramEvent pointer(double x) { return protocol::InputEvent{protocol::PointerInput{x, 0.5}}; }
    static protocol::DatagramEvent key(KeyName k, bool down) {
        return protocol::InputEvent{protocol::KeyInput{protocol::Key(k), down}};
    }
    Status send(protocol::DatagramEvent event) { return run(net(a).send_realtime(bid, std::move(event))); }

    std::size_t received() { return calls(b, "input::queue_injected_input").size(); }
    std::shared_ptr<RealtimeLink> link() { return net(a).links().find(bid); }
    // The local port of the cached channel, 0 without one.
    std::uint16_t cached_port() {
        auto l = link();
        if (!l || !l->cached) return 0;
        return l->cached->channel.transport().tcp()->local_endpoint().port();
    }
    std::optional<SocketAddress> cached_remote() {
        auto l = link();
        if (!l || !l->channel_lock.try_lock()) return std::nullopt;
        AsyncMutex::Guard guard(&l->channel_lock);
        if (!l->cached) return std::nullopt;
        return l->cached->remote;
    }

    // The event as B's input records it.
    static std::string injected(const protocol::DatagramEvent& event) {
        return codec::to_json(std::get<protocol::InputEvent>(event).value);
    }
    // One poll of the upgrade: the clock moves on by 50 ms once for each wait
    // begun while it is the only one, so that the poll ends and no longer
    // limit (a connect, an answer) runs out.
    void drive_upgrade() {
        const auto begun = time->waits_begun();
        if (time->sleepers() != 1 || begun == driven_) return;
        driven_ = begun;
        advance(50ms);
    }
    void move_off_a_slow_path(bool while_held);
    void leave_a_silent_path(const std::vector<protocol::DatagramEvent>& before,
                             const std::vector<protocol::DatagramEvent>& since,
                             std::optional<protocol::DatagramEvent> released_early = std::nullopt);

    CorePtr a, b;
    std::string bid;
    std::uint64_t driven_ = 0;
};

TEST_F(RealtimeTest, TheFirstEventConnectsAndTheNextOnesReuseTheChannel) {
    ASSERT_TRUE(send(pointer(0.1)));
    const auto port = cached_port();
    ASSERT_NE(port, 0);
    for (double x : {0.2, 0.3, 0.4}) ASSERT_TRUE(send(pointer(x)));
    EXPECT_EQ(cached_port(), port);
    EXPECT_TRUE(eventually([&] { return received() == 4; }));
    EXPECT_EQ(a->input_events_sent.load(), 4u);

    // A cached channel that fails: the event goes again on a fresh one.
    link()->cached->channel.transport().tcp()->shutdown(asio::socket_base::shutdown_both);
    ASSERT_TRUE(send(pointer(0.5)));
    EXPECT_NE(cached_port(), port);
    EXPECT_TRUE(eventually([&] { return received() == 5; }));
}

// What the input sender's thread calls: an event goes at once only on a
// free, usable LAN channel with room; anything else is left to
// send_realtime, with nothing sent.
TEST_F(RealtimeTest, AnEventGoesAtOnceOnlyOnAFreeChannelThatTakesIt) {
    auto now = [&](protocol::DatagramEvent event) { return net(a).send_realtime_now(bid, event); };
    auto left = [](const core::RealtimeAttempt& r) { return std::holds_alternative<std::monostate>(r); };
    auto went = [](const core::RealtimeAttempt& r) { return std::holds_alternative<Status>(r) && std::get<Status>(r); };

    EXPECT_TRUE(left(now(pointer(0.1)))) << "no channel yet";
    ASSERT_TRUE(send(pointer(0.1)));
    EXPECT_TRUE(went(now(key(KeyName::ShiftLeft, true))));
    EXPECT_EQ(link()->held, std::vector<HeldInput>{protocol::Key(KeyName::ShiftLeft)});
    EXPECT_TRUE(went(now(key(KeyName::ShiftLeft, false))));
    EXPECT_TRUE(link()->held.empty());
    EXPECT_TRUE(eventually([&] { return received() == 3; }));
    EXPECT_EQ(a->input_events_sent.load(), 3u);

    ASSERT_TRUE(link()->channel_lock.try_lock());
    {
        AsyncMutex::Guard busy(&link()->channel_lock);
        EXPECT_TRUE(left(now(pointer(0.2)))) << "another send holds the link";
    }
    pause_sharing(a, true);
    auto paused = now(key(KeyName::KeyA, true));
    ASSERT_TRUE(std::holds_alternative<Status>(paused));
    EXPECT_EQ(std::get<Status>(paused).error().message(), "input sharing is paused on this computer");
    pause_sharing(a, false);

    // B ends the channel: the next event is left to send_realtime, which
    // takes a fresh one.
    auto l = link();
    ASSERT_TRUE(run(l->cached->channel.send_wire(protocol::MemberLeft{"another-group", "someone"})));
    ASSERT_TRUE(eventually([&] { return l->cached->channel.transport().peer_closed(); }));
    const auto sequence = a->next_sequence.load();
    EXPECT_TRUE(left(now(pointer(0.3))));
    EXPECT_EQ(a->next_sequence.load(), sequence) << "an event left to send_realtime took a number";
    ASSERT_TRUE(send(pointer(0.3)));
    EXPECT_TRUE(eventually([&] { return received() == 4; }));
}

TEST_F(RealtimeTest, PausesRefusePressesButNeverReleasesOrCursors) {
    ASSERT_TRUE(send(key(KeyName::ShiftLeft, true)));
    pause_sharing(a, true);
    const auto before = a->next_sequence.load();
    for (auto event : {key(KeyName::KeyA, true), pointer(0.2),
                       protocol::DatagramEvent(protocol::InputEvent{protocol::WheelInput{0, 1}})}) {
        auto refused = send(event);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "input sharing is paused on this computer");
    }
    EXPECT_EQ(a->next_sequence.load(), before);
    EXPECT_TRUE(send(key(KeyName::ShiftLeft, false)));
    EXPECT_TRUE(send(protocol::CursorEvent{"lease-1", 0.5, 0.5, true}));

    pause_sharing(a, false);
    a->note_authenticated_pause(bid, true);
    auto target_paused = send(key(KeyName::KeyA, true));
    ASSERT_FALSE(target_paused);
    EXPECT_EQ(target_paused.error().message(), "target computer paused input sharing");
    EXPECT_TRUE(send(key(KeyName::KeyA, false)));
}

TEST_F(RealtimeTest, EventsOfConcurrentSendersAllPassTheReplayGuard) {
    // Numbers are taken in the order events leave, so the receiver drops none.
    constexpr int kPerSender = 150;
    auto sender = [this](double base) -> Task<void> {
        for (int i = 0; i < kPerSender; ++i) co_await net(a).send_realtime(bid, pointer(base + i * 1e-4));
    };
    auto first = asio::co_spawn(strand(), sender(0.1), asio::use_future);
    auto second = asio::co_spawn(strand(), sender(0.6), asio::use_future);
    first.get();
    second.get();
    EXPECT_EQ(a->input_events_sent.load(), 2u * kPerSender);
    EXPECT_TRUE(eventually([&] { return b->input_events_received.load() == 2u * kPerSender; }));
}

TEST_F(RealtimeTest, HeldKeysAreTrackedAndABusyLinkKeepsItsChannel) {
    ASSERT_TRUE(send(key(KeyName::ShiftLeft, true)));
    ASSERT_TRUE(send(key(KeyName::KeyA, true)));
    EXPECT_EQ(link()->held.size(), 2u);
    ASSERT_TRUE(send(key(KeyName::KeyA, false)));
    EXPECT_EQ(link()->held, std::vector<HeldInput>{protocol::Key(KeyName::ShiftLeft)});

    ASSERT_TRUE(link()->channel_lock.try_lock());
    {
        AsyncMutex::Guard busy(&link()->channel_lock);
        net(a).drop_path(bid, core::ConnectionPath::Lan);
    }
    EXPECT_TRUE(link()->cached);
    net(a).drop_path(bid, core::ConnectionPath::Relay);
    EXPECT_TRUE(link()->cached);
    net(a).drop_path(bid, core::ConnectionPath::Lan);
    EXPECT_FALSE(link()->cached);
}

TEST_F(RealtimeTest, AnEventAfterTheMemberClosedTheChannelTakesANewOne) {
    ASSERT_TRUE(send(pointer(0.1)));
    ASSERT_TRUE(eventually([&] { return received() == 1; }));
    // B ends the channel: a message that it refuses, sent on it.
    auto l = link();
    ASSERT_TRUE(run(l->cached->channel.send_wire(protocol::MemberLeft{"another-group", "someone"})));
    ASSERT_TRUE(eventually([&] { return l->cached->channel.transport().peer_closed(); }));
    ASSERT_TRUE(send(pointer(0.2)));
    EXPECT_TRUE(eventually([&] { return received() == 2; })) << "the event went into the closed channel";
}

TEST_F(RealtimeTest, AMemberNoLongerFreshOnTheLanIsNotSentToThere) {
    ASSERT_TRUE(send(pointer(0.1)));
    advance(16s);
    ASSERT_TRUE(send(pointer(0.2)));  // exactly 16 s still counts
    advance(1ms);
    auto refused = send(pointer(0.3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "target computer is offline");
    EXPECT_FALSE(link()->cached);
}

TEST_F(RealtimeTest, ARelayedChannelIsLeftOnceTheMemberLeavesTheRelay) {
    // B is reached through the relay only: fallback on, no longer fresh on the LAN.
    edit_group({a}, [](GroupState& g) { g.internet = GroupInternetPolicy{true, false, 10, "x"}; });
    advance(17s);
    relay_of(*a).note_presence(bid, true);
    relay_of(*a).open = [this](const std::string&, bool) -> Result<relay::RelayPipe> {
        auto [ours, theirs] = relay::make_pipe_pair();
        b->relay_incoming_pipe(a->identity().id, std::move(theirs));
        return std::move(ours);
    };
    ASSERT_TRUE(send(pointer(0.1)));
    ASSERT_TRUE(link()->cached);
    EXPECT_EQ(link()->cached->path, core::ConnectionPath::Relay);
    EXPECT_TRUE(eventually([&] { return received() == 1; }));
    EXPECT_TRUE(run(net(a).keep_alive(bid))) << "B did not answer the keep-alive through the relay";

    relay_of(*a).note_presence(bid, false);
    auto refused = send(pointer(0.2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the computer is not reachable through the Internet relay");
    EXPECT_FALSE(link()->cached);
}

// B moves from a place whose path goes slow to its own port, with Shift still
// down (the link then moves once it is released) or with nothing held. The
// move asks B on the old channel whether it has read everything, and no event
// waits for the answer: they go on on the old channel until B answers, and
// then again on the new one. Whatever A sent reaches B once, in order, or
// B's replay guard, which goes by the numbers, would drop some.
void RealtimeTest::move_off_a_slow_path(bool while_held) {
    Forwarder old_place(strand(), b->listening_port);
    auto there = endpoint_of(b);
    there.tcp_port = old_place.port();
    a->note_authenticated_peer(there);
    ASSERT_TRUE(send(key(KeyName::ShiftLeft, true)));
    ASSERT_TRUE(eventually([&] { return received() == 1; }));
    old_place.hold();
    const SocketAddress new_place{IpAddress::v4(127, 0, 0, 1), b->listening_port};
    auto move = [&] { a->note_authenticated_peer(endpoint_of(b)); };
    auto later = [&](double x) { return asio::co_spawn(strand(), net(a).send_realtime(bid, pointer(x)), asio::use_future); };
    auto done = [](std::future<Status>& f) { return f.wait_for(0s) == std::future_status::ready; };

    if (while_held) move();
    // Shift is still down: the old channel carries on (while the move waits, once B has moved).
    ASSERT_TRUE(send(pointer(0.3)));
    EXPECT_NE(cached_remote(), new_place);
    ASSERT_TRUE(send(key(KeyName::ShiftLeft, false)));
    if (!while_held) move();
    auto during = later(0.4);
    // The move, which looks at the held keys every 50 ms of the clock, asks
    // B on the old channel; the question waits on the held path.
    ASSERT_TRUE(eventually([&] {
        drive_upgrade();
        return old_place.held_frames() >= 4;
    })) << old_place.held_frames() << " frames on the old path";
    auto next = later(0.5);
    ASSERT_TRUE(eventually([&] { return done(during) && done(next); })) << "a send waits for B's answer";
    EXPECT_TRUE(during.get());
    EXPECT_TRUE(next.get());
    EXPECT_NE(cached_remote(), new_place);

    old_place.release();
    EXPECT_TRUE(eventually([&] { return received() == 5; }));
    EXPECT_EQ(calls(b, "input::queue_injected_input"),
              (std::vector{injected(key(KeyName::ShiftLeft, true)), injected(pointer(0.3)),
                           injected(key(KeyName::ShiftLeft, false)), injected(pointer(0.4)), injected(pointer(0.5))}));
    EXPECT_TRUE(eventually([&] { return cached_remote() == new_place; }));
    EXPECT_EQ(received(), 5u);
}

TEST_F(RealtimeTest, ANewAddressIsTakenOnceTheHeldKeysAreReleased) { move_off_a_slow_path(true); }
TEST_F(RealtimeTest, AnEventToANewAddressComesAfterWhatTheOldChannelCarried) { move_off_a_slow_path(false); }

// B moves while its old place goes silent for good, as a path that died
// does: the move's question there is never answered. Once its limit has
// passed, the new channel takes over and carries again all that A sent since
// the change; B injects what A sent before the change, then `since`, then
// what A sends next, each once and in order, but for a key that the old
// channel pressed and B released (`released_early`): B releases it itself
// when the first input event comes on the new channel, and only then.
void RealtimeTest::leave_a_silent_path(const std::vector<protocol::DatagramEvent>& before,
                                       const std::vector<protocol::DatagramEvent>& since,
                                       std::optional<protocol::DatagramEvent> released_early) {
    Forwarder old_place(strand(), b->listening_port);
    auto there = endpoint_of(b);
    there.tcp_port = old_place.port();
    a->note_authenticated_peer(there);
    for (const auto& event : before) ASSERT_TRUE(send(event));
    ASSERT_TRUE(eventually([&] { return received() == before.size(); }));
    old_place.hold();
    a->note_authenticated_peer(endpoint_of(b));
    for (const auto& event : since) ASSERT_TRUE(send(event));

    const SocketAddress new_place{IpAddress::v4(127, 0, 0, 1), b->listening_port};
    // The move's polls and its wait for the answer go by while only it waits.
    ASSERT_TRUE(eventually([&] {
        if (time->sleepers() == 1) advance(50ms);
        return cached_remote() == new_place;
    })) << "the link stayed on the silent path";
    ASSERT_TRUE(send(pointer(0.5)));

    std::vector<std::string> expected;
    for (const auto& event : before) expected.push_back(injected(event));
    if (released_early) expected.push_back(injected(*released_early));
    for (const auto& event : since)
        if (!released_early || injected(event) != injected(*released_early)) expected.push_back(injected(event));
    expected.push_back(injected(pointer(0.5)));
    EXPECT_TRUE(eventually([&] { return received() >= expected.size(); }));
    EXPECT_EQ(calls(b, "input::queue_injected_input"), expected);
}

TEST_F(RealtimeTest, WhatWentOutSinceAChangeToASilentPathArrivesOnceAndInOrder) {
    leave_a_silent_path({pointer(0.1)}, {pointer(0.3), key(KeyName::KeyA, true), pointer(0.35),
                                         key(KeyName::KeyA, false), pointer(0.4)});
}
TEST_F(RealtimeTest, AKeyHeldOverAChangeToASilentPathIsReleasedOnce) {
    leave_a_silent_path({pointer(0.1), key(KeyName::ShiftLeft, true)},
                        {key(KeyName::ShiftLeft, false), pointer(0.4)});
}
TEST_F(RealtimeTest, AKeyHeldOverAChangeToASilentPathIsReleasedOnceWhenTheNewChannelBegins) {
    leave_a_silent_path({pointer(0.1), key(KeyName::ShiftLeft, true)},
                        {pointer(0.3), key(KeyName::ShiftLeft, false), pointer(0.4)},
                        key(KeyName::ShiftLeft, false));
}

// A's keep-alive and B's watch on a link through a place that goes silent
// for good, as a cut link or a frozen program does: the clock moves on 50 ms
// at a time while only the keep-alive or the watch waits, and the steps are
// counted.
class KeptAliveTest : public RealtimeTest {
protected:
    KeptAliveTest() : place(strand(), b->listening_port) {
        auto there = endpoint_of(b);
        there.tcp_port = place.port();
        a->note_authenticated_peer(there);
    }
    // Steps of 50 ms until `done`.
    int steps_until(const std::function<bool()>& done) {
        int steps = 0;
        EXPECT_TRUE(eventually([&] {
            if (done()) return true;
            if (time->sleepers() == 1) {
                advance(50ms);
                ++steps;
            }
            return false;
        }));
        return steps;
    }
    bool released_shift() { return released_shift(b); }
    bool released_shift(const CorePtr& on) {
        const auto injected = calls(on, "input::queue_injected_input");
        return std::count(injected.begin(), injected.end(), RealtimeTest::injected(key(KeyName::ShiftLeft, false))) > 0;
    }
    Forwarder place;
};

TEST_F(KeptAliveTest, AMemberThatStopsAnsweringIsTakenForGoneOnceItHasBeenSilentFor800Ms) {
    ASSERT_TRUE(send(pointer(0.1)));
    ASSERT_TRUE(run(net(a).keep_alive(bid))) << "B did not answer";
    place.hold();
    auto outcome = asio::co_spawn(strand(), net(a).keep_alive(bid), asio::use_future);
    const int steps = steps_until([&] { return outcome.wait_for(0s) == std::future_status::ready; });
    const Status silent = outcome.get();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "no answer for 800 ms");
    EXPECT_EQ(steps * 50, 800) << "the member was given up after the wrong time";
    EXPECT_EQ(cached_port(), 0) << "the unanswered channel stayed";
}

// A controller that keeps its link alive holds Shift on B: however long it
// sends nothing else, B keeps Shift down; once it goes silent, B lets go of
// it 800 ms after it last heard from it. One that never kept its link alive
// (an older build) is told apart: its keys stay until its channel ends.
TEST_F(KeptAliveTest, WhatASilentControllerHoldsIsLetGoOfOnceItHasBeenSilentFor800Ms) {
    ASSERT_TRUE(send(key(KeyName::ShiftLeft, true)));
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(run(net(a).keep_alive(bid)));
        for (int step = 0; step < 5; ++step) {
            ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; }));
            advance(50ms);
        }
    }
    EXPECT_FALSE(released_shift()) << "Shift was let go of while A kept the link alive";
    ASSERT_TRUE(run(net(a).keep_alive(bid)));
    place.hold();
    EXPECT_EQ(steps_until([&] { return released_shift(); }) * 50, 800);
}

// Input moves on from B, which A keeps alive, to C, which A's keep-alive has
// not asked yet: the channel the first event to C makes carries Shift before
// any keep-alive could come on it. C watches what it presses all the same,
// and lets go of Shift 800 ms after A went silent.
TEST_F(KeptAliveTest, WhatTheFirstChannelToTheNextMemberPressesIsLetGoOfOnceTheControllerIsSilent) {
    auto c = make_core("C", 3);
    group_together({a, b, c});
    meet_and_settle(a, c);
    Forwarder to_c(strand(), c->listening_port);
    auto there = endpoint_of(c);
    there.tcp_port = to_c.port();
    a->note_authenticated_peer(there);
    ASSERT_TRUE(send(pointer(0.1)));
    ASSERT_TRUE(run(net(a).keep_alive(bid)));
    ASSERT_TRUE(run(net(a).send_realtime(c->identity().id, key(KeyName::ShiftLeft, true))));
    ASSERT_TRUE(eventually([&] { return !calls(c, "input::queue_injected_input").empty(); }));
    ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; })) << "C does not watch what A pressed there";
    to_c.hold();
    EXPECT_EQ(steps_until([&] { return released_shift(c); }) * 50, 800);
}

// A link left idle for longer than the silence allows may have died
// meanwhile (here its place went silent while input was home): input that
// enters the member again is not sent home for what that channel cannot say,
// the member is asked on a new one.
TEST_F(KeptAliveTest, ALinkIdleForLongerThanTheSilenceIsAskedOnANewChannel) {
    ASSERT_TRUE(send(pointer(0.1)));
    ASSERT_TRUE(run(net(a).keep_alive(bid)));
    place.hold();
    a->note_authenticated_peer(endpoint_of(b));
    for (int step = 0; step < 20; ++step) {
        ASSERT_TRUE(eventually([&] { return time->sleepers() == 0; }));
        advance(50ms);
    }
    auto outcome = asio::co_spawn(strand(), net(a).keep_alive(bid), asio::use_future);
    steps_until([&] { return outcome.wait_for(0s) == std::future_status::ready; });
    const Status answered = outcome.get();
    EXPECT_TRUE(answered) << answered.error().full();
    const SocketAddress direct{IpAddress::v4(127, 0, 0, 1), b->listening_port};
    EXPECT_EQ(cached_remote(), direct) << "the member was not asked on a new channel";
}

// The LAN returns while the link stands on a path that has died and the relay
// passes on nothing from A (B still shows online there), and a failed LAN
// attempt still holds A's connects to the relay: input that enters B is not
// sent home for the relay's silence, B is asked on the LAN, where it answers,
// and the link and A's connects go there.
TEST_F(KeptAliveTest, AMemberBackOnTheLanIsAskedThereWhileTheRelayPassesNothing) {
    ASSERT_TRUE(send(pointer(0.1)));
    ASSERT_TRUE(run(net(a).keep_alive(bid)));
    place.hold();
    edit_group({a}, [](GroupState& g) { g.internet = GroupInternetPolicy{true, false, 10, "x"}; });
    std::vector<relay::RelayPipe> unread;
    relay_of(*a).note_presence(bid, true);
    relay_of(*a).open = [&](const std::string&, bool) -> Result<relay::RelayPipe> {
        auto [ours, theirs] = relay::make_pipe_pair();
        unread.push_back(std::move(theirs));
        return std::move(ours);
    };
    a->note_authenticated_peer(endpoint_of(b));
    a->record_lan_failure(bid);
    for (int step = 0; step < 20; ++step) {
        ASSERT_TRUE(eventually([&] { return time->sleepers() == 0; }));
        advance(50ms);
    }
    // The clock moves on while only A's waits run.
    auto outcome = asio::co_spawn(strand(), net(a).keep_alive(bid), asio::use_future);
    ASSERT_TRUE(eventually([&] {
        if (outcome.wait_for(0s) == std::future_status::ready) return true;
        if (time->sleepers() > 0) advance(50ms);
        return false;
    }));
    const Status answered = outcome.get();
    EXPECT_TRUE(answered) << answered.error().full();
    const SocketAddress direct{IpAddress::v4(127, 0, 0, 1), b->listening_port};
    EXPECT_EQ(cached_remote(), direct) << "the link did not move to the LAN";
    EXPECT_FALSE(a->lan_failure_active(bid));
}

TEST_F(KeptAliveTest, KeysOfAControllerThatNeverKeptItsLinkAliveWaitForTheChannelsEnd) {
    ASSERT_TRUE(send(key(KeyName::ShiftLeft, true)));
    ASSERT_TRUE(eventually([&] { return received() == 1; }));
    place.hold();
    for (int step = 0; step < 60; ++step) {
        ASSERT_TRUE(eventually([&] { return time->sleepers() == 0; }));
        advance(50ms);
    }
    EXPECT_FALSE(released_shift());
}

}  // namespace
}  // namespace corvane::network::testing

// The time rules of the peer connections on the injectable clock: connect
// limits and back-off, the listener with silent and resetting clients, the
// relay heartbeat's limit and schedule, and the clipboard delivery's schedule.

#include "network/tests/net_fixture.hpp"

#include "base/tests/started_program.hpp"
#include "core/sockets.hpp"
#include "network/inbound.hpp"
#include "protocol/chunks.hpp"
#include "protocol/handshake.hpp"
#include "protocol/keys.hpp"
#include "protocol/limits.hpp"
#include "protocol/noise/noise.hpp"
#include "protocol/messaging.hpp"
#include "protocol/pipe.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>

namespace corvane::network::testing {
namespace {

// Streams a core's relay opens end at the test, which keeps the far ends.
class FarEnds {
public:
    void take_streams_of(const CorePtr& core) {
        relay_of(*core).open = [this](const std::string&, bool) -> Result<relay::RelayPipe> {
            auto [ours, theirs] = relay::make_pipe_pair();
            std::lock_guard lock(mutex_);
            ends_.push_back(std::move(theirs));
            return std::move(ours);
        };
    }
    // The oldest far end not taken yet, once there is one.
    std::optional<relay::RelayPipe> take() {
        std::optional<relay::RelayPipe> out;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex_);
            if (ends_.empty()) return false;
            out.emplace(std::move(ends_.front()));
            ends_.erase(ends_.begin());
            return true;
        }));
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<relay::RelayPipe> ends_;
};

class LimitsTest : public ThreeCores {
protected:
    LimitsTest() {
        bid = b->identity().id;
        cid = c->identity().id;
    }
    void relay_to_test() { far_ends.take_streams_of(a); }
    std::optional<relay::RelayPipe> take_far_end() { return far_ends.take(); }
    // Runs on the runtime without waiting for it.
    template <typename T>
    std::future<std::optional<T>> launch(Task<T> task) {
        return asio::co_spawn(strand(), corvane::detail::boxed(std::move(task)), asio::use_future);
    }
    // Until at least `n` waits on the clock are pending.
    bool sleeping(std::size_t n) {
        return eventually([&] { return time->sleepers() >= n; });
    }

    // What ended a connect begun at the clock's present instant: `limit` of
    // the clock after it began, and not a moment earlier. The attempt waits
    // for that instant; the cores' other waits come and go meanwhile.
    std::string ended_after(std::future<std::optional<Result<protocol::SecureChannel>>>& attempt,
                            std::chrono::milliseconds limit) {
        const auto deadline = time->mono() + limit;
        EXPECT_TRUE(eventually([&] { return time->sleepers_at(deadline) > 0; })) << "no wait for the limit";
        advance(limit - 1ms);
        EXPECT_NE(attempt.wait_for(20ms), std::future_status::ready) << "ended early";
        advance(1ms);
        if (attempt.wait_for(5s) != std::future_status::ready) return "still running";
        auto result = std::move(*attempt.get());
        return result ? "connected" : result.error().message();
    }

    // A channel to A from `key`, its first Ping answered.
    std::optional<protocol::SecureChannel> pinged(const protocol::PrivateKey& key) {
        auto channel = run(protocol::initiate_with_timeout(endpoint_of(a), key, 5s));
        if (!channel) return std::nullopt;
        const protocol::WireMessage ping(protocol::Ping{1, {}, {}});
        if (!run(channel->send_wire(ping))) return std::nullopt;
        auto pong = run(within(Clock{}, 5s, channel->receive_wire()));
        if (!pong || !*pong || !**pong) return std::nullopt;
        return std::move(*channel);
    }

    // One chunk of a message, sealed and written as its own frame.
    bool send_chunk(protocol::SecureChannel& channel, std::span<const std::uint8_t> data, std::uint8_t flag) {
        Bytes sealed;
        if (!protocol::seal_chunk(channel.noise(), data, flag, sealed)) return false;
        return run(protocol::write_frame(*channel.transport().tcp(), sealed)).has_value();
    }
    // A message from B of two chunks, encoded.
    Bytes two_chunks_from_b(protocol::WireMessage message) { return protocol::encode_wire(message).value(); }
    static protocol::ClipboardBundle copy_of(std::string id, std::string origin) {
        protocol::ClipboardBundle bundle;
        bundle.id = std::move(id);
        bundle.origin_device_id = std::move(origin);
        bundle.text = std::string(protocol::kChunkDataSize + 100, 'x');
        return bundle;
    }

    std::string bid, cid;
    FarEnds far_ends;
};

TEST_F(LimitsTest, RealTimeConnectsGiveUpOnTheLanAfter750MsAndOnTheRelayAfter2s) {
    // B's place on the LAN accepts connections and never answers.
    asio::ip::tcp::acceptor silent(runtime.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto place = endpoint_of(b);
    place.tcp_port = silent.local_endpoint().port();
    place.last_seen = time->mono();
    place.last_lan_contact = time->mono();
    // Put in place directly: a newly seen member would also get a group push.
    a->peers.with([&](core::PeerTable& t) { t[bid] = place; });

    auto taken = silent.async_accept(asio::use_future);
    auto lan = launch(net(a).connect_member(bid, ConnectPurpose::Realtime));
    // The connect has its own wait: the limit counts once the first
    // handshake message has come.
    ASSERT_EQ(taken.wait_for(kWaitLimit), std::future_status::ready) << "A did not try B's place";
    auto socket = taken.get();
    char byte = 0;
    ASSERT_EQ(socket.async_read_some(asio::buffer(&byte, 1), asio::use_future).wait_for(kWaitLimit),
              std::future_status::ready);
    EXPECT_EQ(ended_after(lan, 750ms), "secure handshake timed out");
    // The failure backs the LAN off for 15 s.
    EXPECT_TRUE(a->lan_failure_active(bid));

    // Backed off and present on the relay: the relay at once, for 2 s.
    set_policy(true, false);
    relay_of(*a).note_presence(bid, true);
    relay_to_test();
    auto relayed = launch(net(a).connect_member(bid, ConnectPurpose::Realtime));
    auto far = take_far_end();  // never answered
    EXPECT_EQ(ended_after(relayed, 2000ms), "the Internet relay did not connect in time");

    // 15 s after the failure the back-off is over and the LAN is tried again.
    advance(12999ms);
    EXPECT_TRUE(a->lan_failure_active(bid));
    advance(1ms);
    EXPECT_FALSE(a->lan_failure_active(bid));
}

// B's place has a full queue: the first try to connect is dropped and the
// system tries again a second later (real time), once the test has made room
// and the clock has moved. A real-time connect has 750 ms for the connect and
// the handshake's answer together; the others have their limit for each.
TEST_F(LimitsTest, ARealTimeConnectHasOneLimitForConnectAndHandshakeAndTheOthersOneForEach) {
    struct Case {
        ConnectPurpose purpose;
        std::chrono::milliseconds limit, connecting, answer_left;
    };
    const Case cases[] = {
        {ConnectPurpose::Realtime, 750ms, 500ms, 250ms},
        {ConnectPurpose::Control, 4000ms, 3000ms, 4000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "purpose " << static_cast<int>(c.purpose));
        asio::ip::tcp::acceptor full(runtime.executor());
        full.open(asio::ip::tcp::v4());
        full.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        full.listen(0);
        asio::ip::tcp::socket filler(runtime.executor());
        filler.connect(full.local_endpoint());
        auto place = endpoint_of(b);
        place.tcp_port = full.local_endpoint().port();
        place.last_seen = time->mono();
        place.last_lan_contact = time->mono();
        a->peers.with([&](core::PeerTable& t) { t[bid] = place; });

        const MonoTime start = time->mono();
        auto attempt = launch(net(a).connect_member(bid, c.purpose));
        ASSERT_TRUE(eventually([&] { return time->sleepers_at(start + c.limit) > 0; })) << "the connect does not wait";
        advance(c.connecting);
        full.accept().close();
        auto taken = full.async_accept(asio::use_future);
        ASSERT_EQ(taken.wait_for(kWaitLimit), std::future_status::ready) << "A did not connect again";
        auto socket = taken.get();
        char byte = 0;
        ASSERT_EQ(socket.async_read_some(asio::buffer(&byte, 1), asio::use_future).wait_for(kWaitLimit),
                  std::future_status::ready);
        EXPECT_EQ(ended_after(attempt, c.answer_left), "secure handshake timed out");
    }
}

TEST_F(LimitsTest, ATimedOutRelayHeartbeatClosesItsStream) {
    set_policy(true, false);
    relay_of(*a).note_presence(cid, true);
    relay_to_test();
    net(a).send_relay_heartbeat(cid);
    // The test plays C: it takes the channel and the ping and never answers.
    auto far = take_far_end();
    ASSERT_TRUE(far);
    auto accepted = run(protocol::accept_relay(std::move(*far), protocol::PrivateKey(computer(3).private_key)));
    ASSERT_TRUE(accepted) << accepted.error().full();
    auto ping = run(accepted->channel.receive_wire());
    ASSERT_TRUE(ping && *ping && std::holds_alternative<protocol::Ping>(**ping));
    advance(8s);
    auto end = run(within(Clock{}, 5s, accepted->channel.receive_wire()));
    ASSERT_TRUE(end) << "the heartbeat's stream is still open";
    EXPECT_TRUE(*end && !**end);
}

TEST_F(LimitsTest, ASilentClientIsDroppedAfterFourSeconds) {
    const std::size_t idle = time->sleepers();
    asio::ip::tcp::socket client(runtime.executor());
    client.connect({asio::ip::make_address_v4("127.0.0.1"), a->listening_port});
    ASSERT_TRUE(sleeping(idle + 1)) << "the core should wait for the handshake";
    advance(3999ms);
    std::uint8_t byte = 0;
    EXPECT_LT(::recv(client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 0) << "dropped too early";
    advance(1ms);
    auto read = [&]() -> Task<std::size_t> {
        boost::system::error_code ec;
        co_return co_await client.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    };
    auto ended = run(within(Clock{}, 5s, read()));
    ASSERT_TRUE(ended) << "the silent client is still connected";
    EXPECT_EQ(*ended, 0u);
}

TEST_F(LimitsTest, AStrangersQuietChannelIsClosedAfterFiveSecondsAndAMembersStaysOpen) {
    const std::size_t idle = time->sleepers();
    auto stranger = pinged(protocol::PrivateKey(computer(9).private_key));
    auto member = pinged(b->static_private_key());
    ASSERT_TRUE(stranger && member);
    ASSERT_TRUE(eventually([&] { return net(a).inbound().strangers() == 1; }));
    ASSERT_TRUE(sleeping(idle + 1)) << "the stranger's channel should wait on the clock";
    auto closed = [&](protocol::SecureChannel& channel) {
        auto read = run(within(Clock{}, 200ms, channel.receive_wire()));
        return read && !(*read && **read);
    };
    advance(4999ms);
    EXPECT_FALSE(closed(*stranger)) << "closed early";
    advance(1ms);
    EXPECT_TRUE(eventually([&] { return closed(*stranger); })) << "a stranger's quiet channel stays open";
    EXPECT_TRUE(eventually([&] { return net(a).inbound().strangers() == 0; })) << "its place was not given back";
    advance(60s);
    EXPECT_FALSE(closed(*member)) << "a member's quiet channel was closed";
}

// A program this one starts (the page's web processes get every descriptor
// not closed on exec) holds neither end of a channel: each side's close
// still reaches the other.
TEST_F(LimitsTest, AProgramStartedWhileChannelsAreOpenKeepsNoneOfTheirEnds) {
    auto ours_closes = pinged(protocol::PrivateKey(computer(9).private_key));
    auto a_closes = pinged(protocol::PrivateKey(computer(10).private_key));
    ASSERT_TRUE(ours_closes && a_closes);
    ASSERT_TRUE(eventually([&] { return net(a).inbound().strangers() == 2; }));
    const corvane::testing::StartedProgram program;
    ASSERT_TRUE(program.started());

    // The end this side connected: A sees it close, with its clock standing.
    ours_closes->transport().close();
    EXPECT_TRUE(eventually([&] { return net(a).inbound().strangers() == 1; })) << "A never saw the channel close";
    // The end A accepted: once A has read our end it closes, and we see it.
    ASSERT_TRUE(a_closes->transport().tcp());
    a_closes->transport().tcp()->shutdown(asio::socket_base::shutdown_send);
    ASSERT_TRUE(eventually([&] { return net(a).inbound().strangers() == 0; })) << "A's loop never ended";
    auto read = run(within(Clock{}, 5s, a_closes->receive_wire()));
    ASSERT_TRUE(read) << "A's close never reached this side";
    EXPECT_FALSE(*read && **read);
}

TEST_F(LimitsTest, ANewerStrangerTakesTheOldestPlaceOfItsAddress) {
    std::vector<protocol::SecureChannel> held;
    for (std::uint8_t seed = 10; seed < 10 + InboundCaps{}.strangers_per_address; ++seed) {
        auto channel = pinged(protocol::PrivateKey(computer(seed).private_key));
        ASSERT_TRUE(channel);
        held.push_back(std::move(*channel));
    }
    auto newer = pinged(protocol::PrivateKey(computer(30).private_key));
    ASSERT_TRUE(newer) << "the newest stranger was not served";
    auto read = run(within(Clock{}, 5s, held.front().receive_wire()));
    ASSERT_TRUE(read) << "the oldest channel of the address is still open";
    EXPECT_FALSE(*read && **read);
    for (std::size_t i = 1; i < held.size(); ++i) {
        auto other = run(within(Clock{}, 100ms, held[i].receive_wire()));
        EXPECT_FALSE(other) << "channel " << i << " lost its place too";
    }
    // Members hold no place: B still gets its answer.
    EXPECT_TRUE(pinged(b->static_private_key()));
}

TEST(InboundLimits, StrangersHoldAFewPlacesPerAddressAndInAllTheOldestGivingWay) {
    InboundLimits limits({.handshakes_per_address = 2, .strangers_per_address = 2, .strangers = 3});
    const auto x = IpAddress::v4(10, 0, 0, 1), y = IpAddress::v4(10, 0, 0, 2), z = IpAddress::v4(10, 0, 0, 3);
    Runtime runtime(1);
    // Whether the place was told to give way (a wait that ends at once).
    auto told = [&](const std::shared_ptr<InboundLimits::Place>& p) {
        return block_on(asio::make_strand(runtime.executor()), p->evicted.wait_until(Clock{}, MonoTime{}));
    };
    auto x1 = limits.admit_stranger(x), x2 = limits.admit_stranger(x);
    auto x3 = limits.admit_stranger(x);  // beyond the share of x: x1 goes
    EXPECT_TRUE(told(x1));
    EXPECT_FALSE(told(x2));
    auto y1 = limits.admit_stranger(y);
    auto z1 = limits.admit_stranger(z);  // beyond the cap: the oldest of all, x2, goes
    EXPECT_TRUE(told(x2));
    EXPECT_FALSE(told(x3) || told(y1) || told(z1));
    EXPECT_EQ(limits.strangers(), 3u);
    z1.reset();
    EXPECT_EQ(limits.strangers(), 2u) << "a dropped place is given back";

    const auto elsewhere = InboundLimits::Origin::Elsewhere;
    auto h1 = limits.begin_handshake(x, elsewhere, MonoTime{}), h2 = limits.begin_handshake(x, elsewhere, MonoTime{});
    EXPECT_TRUE(h1 && h2);
    EXPECT_FALSE(limits.begin_handshake(x, elsewhere, MonoTime{})) << "a third handshake of one address at once";
    EXPECT_TRUE(limits.begin_handshake(y, elsewhere, MonoTime{})) << "another address is not held up";
    EXPECT_FALSE(limits.begin_handshake(x, elsewhere, MonoTime{}).strangers_budget_spent)
        << "an address over its share is no sign of a flood";
    h1.hold.reset();
    EXPECT_TRUE(limits.begin_handshake(x, elsewhere, MonoTime{}));
}

// Any number of addresses share one budget of handshakes, in progress and a
// second; a member's place is served outside it.
TEST(InboundLimits, HandshakesFromElsewhereThanAMembersPlaceShareOneBudget) {
    InboundLimits limits({.stranger_handshakes = 4, .stranger_handshakes_per_second = 8});
    const auto elsewhere = InboundLimits::Origin::Elsewhere, member = InboundLimits::Origin::MemberPlace;
    MonoTime now{};
    std::uint8_t next = 1;
    auto begin = [&](InboundLimits::Origin origin) {
        return limits.begin_handshake(IpAddress::v4(10, 0, 1, next++), origin, now);
    };
    std::vector<InboundLimits::Handshake> held;
    for (int i = 0; i < 4; ++i) held.push_back(begin(elsewhere));
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& h) { return static_cast<bool>(h); }));
    const auto fifth = begin(elsewhere);
    EXPECT_FALSE(fifth) << "a fifth at once, from a fifth address";
    EXPECT_TRUE(fifth.strangers_budget_spent);
    std::vector<InboundLimits::Handshake> members;
    for (int i = 0; i < 10; ++i) members.push_back(begin(member));
    EXPECT_TRUE(std::all_of(members.begin(), members.end(), [](const auto& h) { return static_cast<bool>(h); }))
        << "a member's place waited for the strangers";

    held.clear();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(begin(elsewhere)) << "handshake " << 5 + i << " of the first second";
    EXPECT_FALSE(begin(elsewhere)) << "a ninth in the first second";
    now += 124ms;
    EXPECT_FALSE(begin(elsewhere)) << "one more before an eighth of a second";
    now += 1ms;
    EXPECT_TRUE(begin(elsewhere));
    EXPECT_FALSE(begin(elsewhere));
    now += 10s;
    for (int i = 0; i < 4; ++i) held.push_back(begin(elsewhere));
    EXPECT_TRUE(static_cast<bool>(held.back())) << "a quiet while gives the whole budget back";
    EXPECT_FALSE(begin(elsewhere)) << "but no more at once than its share";
}

TEST(InboundLimits, AMembersProvenChannelsHoldAFewPlacesOfItsOwnTheOldestGivingWay) {
    InboundLimits limits({.strangers_per_address = 1, .strangers = 1, .channels_per_member = 2});
    int closed = 0;
    auto b1 = limits.admit_member("b");
    b1->on_eviction([&] { ++closed; });
    auto b2 = limits.admit_member("b");
    auto c1 = limits.admit_member("c");
    // Strangers that crowd each other out move no member.
    auto x1 = limits.admit_stranger(IpAddress::v4(10, 0, 0, 1));
    auto y1 = limits.admit_stranger(IpAddress::v4(10, 0, 0, 2));
    EXPECT_EQ(limits.strangers(), 1u);
    EXPECT_EQ(limits.member_channels("b"), 2u);
    EXPECT_EQ(closed, 0);
    auto b3 = limits.admit_member("b");  // beyond b's share: its oldest goes
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(limits.member_channels("b"), 2u);
    EXPECT_EQ(limits.member_channels("c"), 1u) << "another member gave way";
    int late = 0;
    b1->on_eviction([&] { ++late; });
    EXPECT_EQ(late, 1) << "a closing set on a place already given away runs at once";
    b2.reset();
    EXPECT_EQ(limits.member_channels("b"), 1u) << "a dropped place is given back";
}

TEST(InboundLimits, WhatAMessageMayHoldFollowsItsSenderAndItsKind) {
    using protocol::kind_index;
    const std::size_t chunk = protocol::kChunkDataSize;
    struct Case {
        std::optional<std::size_t> kind;
        Standing sender;
        std::size_t limit;
    };
    const Case cases[] = {
        {kind_index<protocol::Clipboard>, Standing::Member, protocol::kMaxSecureMessageSize},
        {kind_index<protocol::Clipboard>, Standing::Stranger, chunk},
        {kind_index<protocol::Clipboard>, Standing::AwaitedDecider, chunk},
        {kind_index<protocol::VideoFrame>, Standing::Member, 16u << 20},
        {kind_index<protocol::GroupSync>, Standing::Member, 2u << 20},
        {kind_index<protocol::GroupSync>, Standing::AwaitedDecider, chunk},
        {kind_index<protocol::JoinDecision>, Standing::AwaitedDecider, 2u << 20},
        {kind_index<protocol::JoinDecision>, Standing::Stranger, chunk},
        {kind_index<protocol::JoinRequestMessage>, Standing::Stranger, chunk},
        {kind_index<protocol::Ping>, Standing::Member, chunk},
        {kind_index<protocol::Realtime>, Standing::Member, chunk},
        {std::nullopt, Standing::Member, chunk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << (c.kind ? *c.kind : 99) << ", sender " << static_cast<int>(c.sender));
        EXPECT_EQ(inbound_message_limit(c.kind, c.sender), c.limit);
    }
}

// Anyone can replay a member's first handshake message, captured from one of
// its heartbeats: this computer answers each copy as it would the member,
// but holds such a channel only as a stranger's until the member's session
// shows in a message, while the member's own channels go on.
TEST_F(LimitsTest, ARecordedFirstHandshakeMessageHoldsAChannelOnlyAsAStrangersDoes) {
    auto a_key = protocol::decode_key(a->identity().public_key).value();
    auto handshake = protocol::noise::HandshakeState::initiator(b->static_private_key().bytes(), a_key).value();
    std::array<std::uint8_t, protocol::kHandshakeBufferSize> buffer{};
    const Bytes recorded(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(
                                                            handshake.write_message({}, buffer).value()));
    const std::size_t copies = 10, share = InboundCaps{}.strangers_per_address;
    const std::size_t idle = time->sleepers();
    std::vector<asio::ip::tcp::socket> replays;
    for (std::size_t i = 0; i < copies; ++i) {
        asio::ip::tcp::socket replay(runtime.executor());
        replay.connect({asio::ip::make_address_v4("127.0.0.1"), a->listening_port});
        ASSERT_TRUE(run(protocol::write_frame(replay, recorded)));
        auto answer = run(protocol::read_frame(replay));
        ASSERT_TRUE(answer && *answer) << "copy " << i << " was not answered";
        replays.push_back(std::move(replay));
    }
    // Whether A has closed a replayed channel (it never sends on one).
    auto closed = [&](asio::ip::tcp::socket& replay) {
        return run(within(Clock{}, 200ms, protocol::read_frame(replay))).has_value();
    };
    auto closed_copies = [&] {
        return std::size_t(std::count_if(replays.begin(), replays.end(), closed));
    };
    // Each copy took a stranger's place of the replayer's address: the older
    // ones gave way. Which are older goes by when each took its place, after
    // its answer, so a copy may overtake the one before it.
    EXPECT_TRUE(eventually([&] { return net(a).inbound().strangers() == share; }));
    ASSERT_TRUE(sleeping(idle + share)) << "the held copies should wait on the clock";
    EXPECT_TRUE(eventually([&] { return closed_copies() == copies - share; })) << "more copies held than places";

    // B itself gets through meanwhile, and its channel holds a place of B's.
    auto member = pinged(b->static_private_key());
    ASSERT_TRUE(member) << "B's own channel failed";
    EXPECT_TRUE(eventually([&] { return net(a).inbound().member_channels(bid) == 1; }));
    advance(kStrangerIdle);
    EXPECT_TRUE(eventually([&] { return closed_copies() == copies; })) << "copies still held after the idle limit";
    EXPECT_TRUE(eventually([&] { return net(a).inbound().strangers() == 0; }));
    advance(60s);
    const protocol::WireMessage ping(protocol::Ping{2, {}, {}});
    ASSERT_TRUE(run(member->send_wire(ping)));
    auto pong = run(within(Clock{}, 5s, member->receive_wire()));
    EXPECT_TRUE(pong && *pong && **pong) << "B's quiet channel was closed";
}

// A flood of B's recorded first handshake message from 60 addresses, each
// copy on a stranger's place, never takes the place of B's own channels: one
// from B's known place holds a place of B's from its start, and one from
// elsewhere holds one as soon as its first chunk decrypts, in the middle of
// its first message, which then lands.
TEST_F(LimitsTest, AFloodFromManyAddressesTakesNoPlaceOfAMembersChannel) {
    meet_and_settle(a, b);
    auto a_key = protocol::decode_key(a->identity().public_key).value();
    auto handshake = protocol::noise::HandshakeState::initiator(b->static_private_key().bytes(), a_key).value();
    std::array<std::uint8_t, protocol::kHandshakeBufferSize> buffer{};
    const Bytes recorded(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(
                                                            handshake.write_message({}, buffer).value()));
    std::vector<asio::ip::tcp::socket> copies;
    auto flood = [&](std::uint8_t first) {
        // Within the strangers' budget of handshakes a second, and beyond their places.
        for (std::uint8_t n = first; n < first + 60; ++n) {
            asio::ip::tcp::socket copy(runtime.executor());
            copy.open(asio::ip::tcp::v4());
            copy.bind({asio::ip::make_address_v4(fmt::format("127.0.0.{}", n)), 0});
            copy.connect({asio::ip::make_address_v4("127.0.0.1"), a->listening_port});
            ASSERT_TRUE(run(protocol::write_frame(copy, recorded)));
            auto answer = run(protocol::read_frame(copy));
            ASSERT_TRUE(answer && *answer) << "copy from 127.0.0." << int(n) << " was not answered";
            copies.push_back(std::move(copy));
        }
        EXPECT_TRUE(eventually([&] { return net(a).inbound().strangers() == InboundCaps{}.strangers; }));
    };
    auto ping = [&](protocol::SecureChannel& channel) {
        const protocol::WireMessage ping(protocol::Ping{7, {}, {}});
        if (!run(channel.send_wire(ping))) return false;
        auto pong = run(within(Clock{}, 5s, channel.receive_wire()));
        return pong && *pong && **pong;
    };

    auto from_place = run(protocol::initiate_with_timeout(endpoint_of(a), b->static_private_key(), 5s));
    ASSERT_TRUE(from_place);
    ASSERT_TRUE(eventually([&] { return net(a).inbound().member_channels(bid) == 1; }))
        << "B's channel from its place waits on a stranger's place";
    ASSERT_NO_FATAL_FAILURE(flood(2));
    EXPECT_TRUE(ping(*from_place)) << "the flood took the place of B's channel from its place";

    // B's copy from elsewhere: its first chunk makes the channel B's.
    advance(1s);  // the strangers' budget of handshakes comes back
    protocol::set_outgoing_address(asio::ip::make_address_v4("127.0.0.200"));
    auto elsewhere = run(protocol::initiate_with_timeout(endpoint_of(a), b->static_private_key(), 5s));
    protocol::set_outgoing_address(std::nullopt);
    ASSERT_TRUE(elsewhere);
    const auto bundle = copy_of("through the flood", bid);
    const Bytes message = two_chunks_from_b(protocol::Clipboard{bundle});
    ASSERT_TRUE(send_chunk(*elsewhere, std::span(message).first(protocol::kChunkDataSize), protocol::kMoreChunks));
    EXPECT_TRUE(eventually([&] { return net(a).inbound().member_channels(bid) == 2; }))
        << "a first decrypted chunk did not make the channel B's";
    advance(1s);
    ASSERT_NO_FATAL_FAILURE(flood(70));
    ASSERT_TRUE(send_chunk(*elsewhere, std::span(message).subspan(protocol::kChunkDataSize), protocol::kFinalChunk));
    EXPECT_TRUE(eventually([&] { return calls(a, "clipboard::apply_remote") == std::vector<std::string>{bundle.id}; }))
        << "B's copy did not land";
    EXPECT_TRUE(ping(*from_place));
}

// Once the strangers' budget of handshakes is spent, A's system drops their
// connections before any work is spent on them, for a second of A's clock,
// while a member's place still connects at once.
TEST_F(LimitsTest, ASpentStrangersBudgetKeepsTheirConnectionsOutWhileMembersGetIn) {
    meet_and_settle(a, b);
    auto from = [&](std::uint8_t n) {
        asio::ip::tcp::socket s(runtime.executor());
        s.open(asio::ip::tcp::v4());
        s.bind({asio::ip::make_address_v4(fmt::format("127.0.0.{}", n)), 0});
        s.non_blocking(true);
        const asio::ip::tcp::endpoint to{asio::ip::make_address_v4("127.0.0.1"), a->listening_port};
        (void)::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size()));  // under way
        return s;
    };
    auto connected = [](asio::ip::tcp::socket& s, std::chrono::milliseconds wait) {
        pollfd p{s.native_handle(), POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
               ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    };
    // Strangers' connections that never begin their handshake: each one's
    // wait holds a handshake, up to the budget's share at once.
    std::vector<asio::ip::tcp::socket> strangers;
    for (std::uint8_t n = 2; n < 2 + InboundCaps{}.stranger_handshakes; ++n) {
        strangers.push_back(from(n));
        ASSERT_TRUE(connected(strangers.back(), 5000ms));
    }
    ASSERT_TRUE(eventually([&] { return net(a).inbound().handshakes() == InboundCaps{}.stranger_handshakes; }));
    auto over = from(100);  // taken by the system, then reset by A: the gate shuts
    pollfd reset{over.native_handle(), POLLIN, 0};
    std::uint8_t byte = 0;
    ASSERT_TRUE(::poll(&reset, 1, 5000) == 1 && ::recv(over.native_handle(), &byte, 1, 0) < 0) << "A took it";
    auto shut_out = from(101);
    EXPECT_FALSE(connected(shut_out, 300ms)) << "a stranger got in while the gate was shut";
    EXPECT_TRUE(pinged(b->static_private_key())) << "B's place was kept out with the strangers";

    strangers.clear();
    ASSERT_TRUE(eventually([&] { return net(a).inbound().handshakes() == 0; }));
    advance(kStrangersShutOut);
    EXPECT_TRUE(connected(shut_out, 5000ms)) << "the gate stayed shut";
}

// The coordinator's grant is over, and the coordinator holds the lease, once
// the grant is written to every member: a member that reads it and keeps the
// channel open does not hold it back, and the viewer's stream request that
// follows its reading finds the lease.
TEST_F(LimitsTest, ACoordinatorsGrantWaitsForNoMemberToCloseItsChannel) {
    meet_and_settle(a, b);
    meet_and_settle(a, c);
    std::vector<CorePtr> all{a, b, c};
    const auto coordinator = a->coordinator_id();
    ASSERT_TRUE(coordinator);
    CorePtr granter, viewer;
    std::uint8_t reader_seed = 0;
    for (std::uint8_t seed = 1; seed <= 3; ++seed) {
        const auto& core = all[seed - 1];
        if (core->identity().id == *coordinator) granter = core;
        else if (!viewer) viewer = core;
        else reader_seed = seed;
    }
    ASSERT_TRUE(granter && viewer && reader_seed) << "no coordinator among the cores";
    // A viewer with remote view off would take the lease back at once.
    ASSERT_TRUE(viewer->update_state([](storage::PersistedState& s) -> Status {
        s.settings.remote_view_enabled = true;
        return {};
    }));
    if (granter != a) {
        meet_and_settle(granter, a == viewer ? c : a);
        meet_and_settle(granter, viewer);
    }
    // The third member's place: the test reads the grant there and keeps the channel open.
    asio::ip::tcp::acceptor reading(runtime.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto place = endpoint_of(all[reader_seed - 1]);
    place.tcp_port = reading.local_endpoint().port();
    place.last_seen = time->mono();
    place.last_lan_contact = time->mono();
    granter->peers.with([&](core::PeerTable& t) { t[place.identity.id] = place; });
    // The acceptor moves into the task, which may outlive the test's scope when an assertion ends it.
    auto read_and_hold = [](asio::ip::tcp::acceptor at,
                            protocol::PrivateKey key) -> Task<std::optional<protocol::SecureChannel>> {
        auto accepted = co_await protocol::accept(co_await at.async_accept(asio::use_awaitable), std::move(key));
        if (!accepted) co_return std::nullopt;
        auto grant = co_await accepted->channel.receive_wire();
        if (!grant || !*grant || !std::holds_alternative<protocol::LeaseGranted>(**grant)) co_return std::nullopt;
        co_return std::move(accepted->channel);
    };
    auto held = launch(read_and_hold(std::move(reading), protocol::PrivateKey(computer(reader_seed).private_key)));
    auto grant = [](CorePtr by, std::string viewer_id) -> Task<bool> {
        co_await by->grant_video("held lease", std::move(viewer_id), by->identity().id);
        co_return true;
    };
    auto granted = launch(grant(granter, viewer->identity().id));
    ASSERT_EQ(held.wait_for(kWaitLimit), std::future_status::ready);
    auto open = held.get();
    ASSERT_TRUE(open && *open) << "the grant did not reach the third member";
    EXPECT_EQ(granted.wait_for(kWaitLimit), std::future_status::ready) << "the grant waits for the member to close";
    EXPECT_TRUE(granter->runtime.with_read([](const core::RuntimeInternal& r) {
        return r.video_lease && r.video_lease->id == "held lease";
    })) << "the coordinator does not hold its own grant";
}

// However many channels B opens, A joins and handles one long message of
// B's at a time: a second copy waits, whole, until the first is over. A
// frame for a view A did not open is cut at its first chunk.
TEST_F(LimitsTest, AMembersLongMessagesAreJoinedOneAtATime) {
    meet_and_settle(a, b);
    std::vector<protocol::SecureChannel> channels;
    for (int i = 0; i < 3; ++i) {
        auto channel = run(protocol::initiate_with_timeout(endpoint_of(a), b->static_private_key(), 5s));
        ASSERT_TRUE(channel);
        channels.push_back(std::move(*channel));
    }
    const Bytes first = two_chunks_from_b(protocol::Clipboard{copy_of("first", bid)});
    const Bytes second = two_chunks_from_b(protocol::Clipboard{copy_of("second", bid)});
    ASSERT_TRUE(eventually([&] { return net(a).inbound().member_channels(bid) == 3; }));
    ASSERT_TRUE(send_chunk(channels[0], std::span(first).first(protocol::kChunkDataSize), protocol::kMoreChunks));
    ASSERT_TRUE(eventually([&] { return net(a).inbound().turn_taken(bid); })) << "the first copy took no turn";
    ASSERT_TRUE(run(channels[1].send_blob(second)));
    // A short one goes on meanwhile.
    const protocol::WireMessage ping(protocol::Ping{3, {}, {}});
    ASSERT_TRUE(run(channels[2].send_wire(ping)));
    auto pong = run(within(Clock{}, 5s, channels[2].receive_wire()));
    ASSERT_TRUE(pong && *pong && **pong);
    EXPECT_TRUE(calls(a, "clipboard::apply_remote").empty()) << "the second copy was joined beside the first";
    ASSERT_TRUE(send_chunk(channels[0], std::span(first).subspan(protocol::kChunkDataSize), protocol::kFinalChunk));
    EXPECT_TRUE(eventually([&] {
        return calls(a, "clipboard::apply_remote") == std::vector<std::string>{"first", "second"};
    }));

    protocol::VideoFrame frame;
    frame.target_device_id = bid;
    frame.jpeg = Bytes(protocol::kChunkDataSize, 0x11);
    const Bytes unasked = two_chunks_from_b(protocol::WireMessage(frame));
    ASSERT_TRUE(send_chunk(channels[2], std::span(unasked).first(protocol::kChunkDataSize), protocol::kMoreChunks));
    auto end = run(within(Clock{}, 5s, channels[2].receive_wire()));
    ASSERT_TRUE(end) << "the frame's channel is still open";
    EXPECT_FALSE(*end && **end);
}

TEST_F(LimitsTest, AMembersKeyHoldsAFewChannelsTheOldestGivingWay) {
    const std::size_t share = InboundCaps{}.channels_per_member;
    std::vector<protocol::SecureChannel> held;
    for (std::size_t i = 0; i < share; ++i) {
        auto channel = pinged(b->static_private_key());
        ASSERT_TRUE(channel);
        held.push_back(std::move(*channel));
    }
    ASSERT_TRUE(eventually([&] { return net(a).inbound().member_channels(bid) == share; }));
    auto newer = pinged(b->static_private_key());
    ASSERT_TRUE(newer) << "the newest channel was not served";
    auto read = run(within(Clock{}, 5s, held.front().receive_wire()));
    ASSERT_TRUE(read) << "B's oldest channel is still open";
    EXPECT_FALSE(*read && **read);
    for (std::size_t i = 1; i < held.size(); ++i)
        EXPECT_FALSE(run(within(Clock{}, 100ms, held[i].receive_wire()))) << "channel " << i << " lost its place too";
    EXPECT_EQ(net(a).inbound().member_channels(bid), share);
    EXPECT_EQ(net(a).inbound().member_channels(cid), 0u);
}

TEST_F(LimitsTest, ClientsThatResetAtOnceAreDroppedQuietly) {
    auto d = make_core("D", 4, /*start=*/false);
    const std::uint16_t port = d->listening_port;
    // They connect and reset before the accept loop has taken them.
    for (int i = 0; i < 3; ++i) {
        asio::ip::tcp::socket s(runtime.executor());
        s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
    }
    ASSERT_TRUE(d->start(std::move(unstarted[d.get()])));
    // The next client is served at once, and nothing reached the error slot.
    PeerEndpoint there = endpoint_of(d);
    auto beat = run(within(Clock{}, 5s, protocol::ping(there, protocol::PrivateKey(computer(8).private_key), {}, {})));
    ASSERT_TRUE(beat) << "the listener stalled";
    EXPECT_TRUE(*beat) << beat->error().full();
    EXPECT_EQ(d->snapshot().runtime.last_error, std::nullopt);
}

TEST_F(LimitsTest, AFailingListenerReportsEveryFailureAndKeepsAccepting) {
    auto d = make_core("D", 4, /*start=*/false);
    auto listener = std::move(unstarted[d.get()]);
    // A listening socket shut for reading fails every accept.
    ASSERT_EQ(::shutdown(listener->acceptor.native_handle(), SHUT_RD), 0);
    const std::size_t idle = time->sleepers();
    ASSERT_TRUE(d->start(std::move(listener)));
    auto reported = [&] {
        auto error = d->snapshot().runtime.last_error;
        return error && error->starts_with("Secure listener error: ");
    };
    ASSERT_TRUE(eventually(reported));
    // The error is set just before the pause begins: the clock moves only
    // once the loop waits on it.
    ASSERT_TRUE(sleeping(idle + 1));
    // After a pause of 100 ms the loop accepts, and fails, again: the error
    // taken away meanwhile is back.
    d->clear_error_prefix("Secure listener error: ");
    ASSERT_FALSE(reported());
    advance(100ms);
    EXPECT_TRUE(eventually(reported));
}

// Me's relay heartbeat task, with the member the test plays present on the
// relay: the streams the relay opens end at the test.
class RelayHeartbeatTest : public GroupedCoreTest {
protected:
    RelayHeartbeatTest() {
        edit_group({me}, [](GroupState& g) { g.internet = GroupInternetPolicy{true, false, 10, "x"}; });
        relay_of(*me).note_presence(member.identity.id, true);
        far_ends.take_streams_of(me);
    }
    // Moves the clock to the task's next tick (its ticks are 2 s apart from
    // the core's start) and waits until the task has begun its wait for the
    // one after: whether it listed the members on the relay for a batch.
    // Other waits come and go meanwhile: a batch's own ends 8 s, four ticks,
    // after it began.
    bool tick() {
        EXPECT_TRUE(eventually([&] { return time->sleepers_at(next_tick_) > 0; }))
            << "the task does not wait for its tick; waits: " << time->sleepers();
        const int lists = relay_of(*me).lists();
        const auto waits = time->waits_begun();
        advance(next_tick_ - time->mono());
        next_tick_ += 2s;
        EXPECT_TRUE(eventually([&] { return time->waits_begun() > waits && time->sleepers_at(next_tick_) > 0; }))
            << "the task did not wait again; waits: " << time->sleepers();
        return relay_of(*me).lists() > lists;
    }
    // Twenty seconds past the next tick with the relay not connected, once
    // the task waits for the relay's status: the waits on the clock the core
    // began meanwhile. Then the relay connects, and the task waits for the
    // tick after.
    std::uint64_t idle_then_connected() {
        const auto waits = time->waits_begun();
        advance(next_tick_ - time->mono() + 20s);
        next_tick_ += 22s;
        EXPECT_TRUE(eventually([&] { return relay_of(*me).status_changes().waiting() == 1; }))
            << "the task does not wait for the relay's status";
        const auto begun = time->waits_begun() - waits;
        relay_of(*me).set_status(core::RelayConnectionStatus::Connected);
        EXPECT_TRUE(eventually([&] { return time->sleepers_at(next_tick_) > 0; }))
            << "connected, the task does not wait for its next tick; waits: " << time->sleepers();
        return begun;
    }
    // Plays the member for the batch's one stream: returns the Ping, answered
    // with the member's pause flag `paused`.
    protocol::Ping answer(bool paused) {
        auto far = far_ends.take();
        if (!far) return {};
        auto accepted = run(protocol::accept_relay(std::move(*far), protocol::PrivateKey(member.private_key)));
        EXPECT_TRUE(accepted) << accepted.error().full();
        if (!accepted) return {};
        auto got = run(accepted->channel.receive_wire());
        const bool pinged = got && *got && std::holds_alternative<protocol::Ping>(**got);
        EXPECT_TRUE(pinged);
        if (!pinged) return {};
        auto ping = std::get<protocol::Ping>(std::move(**got));
        EXPECT_TRUE(run(accepted->channel.send_wire(protocol::answer_ping(ping, {default_display()}, paused))));
        return ping;
    }

    FarEnds far_ends;
    MonoTime next_tick_ = time->mono() + 2s;
};

TEST_F(RelayHeartbeatTest, ABatchGoesOnAChangeAtTheNextTickEvery15SAndOnReconnecting) {
    relay_of(*me).set_status(core::RelayConnectionStatus::Connected);
    // The first tick once connected starts a batch, and its answer is applied.
    ASSERT_TRUE(tick());
    const protocol::Ping first = answer(true);
    EXPECT_EQ(first.displays, std::vector{default_display()});
    EXPECT_EQ(first.sharing_paused, false);
    EXPECT_TRUE(eventually([&] { return me->is_sharing_paused(member.identity.id); }));

    // Nothing changes: the next batch at the first tick 15 s or more after
    // the last one.
    for (int after = 2; after <= 14; after += 2) EXPECT_FALSE(tick()) << "a batch " << after << " s after the last";
    ASSERT_TRUE(tick());
    answer(true);

    DisplayInfo side = default_display();
    side.id = "side";
    side.offset_x = static_cast<std::int32_t>(side.width);
    side.primary = false;
    struct Change {
        std::string name;
        std::function<void()> make;
        std::vector<DisplayInfo> displays;
        bool paused;
    } changes[] = {
        {"a display added", [&] { input_of(*me).set_displays({default_display(), side}); },
         {default_display(), side}, false},
        {"sharing paused", [&] { pause_sharing(me, true); }, {default_display(), side}, true},
        {"a display removed", [&] { input_of(*me).set_displays({side}); }, {side}, true},
    };
    for (const auto& k : changes) {
        SCOPED_TRACE(k.name);
        k.make();
        ASSERT_TRUE(tick()) << "the change waited";
        const protocol::Ping ping = answer(false);
        EXPECT_EQ(ping.displays, k.displays);
        EXPECT_EQ(ping.sharing_paused, k.paused);
        EXPECT_FALSE(tick()) << "the change went out again";
    }

    // The relay drops and comes back: no ticks meanwhile, and the first tick
    // connected again starts a batch though nothing changed.
    relay_of(*me).set_status(core::RelayConnectionStatus::Connecting);
    EXPECT_EQ(idle_then_connected(), 0u) << "ticks while the relay was connecting";
    ASSERT_TRUE(tick());
    EXPECT_EQ(answer(false).displays, std::vector{side});
}

// While the relay is not connected the task has nothing to send: it waits
// for the relay's status, not on the clock, and batches at the first tick
// once connected.
TEST_F(RelayHeartbeatTest, NoTicksWhileTheRelayIsNotConnected) {
    EXPECT_EQ(idle_then_connected(), 0u) << "ticks while the relay was disabled";
    EXPECT_TRUE(tick()) << "no batch at the first tick connected";
}

// Delivery to C, which is away, while B takes the bundle at once.
class ClipboardDeliveryTest : public LimitsTest {
protected:
    ClipboardDeliveryTest() {
        meet_and_settle(a, b);
        idle = time->sleepers();
    }
    std::string copy(std::string text) {
        protocol::ClipboardBundle bundle;
        bundle.id = "bundle-" + text;
        bundle.text = text;
        return deliver(std::move(bundle), text);
    }
    std::string deliver(protocol::ClipboardBundle bundle, const std::string& hash) {
        bundle.origin_device_id = a->identity().id;
        a->clipboard_hash.with([&](std::optional<std::string>& last) { last = hash; });
        std::string id = bundle.id;
        spawn_detached(strand(), net(a).send_clipboard(std::move(bundle), hash));
        return id;
    }
    // The delivery has made an attempt and waits the 200 ms before the next
    // one (a send that still waits for its peer to close is over).
    bool waiting() {
        return eventually([&] {
            return !calls(b, "clipboard::apply_remote").empty() && time->sleepers() == idle + 1 &&
                   time->sleepers_at(time->mono() + 200ms) == 1;
        });
    }
    std::vector<std::string> received_by_c() { return calls(c, "clipboard::apply_remote"); }

    std::size_t idle = 0;
};

TEST_F(ClipboardDeliveryTest, AMemberThatComesBackGetsTheBundleAtTheNextAttempt) {
    const auto id = copy("first");
    ASSERT_TRUE(waiting());
    meet(a, c);
    advance(199ms);
    EXPECT_TRUE(received_by_c().empty());
    advance(1ms);  // attempt 2, 200 ms after the first
    EXPECT_TRUE(eventually([&] { return received_by_c() == std::vector<std::string>{id}; }));
    EXPECT_EQ(calls(b, "clipboard::apply_remote"), std::vector<std::string>{id});
}

// A large copy's message takes long to encode: the runtime's one worker
// goes on with the rest meanwhile, and a task posted while the encode is held
// runs before it ends.
TEST_F(ClipboardDeliveryTest, ALargeCopyIsEncodedWhileTheWorkerGoesOn) {
    struct Steps {
        std::promise<void> begun, posted_ran;
        std::atomic<bool> ran_first = false;
    };
    auto steps = std::make_shared<Steps>();
    auto begun = steps->begun.get_future();
    net(a).clipboard_deliveries()->before_encode = [steps, ran = steps->posted_ran.get_future().share()] {
        steps->begun.set_value();
        steps->ran_first = ran.wait_for(kWaitLimit) == std::future_status::ready;
    };
    protocol::ClipboardBundle bundle;
    bundle.id = "large";
    bundle.text = std::string(protocol::kMessageAside, 'x');
    const auto id = deliver(std::move(bundle), "large");
    ASSERT_EQ(begun.wait_for(kWaitLimit), std::future_status::ready) << "the copy was not encoded";
    asio::post(runtime.executor(), [steps] { steps->posted_ran.set_value(); });
    EXPECT_TRUE(eventually([&] { return calls(b, "clipboard::apply_remote") == std::vector<std::string>{id}; }));
    EXPECT_TRUE(steps->ran_first) << "the encode held the runtime's worker";
}

// C's channel is closed before its message was read, as a channel whose
// place a flood took is: the delivery tries C again at its next attempt.
TEST_F(ClipboardDeliveryTest, AMemberThatClosedTheChannelUnreadGetsTheBundleAtTheNextAttempt) {
    asio::ip::tcp::acceptor closing(runtime.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto place = endpoint_of(c);
    place.tcp_port = closing.local_endpoint().port();
    place.last_seen = time->mono();
    place.last_lan_contact = time->mono();
    a->peers.with([&](core::PeerTable& t) { t[cid] = place; });
    // C's key answers there, and the channel is closed at once.
    // The acceptor moves into the task, which may outlive the test's scope when an assertion ends it.
    auto answer_and_close = [](asio::ip::tcp::acceptor at, protocol::PrivateKey key) -> Task<bool> {
        auto accepted = co_await protocol::accept(co_await at.async_accept(asio::use_awaitable), std::move(key));
        co_return accepted.has_value();
    };
    auto closed = launch(answer_and_close(std::move(closing), protocol::PrivateKey(computer(3).private_key)));
    const auto id = copy("unread");
    ASSERT_EQ(closed.wait_for(kWaitLimit), std::future_status::ready);
    ASSERT_TRUE(*closed.get()) << "A did not reach C's place";
    ASSERT_TRUE(waiting()) << "the first attempt counted as delivered";
    meet(a, c);
    advance(200ms);
    EXPECT_TRUE(eventually([&] { return received_by_c() == std::vector<std::string>{id}; }));
}

TEST_F(ClipboardDeliveryTest, ANewerCopyEndsTheDeliveryBeforeItsNextAttempt) {
    copy("superseded");
    ASSERT_TRUE(waiting());
    a->clipboard_hash.with([](std::optional<std::string>& last) { last = "newer"; });
    meet(a, c);
    advance(200ms);
    // The delivery ends instead of trying again.
    EXPECT_TRUE(eventually([&] { return time->sleepers() == idle; }));
    EXPECT_TRUE(received_by_c().empty());
}

TEST_F(ClipboardDeliveryTest, APauseEndsTheDeliveryBeforeItsNextAttempt) {
    copy("paused");
    ASSERT_TRUE(waiting());
    pause_sharing(a, true);
    meet(a, c);
    advance(200ms);
    EXPECT_TRUE(eventually([&] { return time->sleepers() == idle; }));
    EXPECT_TRUE(received_by_c().empty());
}

TEST_F(ClipboardDeliveryTest, ACopyOverTheChannelsLimitIsToldOnceAndNeverSent) {
    struct Case {
        const char* name;
        protocol::ClipboardBundle bundle;
        const char* told;
    };
    Case cases[] = {
        {"text of the whole limit",
         {.text = std::string(protocol::kMaxSecureMessageSize, 'x')},
         "The copy was too large to share: 64.0 MB, the limit is 64.0 MB"},
        // Each byte from 128 on travels as two: half the limit is what such an image meets.
        {"an image under the limit whose message is over it",
         {.png = Bytes(34'000'000, 0xC8)},
         "The copy was too large to share: 32.4 MB, the limit is 32.0 MB"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        a->clear_error_prefix("");
        const auto notified = calls(a, "notify").size();
        deliver(std::move(c.bundle), c.name);
        ASSERT_TRUE(eventually([&] { return a->snapshot().runtime.last_error.has_value(); }));
        EXPECT_EQ(a->snapshot().runtime.last_error, c.told);
        // Where the user looks, as a join request is told.
        const auto told = calls(a, "notify");
        EXPECT_EQ(std::vector<std::string>(told.begin() + static_cast<std::ptrdiff_t>(notified), told.end()),
                  std::vector<std::string>{std::string("Copy not shared\n") + c.told});
        // Nothing waits to try again: the whole schedule passes with nothing sent, and nothing told again.
        EXPECT_EQ(time->sleepers(), idle);
        a->clear_error_prefix("");
        advance(30s);
        EXPECT_TRUE(calls(b, "clipboard::apply_remote").empty());
        EXPECT_EQ(a->snapshot().runtime.last_error, std::nullopt);
    }
}

TEST_F(ClipboardDeliveryTest, TenAttemptsOnTheScheduleThenItGivesUp) {
    // C's place refuses connections: each attempt to it is one LAN failure.
    auto away = endpoint_of(c);
    {
        asio::ip::tcp::acceptor closed(runtime.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
        away.tcp_port = closed.local_endpoint().port();
    }
    a->note_authenticated_peer(away);
    auto attempts = [&] {
        return a->lan_failures.with([&](const core::LanFailureTable& t) { return t.count(cid) ? t.at(cid).count : 0u; });
    };
    // The group push that a newly seen member gets fails first.
    ASSERT_TRUE(eventually([&] { return attempts() == 1 && time->sleepers() == idle; }));
    copy("last");
    const std::array<std::chrono::milliseconds, 9> waits = {200ms,  400ms,  800ms,  1200ms, 1800ms,
                                                            2500ms, 3500ms, 5000ms, 8000ms};
    for (std::uint32_t made = 1; made <= 10; ++made) {
        // Attempt `made` is over, and the delivery waits for the next one.
        // (B takes the bundle in the first; its connection's waits end before.)
        ASSERT_TRUE(eventually([&] {
            return calls(b, "clipboard::apply_remote").size() == 1 && attempts() == 1 + made &&
                   time->sleepers() == idle + (made < 10) &&
                   (made == 10 || time->sleepers_at(time->mono() + waits[made - 1]) == 1);
        }))
            << "attempt " << made << ": " << attempts() << " failures, " << time->sleepers() << " waits";
        if (made == 10) break;
        // C stays where the peer table has it.
        a->peers.with([&](core::PeerTable& t) { t[cid].last_lan_contact = time->mono(); });
        advance(waits[made - 1] - 1ms);
        EXPECT_EQ(attempts(), 1 + made) << "attempt " << made + 1 << " came early";
        advance(1ms);
    }
    a->peers.with([&](core::PeerTable& t) { t[cid].last_lan_contact = time->mono(); });
    advance(10s);
    EXPECT_EQ(attempts(), 11u);
    EXPECT_EQ(calls(b, "clipboard::apply_remote").size(), 1u);
}

}  // namespace
}  // namespace corvane::network::testing

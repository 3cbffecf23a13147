// Relay clients against the test relay: signing in, presence, one session
// per pair, streams carrying secure channels both ways, and each fault the
// relay can show, with its outcome and the recovery once it ends.

#include "relay/tests/client_fixture.hpp"

#include "protocol/handshake.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <fmt/ranges.h>

namespace corvane::relay::testing {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class RelayClientPairTest : public RelayClientTest {
protected:
    void SetUp() override {
        RelayClientTest::SetUp();
        a = &add("A");
        b = &add("B");
        trust_all();
        start(*a);
        start(*b);
        ASSERT_TRUE(until([&] {
            return connected(*a) && connected(*b) && a->client->is_peer_online(b->id()) &&
                   b->client->is_peer_online(a->id()) && !a->host->sessions_ready().empty() &&
                   !b->host->sessions_ready().empty();
        })) << "the two clients did not meet";
    }

    // A stream from A to B, and B's end of it.
    std::pair<RelayPipe, RelayPipe> open_stream(bool urgent = false) {
        auto pipe = run(a->client->open_pipe(b->id(), urgent));
        EXPECT_TRUE(pipe) << (pipe ? "" : pipe.error().message());
        auto incoming = run(b->host->incoming->pop());
        EXPECT_TRUE(incoming);
        EXPECT_EQ(incoming->peer, a->id());
        return {std::move(*pipe), std::move(incoming->pipe)};
    }

    // Starts a task now and gives its future result.
    template <typename T>
    std::shared_ptr<std::future<T>> spawn_for_result(Task<T> task) {
        return start_task(runtime.executor(), std::move(task));
    }
    // Waits for a result while test time moves.
    template <typename T>
    T wait(const std::shared_ptr<std::future<T>>& future) {
        EXPECT_TRUE(until([&] { return future->wait_for(0s) == std::future_status::ready; }, 10ms, 60s));
        return future->get();
    }

    Node* a = nullptr;
    Node* b = nullptr;
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(RelayClientPairTest, MembersMeetInOneSessionAndRunASecureChannelThroughIt) {
    EXPECT_EQ(relay->session_count(), 1u) << "both asked at once; one session serves both";
    EXPECT_EQ(relay->peers_of(a->id()), std::vector<std::string>{b->device.identity.public_key});
    EXPECT_EQ(a->client->online_peer_ids(), std::vector<std::string>{b->id()});
    EXPECT_EQ(a->host->presence_changes(), (std::vector<std::pair<std::string, bool>>{{b->id(), true}}));

    auto [ours, theirs] = open_stream(true);
    auto accepted_future = spawn_for_result(protocol::accept_relay(std::move(theirs), b->device.keys.private_key));
    auto channel =
        run(protocol::initiate_relay(std::move(ours), a->device.keys.private_key, b->device.identity.public_key));
    ASSERT_TRUE(channel) << channel.error().full();
    auto accepted = wait(accepted_future);
    ASSERT_TRUE(accepted) << accepted.error().full();
    EXPECT_EQ(accepted->initiator_key, a->device.keys.public_key);

    // Messages in order both ways, one of them larger than a stream's first credit.
    std::vector<Bytes> sent;
    for (int i = 0; i < 20; ++i)
        sent.push_back(Bytes(static_cast<std::size_t>(1 + i * 97), static_cast<std::uint8_t>(i)));
    sent.push_back(Bytes(700'000, 7));
    auto received =
        spawn_for_result([](protocol::SecureChannel& channel, std::size_t count) -> Task<std::vector<Bytes>> {
            std::vector<Bytes> got;
            while (got.size() < count) {
                auto blob = co_await channel.receive_blob();
                if (!blob || !*blob) break;
                got.push_back(std::move(**blob));
            }
            co_return got;
        }(accepted->channel, sent.size()));
    for (const auto& m : sent) ASSERT_TRUE(run(channel->send_blob(m)));
    EXPECT_EQ(wait(received), sent);
    ASSERT_TRUE(run(accepted->channel.send_blob(bytes_of("answer"))));
    auto answer = run(channel->receive_blob());
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, bytes_of("answer"));

    // Closing one end ends the other's input.
    channel->transport().close();
    auto end = run(accepted->channel.receive_blob());
    EXPECT_TRUE(end && !*end);
}

TEST_F(RelayClientPairTest, QuietStreamsWithSmallFramesKeepFlowing) {
    std::vector<std::pair<RelayPipe, RelayPipe>> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(open_stream());
    const MonoTime started = clock->mono();
    for (int round = 0; round < 7; ++round) {
        for (auto& [ours, theirs] : streams) {
            ASSERT_TRUE(run(ours.send_frame(bytes_of("tick")))) << "round " << round;
            auto got = run(theirs.receive_frame());
            ASSERT_TRUE(got);
        }
    }
    EXPECT_LT(clock->mono() - started, 5s) << "no send waited for the stall limit";
}

TEST_F(RelayClientPairTest, AStreamWithoutGrantsFailsAfterTenSeconds) {
    auto [ours, theirs] = open_stream();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(ours.send_frame(Bytes(65'536, 1))));
    const MonoTime before = clock->mono();
    auto stalled = run(ours.send_frame(Bytes(1, 1)));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message(), "encrypted relay stream made no progress");
    EXPECT_GE(clock->mono() - before, 10s);
    // The peer still reads what came before the close.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(run(theirs.receive_frame()));
    EXPECT_FALSE(run(theirs.receive_frame()));
    auto closed = run(ours.send_frame(Bytes(1, 1)));
    EXPECT_EQ(closed.error().message(), "encrypted relay stream is closed");
}

TEST_F(RelayClientPairTest, FramesTheRelayNumbersBackwardsEndTheSessionAndItReopens) {
    auto [ours, theirs] = open_stream();
    ASSERT_TRUE(run(ours.send_frame(bytes_of("one"))));
    ASSERT_TRUE(run(theirs.receive_frame()));
    relay->rewind_sequence(b->id());
    ASSERT_TRUE(run(ours.send_frame(bytes_of("two"))));
    ASSERT_TRUE(relay->wait_for_control(b->id(), "close_session"));
    EXPECT_FALSE(run(theirs.receive_frame())) << "the stream ended with its session";
    // Both ends ask for a new session within a second; one serves both.
    EXPECT_TRUE(until([&] { return b->host->sessions_ready().size() >= 2; }, 50ms, 2s));
}

TEST_F(RelayClientPairTest, ASessionFromAnUntrustedComputerIsClosedAtOnce) {
    const Device stranger = make_device("Stranger");
    relay->offer_session(a->id(), stranger.identity.id, stranger.identity.public_key);
    ASSERT_TRUE(relay->wait_for_control(a->id(), "close_session"));
    EXPECT_EQ(a->host->sessions_ready(), std::vector<std::string>{b->id()});
    auto pipe = run(a->client->open_pipe(stranger.identity.id, false));
    EXPECT_EQ(pipe.error().message(), "the computer is not reachable through the Internet relay");
}

TEST_F(RelayClientPairTest, BadInputFromTheRelayIsIgnored) {
    LogCapture::instance().clear();
    relay->send_text(a->id(), std::string(8'193, ' '));
    relay->send_text(a->id(), "{\"type\":");
    relay->send_binary(a->id(), Bytes(10, 9));
    ASSERT_TRUE(eventually([&] {
        return LogCapture::instance().contains("ignored an invalid encrypted relay frame") &&
               LogCapture::instance().contains("ignored an oversized encrypted relay control") &&
               LogCapture::instance().contains("ignored an encrypted relay control: EOF while parsing");
    }));
    clock->advance(1s);
    EXPECT_TRUE(connected(*a));
    EXPECT_EQ(relay->sign_ins(), 2);
    auto [ours, theirs] = open_stream();
    EXPECT_TRUE(run(ours.send_frame(bytes_of("still here"))));
}

// A relay that floods, with large frames for no session, with many small
// ones, or with streams opened for a member it announced, is left once it
// passes the receive budget and tried again with the usual back-off; the
// status says why until the next sign-in. (The test's clock stands still
// meanwhile, so each flood meets the budget's two seconds at once.) A
// session the relay announces gives way to a later one with the same member,
// and the two clients' own requests after a sign-in may still be answered
// after the test's: the streams of one that gave way are opened again, on
// one announced anew.
TEST_F(RelayClientPairTest, ARelayThatFloodsIsLeftAndTheStatusSaysWhy) {
    const wire::Uuid nobody = wire::random_uuid();
    auto frames = [&](const wire::Uuid& session, int count, std::size_t payload, bool opens) {
        for (int i = 1; i <= count; ++i) {
            Bytes stream = opens ? wire::encode_stream_frame(wire::StreamKind::Open, wire::random_uuid())
                                 : Bytes(payload, 7);
            relay->send_binary(a->id(), wire::encode_relay_frame(session, std::uint64_t(i), stream).value());
        }
    };
    struct Case {
        const char* name;
        std::function<void()> flood;
        const char* status;
        int tries = 1;  // floods sent at most, each once the one before was seen to pass
    };
    const Case cases[] = {
        {"large frames for no session", [&] { frames(nobody, 300, wire::kMaxRelayPayload, false); },
         "the Internet relay sent more than 32 MiB a second"},
        {"small frames", [&] { frames(nobody, 17'000, 1, false); },
         "the Internet relay sent more than 8192 messages a second"},
        {"streams of an announced member",
         [&] {
             const std::string offered = wire::uuid_text(wire::random_uuid());
             relay->send_text(a->id(), fmt::format(R"({{"type":"session_ready","session_id":"{}",)"
                                                   R"("peer_device_id":"{}","peer_public_key_b64":"{}"}})",
                                                   offered, b->id(), b->device.identity.public_key));
             frames(*wire::parse_uuid(offered), 200, 0, true);
         },
         "the Internet relay opened more than 64 streams a second", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int sign_ins = relay->sign_ins();
        const std::size_t sessions = a->host->sessions_ready().size();
        const auto left = [&] { return a->client->status() == RelayConnectionStatus::Error; };
        for (int tried = 1; tried < c.tries && !left(); ++tried) {
            const std::size_t ready = a->host->sessions_ready().size();
            c.flood();
            // Either the relay is left, or a later session with B came after
            // the one announced, which then gave way: only then again.
            ASSERT_TRUE(eventually([&] { return left() || a->host->sessions_ready().size() > ready + 1; }));
            if (!left() && !eventually(left, std::chrono::milliseconds(500)))
                std::printf("%s: a later session took the announced one's place; flooded again\n", c.name);
        }
        if (!left()) c.flood();
        ASSERT_TRUE(eventually(left));
        EXPECT_EQ(a->client->last_error(), std::string(c.status));
        // Signed in again, and met by the session with B that the relay
        // offers then (an offered one would give way to it).
        ASSERT_TRUE(until([&] {
            return connected(*a) && relay->sign_ins() > sign_ins && a->host->sessions_ready().size() > sessions;
        })) << "not signed in again";
        EXPECT_FALSE(a->client->last_error());
    }
}

TEST_F(RelayClientPairTest, ARelayThatStopsReadingStallsTheStreamUntilItReadsAgain) {
    auto [ours, theirs] = open_stream();
    relay->stop_reading(a->id(), true);
    bool stalled = false;
    for (int i = 0; i < 8 && !stalled; ++i) stalled = !run(ours.send_frame(Bytes(65'536, 2)));
    EXPECT_TRUE(stalled) << "without the peer's grants the credit runs out";
    relay->stop_reading(a->id(), false);
    auto [ours2, theirs2] = open_stream();
    ASSERT_TRUE(run(ours2.send_frame(bytes_of("again"))));
    auto got = run(theirs2.receive_frame());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes_of("again"));
}

TEST_F(RelayClientPairTest, WhenAConnectionEndsItsMembersLeaveAndReturnWithTheNext) {
    relay->close_member(a->id(), 4008);
    ASSERT_TRUE(until([&] { return !a->client->is_peer_online(b->id()); }, 10ms, 1s));
    // The member leaves the online set before the host is told: wait for that too.
    ASSERT_TRUE(eventually([&] { return !a->host->dropped_paths().empty(); }));
    EXPECT_EQ(a->host->dropped_paths(), std::vector<std::string>{b->id()});
    auto refused = run(a->client->open_pipe(b->id(), false));
    EXPECT_EQ(refused.error().message(), "the computer is not reachable through the Internet relay");
    // 4008 asks for a quick retry: connecting, without an error.
    EXPECT_TRUE(until([&] { return a->client->status() != RelayConnectionStatus::Connected; }, 10ms, 1s));
    EXPECT_FALSE(a->client->last_error());
    ASSERT_TRUE(until([&] { return connected(*a) && a->client->is_peer_online(b->id()); }, 100ms, 3s));
    EXPECT_EQ(relay->sign_ins(), 3);
}

TEST_F(RelayClientPairTest, TheGroupChangingFollowsThePeerListAndTheKey) {
    // A member leaves the group: A's next list leaves its key out and the session goes.
    auto sent = [&](const std::string& type) {
        const auto controls = relay->controls_from(a->id());
        return std::count(controls.begin(), controls.end(), type);
    };
    a->host->set_trusted({});
    ASSERT_TRUE(until([&] { return sent("set_peers") == 2; }, 100ms, 1s)) << "the next tick sends the new list";
    EXPECT_EQ(relay->peers_of(a->id()), std::vector<std::string>{});
    EXPECT_FALSE(a->client->is_peer_online(b->id()));
    // The close follows the list from another task: wait for it, without moving the clock.
    EXPECT_TRUE(eventually([&] { return sent("close_session") >= 1; }, 5s)) << "the session with B is closed";

    // A new key signs in afresh.
    const Device rotated = make_device("A");
    a->host->set_device(rotated);
    ASSERT_TRUE(until([&] { return relay->is_signed_in(rotated.identity.id); }));
    EXPECT_FALSE(relay->is_signed_in(a->id()));
}

TEST_F(RelayClientPairTest, NetworkChangesEndOrProbeTheConnection) {
    // A changed address list that keeps the connection's own (loopback) address only probes.
    // The set-up's own controls (its session with B) may still be on their way.
    const auto before = relay->controls_from(a->id()).size();
    a->set_addresses({IpAddress::v4(10, 0, 0, 2)});
    ASSERT_TRUE(until(
        [&] {
            const auto controls = relay->controls_from(a->id());
            return !a->host->network_changes().empty() &&
                   std::find(controls.begin() + static_cast<std::ptrdiff_t>(before), controls.end(), "ping") !=
                       controls.end();
        },
        500ms, 5s))
        << "no probe after the change; controls: " << fmt::format("{}", fmt::join(relay->controls_from(a->id()), ", "));
    EXPECT_EQ(relay->sign_ins(), 2);
    EXPECT_TRUE(connected(*a));
    EXPECT_TRUE(std::holds_alternative<InterfacesChanged>(a->host->network_changes().back()));

    // A resume ends the connection at once; the client signs in again straight away.
    LogCapture::instance().clear();
    clock->set_wall(clock->wall() + 60s);  // both computers resumed
    ASSERT_TRUE(until([&] { return relay->sign_ins() == 4; }, 100ms, 3s));
    EXPECT_TRUE(LogCapture::instance().contains("encrypted relay connection ended: this computer resumed from sleep"));
    EXPECT_TRUE(until([&] { return connected(*a); }));
    EXPECT_FALSE(a->client->last_error());
}

TEST_F(RelayClientPairTest, TurningTheRelayOffClosesTheConnectionWithinASecond) {
    a->host->set_wanted(false);
    ASSERT_TRUE(until([&] { return !relay->is_signed_in(a->id()); }, 50ms, 1200ms));
    EXPECT_EQ(relay->closes_from(a->id()), std::vector<std::uint16_t>{1000});
    EXPECT_TRUE(until([&] { return a->client->status() == RelayConnectionStatus::Disabled; }, 100ms, 1500ms));
    EXPECT_FALSE(a->client->is_peer_online(b->id()));
    auto pipe = run(a->client->open_pipe(b->id(), false));
    EXPECT_EQ(pipe.error().message(), "the computer is not reachable through the Internet relay");
    a->host->set_wanted(true);
    EXPECT_TRUE(until([&] { return connected(*a); }, 100ms, 2s));
}

TEST_F(RelayClientPairTest, QuittingSaysGoodbyeToTheRelayWithinASecond) {
    a->host->quit();
    ASSERT_TRUE(until([&] { return !relay->is_signed_in(a->id()); }, 50ms, 1200ms));
    EXPECT_EQ(relay->closes_from(a->id()), std::vector<std::uint16_t>{1000});
    EXPECT_TRUE(until([&] { return a->client->running_tasks() == 0; }, 100ms, 2s));
    EXPECT_EQ(a->client->status(), RelayConnectionStatus::Disabled);
    EXPECT_TRUE(until([&] { return !b->client->is_peer_online(a->id()); }, 100ms, 2s));
}

// ---- one client and the relay's faults

struct Fault {
    std::string name;
    std::function<void(TestRelay&)> set;
    RelayConnectionStatus status;
    std::optional<std::string> error;
    std::chrono::seconds retry;  // the next attempt comes after this, within a second
    int attempts = 1;            // seen before the outcome counts
};

class RelayFaultTest : public RelayClientTest {};

TEST_F(RelayFaultTest, EveryFaultShowsItsOutcomeAndTheClientRecovers) {
    using S = RelayConnectionStatus;
    const std::string unsupported = "The Internet relay does not support this version of Corvane";
    const Fault faults[] = {
        {"not found", [](TestRelay& r) { r.refuse_upgrades(HttpRefusal{404}); }, S::Error, unsupported, 30s},
        {"upgrade required", [](TestRelay& r) { r.refuse_upgrades(HttpRefusal{426}); }, S::Error, unsupported, 30s},
        {"no subprotocol", [](TestRelay& r) { r.omit_subprotocol(true); }, S::Error, unsupported, 30s},
        {"too many, 120 s",
         [](TestRelay& r) {
             r.refuse_upgrades(HttpRefusal{429, "120"});
         },
         S::Error, "encrypted relay refused the connection with 429 Too Many Requests", 120s},
        {"unavailable, +7 s",
         [](TestRelay& r) {
             r.refuse_upgrades(HttpRefusal{503, " +7 "});
         },
         S::Error, "encrypted relay refused the connection with 503 Service Unavailable", 7s},
        {"unavailable, a date",
         [](TestRelay& r) {
             r.refuse_upgrades(HttpRefusal{503, "Wed, 21 Oct 2015 07:28:00 GMT"});
         },
         S::Error, "encrypted relay refused the connection with 503 Service Unavailable", 0s},
        {"membership refused", [](TestRelay& r) { r.close_sign_ins(4003); }, S::Error,
         "The relay did not accept this computer's group membership", 30s},
        {"group full", [](TestRelay& r) { r.close_sign_ins(4004); }, S::Error, "The relay group is full", 30s},
        {"identity clash", [](TestRelay& r) { r.close_sign_ins(4009); }, S::Error,
         "Another computer is using this computer's identity", 60s},
        {"reconnect asked", [](TestRelay& r) { r.close_sign_ins(4008); }, S::Connecting, std::nullopt, 0s, 3},
        {"silence", [](TestRelay& r) { r.stay_silent(true); }, S::Error, "encrypted relay challenge timed out", 0s},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        auto fresh = TestRelay::start();
        relay.swap(fresh);
        fresh.reset();
        fault.set(*relay);
        Node& node = add(fault.name);
        start(node);
        ASSERT_TRUE(until(
            [&] {
                return relay->upgrades() >= fault.attempts && node.client->last_error() == fault.error &&
                       node.client->status() == fault.status;
            },
            100ms, 15s));
        const int attempts = relay->upgrades();
        relay->refuse_upgrades(std::nullopt);
        relay->omit_subprotocol(false);
        relay->close_sign_ins(std::nullopt);
        relay->stay_silent(false);
        if (fault.retry > 1s) {
            pass(fault.retry - 1s);
            EXPECT_EQ(relay->upgrades(), attempts) << "no attempt before the delay";
        }
        // A sign-in is real I/O while its limits run on the test clock: a slow
        // machine may need another attempt.
        EXPECT_TRUE(until([&] { return connected(node); })) << "recovered once the fault ended";
        EXPECT_FALSE(node.client->last_error()) << "a sign-in clears the error";
        stop(node);
    }
}

TEST_F(RelayFaultTest, PingsBeforeTheChallengeDoNotShortenTheStep) {
    relay->ping_before_challenge(3);
    Node& node = add("A");
    start(node);
    EXPECT_TRUE(until([&] { return connected(node); }));
}

TEST_F(RelayFaultTest, ClosesAfterSignInFollowThePolicy) {
    Node& node = add("A");
    start(node);
    ASSERT_TRUE(until([&] { return connected(node); }));
    relay->close_member(node.id(), 4003);
    ASSERT_TRUE(until([&] { return node.client->status() == RelayConnectionStatus::Error; }, 10ms, 2s));
    EXPECT_EQ(node.client->last_error(), "The relay did not accept this computer's group membership");
    pass(29s);
    EXPECT_EQ(relay->sign_ins(), 1);
    EXPECT_TRUE(until([&] { return node.client->status() != RelayConnectionStatus::Error; }, 100ms, 3s))
        << "no new attempt 30 s after the close";
    // The sign-in itself is real I/O whose limits run on the test clock: a
    // slow machine may need another attempt.
    EXPECT_TRUE(until([&] { return relay->sign_ins() == 2 && connected(node); }));
}

TEST_F(RelayFaultTest, AnUnresponsiveRelayIsLeftWithinItsLimits) {
    Node& node = add("A");
    start(node);
    ASSERT_TRUE(until([&] { return connected(node); }));
    relay->hold_pongs(true);
    // The first ping goes at 15 s and must be answered within 10 s.
    const MonoTime signed_in = clock->mono();
    ASSERT_TRUE(until([&] { return relay->pings_held() == 1; }, 100ms, 16s));
    EXPECT_GE(clock->mono() - signed_in, 15s);
    // A late answer that still comes in time keeps the connection. The 5 s
    // pass in steps: one jump would look to the network watcher like a
    // resume from sleep, which signs in afresh.
    pass(5s);
    LogCapture::instance().clear();
    relay->release_pongs();
    std::this_thread::sleep_for(50ms);
    // Both moments are read from the client's own log: the relay sees the
    // ping a little later in real time, while the clock may have moved on.
    ASSERT_TRUE(until([&] { return LogCapture::instance().contains("pinged the Internet relay"); }, 100ms, 16s));
    const MonoTime asked = clock->mono();
    ASSERT_TRUE(until(
        [&] {
            return LogCapture::instance().contains(
                "encrypted relay connection ended: the Internet relay stopped answering");
        },
        100ms, 12s));
    EXPECT_GE(clock->mono() - asked, 10s);
    EXPECT_LE(clock->mono() - asked, 11s);
    ASSERT_TRUE(until([&] { return relay->sign_ins() == 2; }, 100ms, 12s));
    EXPECT_FALSE(node.client->last_error()) << "an unresponsive relay is retried at once, without an error";
}

class FastPingRelayTest : public RelayClientTest {
protected:
    TestRelayOptions relay_options() override {
        TestRelayOptions o;
        o.limits.ping_interval_ms = 50;  // clamped to 100 ms: silence after 200 ms
        return o;
    }
};

TEST_F(FastPingRelayTest, SilenceIsNoticedAfterTwoPingIntervals) {
    Node& node = add("A");
    start(node);
    ASSERT_TRUE(until([&] { return connected(node); }, 20ms, 5s));
    LogCapture::instance().clear();
    relay->stay_silent(true);
    const MonoTime silent = clock->mono();
    ASSERT_TRUE(until([&] { return LogCapture::instance().contains("encrypted relay connection ended: "); }, 20ms, 2s));
    EXPECT_TRUE(LogCapture::instance().contains("nothing arrived from the Internet relay"));
    EXPECT_LE(clock->mono() - silent, 600ms);
    relay->stay_silent(false);
    EXPECT_TRUE(until([&] { return connected(node) && relay->sign_ins() == 2; }, 100ms, 15s));
}

// Ticks that run 100 ms late or more, a relay that answers every ping at
// once: with a silence limit of one tick, the connection still lives on.
TEST_F(FastPingRelayTest, TicksThatRunLateKeepAConnectionThatIsAnswered) {
    LogCapture::instance().clear();
    Node& node = add("A");
    start(node);
    ASSERT_TRUE(until([&] { return connected(node); }, 20ms, 5s));
    auto pinged = [] { return LogCapture::instance().count("pinged the Internet relay"); };
    auto answered = [] { return LogCapture::instance().count("the Internet relay answered the ping"); };
    auto ended = [] { return LogCapture::instance().contains("encrypted relay connection ended: "); };
    // The tick's loop runs and sleeps on the clock before time jumps: a jump
    // made before its first sleep would pass it by.
    ASSERT_TRUE(until([&] { return pinged() >= 1 && answered() == pinged(); }, 50ms, 2s));
    ASSERT_FALSE(ended());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(eventually([&] { return answered() == pinged() || ended(); }, 5s));
        const std::size_t asked = pinged(), sleeping = clock->sleepers();
        clock->advance(300ms);
        // The tick pings once it ran; its answer comes before the next step.
        eventually([&] { return clock->sleepers() >= sleeping; }, 20ms);
        ASSERT_TRUE(eventually([&] { return (pinged() > asked && answered() == pinged()) || ended(); }, 5s));
        ASSERT_FALSE(ended()) << "the relay answered every ping";
    }
    EXPECT_EQ(relay->sign_ins(), 1);
    EXPECT_TRUE(connected(node));
}

// ---- the relay task between connections

TEST_F(RelayFaultTest, TheRelayTaskWaitsWhileTheRelayIsNotWanted) {
    Node& node = add("A");
    node.host->set_wanted(false);
    start(node);
    start(node);  // a second start starts nothing
    EXPECT_EQ(node.client->running_tasks(), 3);
    pass(2s);
    EXPECT_EQ(relay->upgrades(), 0);
    EXPECT_EQ(node.client->status(), RelayConnectionStatus::Disabled);
    EXPECT_FALSE(node.client->last_error());
    node.host->set_wanted(true);
    // A sign-in is real I/O under limits on the test clock: on a loaded
    // machine it may take another attempt.
    EXPECT_TRUE(until([&] { return connected(node); }));

    // Turning fallback off during a back-off ends the wait within 500 ms.
    relay->refuse_upgrades(HttpRefusal{404});
    relay->close_member(node.id(), 1011);
    ASSERT_TRUE(until([&] { return node.client->status() == RelayConnectionStatus::Error; }));
    node.host->set_wanted(false);
    EXPECT_TRUE(until([&] { return node.client->status() == RelayConnectionStatus::Disabled; }, 100ms, 600ms));
}

TEST_F(RelayFaultTest, WhatMakesTheRelayWantedEndsTheWaitWithoutATimer) {
    Node& off = add("Fallback off");
    Node& alone = add("No group yet");
    off.host->set_wanted(false);
    alone.host->set_secret(std::nullopt);
    start(off);
    start(alone);
    std::this_thread::sleep_for(100ms);  // both tasks reach their wait
    EXPECT_EQ(relay->upgrades(), 0);
    off.host->set_wanted(true);
    alone.host->set_secret(secret);
    // The test clock stands still: only the change itself can end the waits.
    EXPECT_TRUE(eventually([&] { return connected(off) && connected(alone); }));
}

TEST_F(RelayFaultTest, OnlyAResumeCutsARefusalWaitShort) {
    Node& node = add("A");
    relay->refuse_upgrades(HttpRefusal{429, "600"});
    start(node);
    ASSERT_TRUE(until([&] { return node.client->status() == RelayConnectionStatus::Error; }));
    relay->refuse_upgrades(std::nullopt);
    node.set_addresses({IpAddress::v4(10, 0, 0, 9)});
    ASSERT_TRUE(until([&] { return !node.host->network_changes().empty(); }, 500ms, 5s));
    pass(5s);
    EXPECT_EQ(relay->upgrades(), 1) << "an interface change does not end this wait";
    clock->set_wall(clock->wall() + 60s);
    // Well within the 600 s the refusal asked for, with room for another sign-in attempt.
    EXPECT_TRUE(until([&] { return connected(node); }, 200ms, 60s)) << "a resume does";
}

TEST_F(RelayFaultTest, ConfigurationFailuresShowTheirWholeChain) {
    Node& node = add("A");
    node.host->set_url("ws://192.168.1.2/v2/connect");
    start(node);
    ASSERT_TRUE(until([&] { return node.client->status() == RelayConnectionStatus::Error; }));
    EXPECT_EQ(node.client->last_error(), "unencrypted relay URLs are allowed only for loopback QA");
    node.host->set_url(relay->url());
    node.host->set_secret(Bytes(31, 1));
    ASSERT_TRUE(until([&] { return node.client->last_error() == "the group secret has the wrong length"; }));
    node.host->set_secret(secret);
    EXPECT_TRUE(until([&] { return connected(node); }));
}

// ---- TLS with a test CA

// A file of this process's own for a trusted CA: test programs of both
// builds run at once, and one that read another's CA would trust no relay.
std::string ca_file(std::string_view name) {
    return fmt::format("{}/corvane-relay-{}-{}-ca.pem", ::testing::TempDir(), ::getpid(), name);
}

class TlsRelayTest : public RelayClientTest {
protected:
    TestRelayOptions relay_options() override {
        certificates = make_test_certificates();
        const std::string path = ca_file("test");
        std::ofstream(path) << certificates.ca_pem;
        if (const char* before = std::getenv("SSL_CERT_FILE")) saved = before;
        setenv("SSL_CERT_FILE", path.c_str(), 1);
        TestRelayOptions o;
        o.tls_certificate_pem = certificates.server_certificate_pem;
        o.tls_key_pem = certificates.server_key_pem;
        return o;
    }
    void TearDown() override {
        RelayClientTest::TearDown();
        if (saved) setenv("SSL_CERT_FILE", saved->c_str(), 1);
        else unsetenv("SSL_CERT_FILE");
        // The CA files go with the test: none of this process's is left.
        const std::string own = fmt::format("corvane-relay-{}-", ::getpid());
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(::testing::TempDir(), ec))
            if (entry.path().filename().string().starts_with(own)) std::filesystem::remove(entry.path(), ec);
        for (const auto& entry : std::filesystem::directory_iterator(::testing::TempDir(), ec))
            EXPECT_FALSE(entry.path().filename().string().starts_with(own)) << entry.path() << " was left behind";
    }
    TestCertificates certificates;
    std::optional<std::string> saved;
};

TEST_F(TlsRelayTest, MembersMeetOverTlsAndAStrangeCertificateIsRefused) {
    Node& a = add("A");
    Node& b = add("B");
    trust_all();
    EXPECT_TRUE(relay->url().starts_with("wss://127.0.0.1:"));
    start(a);
    start(b);
    ASSERT_TRUE(until([&] {
        return connected(a) && connected(b) && !a.host->sessions_ready().empty() && !b.host->sessions_ready().empty();
    }));
    auto pipe = run(a.client->open_pipe(b.id(), false));
    ASSERT_TRUE(pipe) << pipe.error().message();
    ASSERT_TRUE(run(pipe->send_frame(bytes_of("over tls"))));
    auto incoming = run(b.host->incoming->pop());
    ASSERT_TRUE(incoming);
    EXPECT_EQ(run(incoming->pipe.receive_frame()), bytes_of("over tls"));

    // A client that trusts another CA does not sign in.
    const std::string other = ca_file("other");
    std::ofstream(other) << make_test_certificates().ca_pem;
    setenv("SSL_CERT_FILE", other.c_str(), 1);
    Node& c = add("C");
    start(c);
    ASSERT_TRUE(until([&] { return c.client->status() == RelayConnectionStatus::Error; }));
    EXPECT_TRUE(c.client->last_error()->starts_with("could not reach the Internet relay: ")) << *c.client->last_error();
    EXPECT_FALSE(relay->is_signed_in(c.id()));
}

// A relay whose certificate does not verify is refused, and the status
// says why in the verifier's words.
TEST_F(TlsRelayTest, ACertificateThatDoesNotVerifySaysWhy) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        ServerCertificate server;
        std::string host = "127.0.0.1";  // in the URL
        bool trusted = true;             // its CA
        const char* reason;
    };
    const Case cases[] = {
        {.name = "expired", .server = {.valid_from = -48h, .valid_until = -24h}, .reason = "certificate has expired"},
        {.name = "not yet valid",
         .server = {.valid_from = 24h, .valid_until = 48h},
         .reason = "certificate is not yet valid"},
        {.name = "another address", .server = {.names = "IP:10.9.9.9"}, .reason = "IP address mismatch"},
        {.name = "another name",
         .server = {.names = "DNS:relay.example.net"},
         .host = "localhost",
         .reason = "hostname mismatch"},
        {.name = "an issuer nobody trusts", .server = {}, .trusted = false, .reason = "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestCertificates made = make_test_certificates_for(c.server);
        const std::string path = ca_file("case");
        std::ofstream(path, std::ios::trunc) << (c.trusted ? made.ca_pem : "");
        setenv("SSL_CERT_FILE", path.c_str(), 1);
        TestRelayOptions options;
        options.tls_certificate_pem = made.server_certificate_pem;
        options.tls_key_pem = made.server_key_pem;
        options.auth_context = c.host;
        auto fresh = TestRelay::start(options);
        relay.swap(fresh);
        fresh.reset();
        Node& node = add(c.name);
        start(node);
        ASSERT_TRUE(until([&] { return node.client->status() == RelayConnectionStatus::Error; }));
        EXPECT_EQ(node.client->last_error(),
                  std::string("could not reach the Internet relay: certificate verify failed: ") + c.reason);
        EXPECT_FALSE(relay->is_signed_in(node.id()));
        stop(node);
    }
}

}  // namespace
}  // namespace corvane::relay::testing

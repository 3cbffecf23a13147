// What one signed-in connection does with each message and frame from the
// relay and with local pipe requests, driven by hand: no sockets, the time
// passed in, the outgoing queue read back.

#include "relay/connection.hpp"

#include "relay/tests/support.hpp"
#include "relay/wire/credentials.hpp"

#include <gtest/gtest.h>

namespace corvane::relay::testing {
namespace {

using namespace std::chrono_literals;
namespace client = wire::client;

std::string key_text(std::uint8_t n) { return base64url_encode(wire::Key32{n, 1}); }

struct Rig {
    Device self = make_device("Self");
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(self, "ws://127.0.0.1:1/v2/connect", Bytes(32, 1));
    std::shared_ptr<ManualTime> clock = std::make_shared<ManualTime>();
    Presence presence;
    std::shared_ptr<OutgoingQueues> queues = std::make_shared<OutgoingQueues>();
    std::shared_ptr<CommandQueue> commands = std::make_shared<CommandQueue>();
    std::shared_ptr<IncomingQueue> incoming = std::make_shared<IncomingQueue>(64);
    MonoTime t0 = clock->mono();
    std::unique_ptr<Connection> connection;

    explicit Rig(std::vector<TrustedPeer> trusted = {{"peer-b", key_text(2)}}, std::uint64_t peer_limit = 63) {
        host->set_trusted(std::move(trusted));
        Outbound outbound{262'144,  queues,       std::make_shared<Paced>(flow::Pacing(600, 8'388'608, t0)),
                          commands, Clock(clock), 10s};
        connection = std::make_unique<Connection>(ConnectionSetup{presence, *host, "ws://127.0.0.1:1/v2/connect",
                                                                  Bytes(32, 1), self.identity.public_key, outbound,
                                                                  incoming, t0, 15s, peer_limit, 0});
    }
    // As the connection task does once the connection has ended.
    ~Rig() {
        connection.reset();
        queues->close();
    }

    void text(const std::string& json, MonoTime at) {
        EXPECT_FALSE(connection->handle_message(WsMessage{WsMessage::Kind::Text, json, 1005}, at));
    }
    void relay_frame(const wire::Uuid& session, std::uint64_t sequence, const Bytes& payload, MonoTime at) {
        auto bytes = *wire::encode_relay_frame(session, sequence, payload);
        EXPECT_FALSE(connection->handle_message(
            WsMessage{WsMessage::Kind::Binary, std::string(bytes.begin(), bytes.end())}, at));
    }
    void online(const std::string& id, const std::string& key, MonoTime at) {
        text(wire::to_json(wire::ServerControl{wire::server::PeerOnline{id, key}}), at);
    }
    wire::Uuid ready(const std::string& id, const std::string& key, MonoTime at,
                     std::optional<std::string> request_id = std::nullopt) {
        const wire::Uuid session = wire::random_uuid();
        text(wire::to_json(
                 wire::ServerControl{wire::server::SessionReady{wire::uuid_text(session), request_id, id, key}}),
             at);
        return session;
    }

    // What the connection queued since the last call: control texts and
    // stream frames (kind, stream id).
    struct Sent {
        std::vector<wire::ClientControl> controls;
        std::vector<std::pair<std::uint8_t, wire::Uuid>> frames;
        std::vector<std::string> kinds() const {
            std::vector<std::string> out;
            for (const auto& c : controls) {
                static constexpr const char* names[] = {"set_peers", "open_session", "close_session", "ping"};
                out.push_back(names[c.index()]);
            }
            return out;
        }
    };
    Sent sent() {
        Sent s;
        while (auto item = queues->try_pop()) {
            if (auto* t = std::get_if<Outgoing::Text>(&item->item))
                s.controls.push_back(*wire::read_client_control(t->text));
            if (auto* f = std::get_if<Outgoing::Frame>(&item->item)) {
                auto frame = *wire::decode_stream_frame(f->frame);
                s.frames.emplace_back(frame.kind, frame.stream);
            }
        }
        return s;
    }
    std::string last_open_request() {
        std::string id;
        for (const auto& c : sent().controls)
            if (auto* o = std::get_if<client::OpenSession>(&c)) id = o->request_id;
        return id;
    }
    OneShot<Result<RelayPipe>>::Receiver ask_pipe(const std::string& id, MonoTime at, bool urgent = false) {
        auto [reply, answer] = OneShot<Result<RelayPipe>>::make();
        connection->handle_open_pipe(OpenPipe{id, std::move(reply), urgent}, at);
        return std::move(answer);
    }
};

// The value a reply holds once sent; the tests read it on a small context.
std::optional<Result<RelayPipe>> take(OneShot<Result<RelayPipe>>::Receiver& answer) {
    asio::io_context io;
    std::optional<Result<RelayPipe>> got;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            auto r = co_await answer.receive();
            if (r) got.emplace(std::move(*r));
        },
        asio::detached);
    io.run_for(200ms);
    return got;
}

std::string error_of(const std::optional<Result<RelayPipe>>& r) {
    return r && !*r ? r->error().message() : std::string("(no error)");
}

Bytes stream_frame(wire::StreamKind kind, const wire::Uuid& stream, Bytes data = {}) {
    return wire::encode_stream_frame(kind, stream, data);
}

TEST(RelayConnection, PeerListIsSortedCutAndSentOnlyWhenItChanges) {
    std::vector<TrustedPeer> five;
    for (std::uint8_t n : {9, 3, 7, 5, 4}) five.push_back({"peer-" + std::to_string(n), key_text(n)});
    five.push_back({"broken", key_text(3) + "="});
    Rig rig({}, peer_limit_of(3));
    five.push_back(rig.self.as_peer());  // this computer itself
    rig.host->set_trusted(five);
    rig.connection->sync_peers(true, rig.t0);
    auto sent = rig.sent();
    ASSERT_EQ(sent.controls.size(), 1u);
    std::vector<std::string> expected = {key_text(3), key_text(4), key_text(5), key_text(7), key_text(9)};
    std::sort(expected.begin(), expected.end());
    expected.resize(2);
    EXPECT_EQ(std::get<client::SetPeers>(sent.controls[0]).peers, expected);

    rig.connection->sync_peers(false, rig.t0);
    EXPECT_TRUE(rig.sent().controls.empty());
    rig.connection->sync_peers(true, rig.t0);
    EXPECT_EQ(rig.sent().kinds(), std::vector<std::string>{"set_peers"});

    Rig lonely({}, peer_limit_of(1));
    lonely.connection->sync_peers(true, lonely.t0);
    EXPECT_TRUE(std::get<client::SetPeers>(lonely.sent().controls.at(0)).peers.empty());
    EXPECT_EQ(peer_limit_of(0), 0u);
    EXPECT_EQ(peer_limit_of(1'000), 63u);
}

TEST(RelayConnection, PresenceIsTakenOnlyFromTrustedMembersWithTheirKey) {
    Rig rig;
    rig.online("stranger", key_text(8), rig.t0);
    rig.online("peer-b", key_text(3), rig.t0);  // a key the group does not hold for it
    EXPECT_FALSE(rig.presence.contains("stranger"));
    EXPECT_FALSE(rig.presence.contains("peer-b"));
    rig.online("peer-b", key_text(2), rig.t0);
    EXPECT_TRUE(rig.presence.contains("peer-b"));
    EXPECT_EQ(rig.sent().kinds(), std::vector<std::string>{"open_session"}) << "a session is offered at once";
    rig.text(R"({"type":"peer_offline","peer_device_id":"peer-b","peer_public_key_b64":")" + key_text(3) + "\"}",
             rig.t0);
    EXPECT_TRUE(rig.presence.contains("peer-b")) << "another key changes nothing";
    rig.text(R"({"type":"peer_offline","peer_device_id":"peer-b","peer_public_key_b64":")" + key_text(2) + "\"}",
             rig.t0);
    EXPECT_FALSE(rig.presence.contains("peer-b"));
    EXPECT_EQ(rig.host->presence_changes(),
              (std::vector<std::pair<std::string, bool>>{{"peer-b", true}, {"peer-b", false}}));
}

TEST(RelayConnection, UnansweredOpensBackOffWhileTheMemberStaysOnline) {
    Rig rig;
    rig.online("peer-b", key_text(2), rig.t0);
    auto waiting = rig.ask_pipe("peer-b", rig.t0);
    ASSERT_EQ(rig.sent().kinds(), std::vector<std::string>{"open_session"});
    MonoTime now = rig.t0 + 10s;
    rig.connection->maintain(now);
    EXPECT_EQ(error_of(take(waiting)), "The encrypted relay session is not available");
    for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
        ASSERT_EQ(rig.connection->retry_at("peer-b"), now + wait);
        rig.connection->maintain(now + wait - 1ms);
        EXPECT_TRUE(rig.sent().controls.empty());
        now += wait;
        rig.connection->maintain(now);
        ASSERT_EQ(rig.sent().kinds(), std::vector<std::string>{"open_session"});
        now += 10s;
        rig.connection->maintain(now);
    }
    // A caller's demand overrides the back-off.
    ASSERT_TRUE(rig.connection->retry_at("peer-b"));
    auto again = rig.ask_pipe("peer-b", now);
    const auto opened = rig.sent().controls;
    ASSERT_EQ(opened.size(), 1u);
    // A refused open counts like an unanswered one; an answer to another request does nothing.
    rig.text(R"({"type":"session_failed","code":"busy","request_id":"unknown"})", now);
    EXPECT_TRUE(rig.connection->has_pending_open("peer-b"));
    rig.text(R"({"type":"session_failed","code":"busy","request_id":")" +
                 std::get<client::OpenSession>(opened[0]).request_id + "\"}",
             now);
    EXPECT_EQ(error_of(take(again)), "The encrypted relay session is not available");
    EXPECT_EQ(rig.connection->retry_at("peer-b"), now + 30s);
}

TEST(RelayConnection, WaitersAreServedInOrderAndLimited) {
    Rig rig;
    rig.online("peer-b", key_text(2), rig.t0);
    const std::string request = rig.last_open_request();
    std::vector<OneShot<Result<RelayPipe>>::Receiver> waiting;
    for (int i = 0; i < 17; ++i) waiting.push_back(rig.ask_pipe("peer-b", rig.t0, i % 2 == 0));
    EXPECT_EQ(error_of(take(waiting[16])), "Too many encrypted relay streams are waiting");
    EXPECT_TRUE(rig.sent().controls.empty()) << "one open for all of them";
    rig.ready("peer-b", key_text(2), rig.t0, request);
    EXPECT_FALSE(rig.connection->has_pending_open("peer-b"));
    const auto frames = rig.sent().frames;
    ASSERT_EQ(frames.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        auto got = take(waiting[i]);
        ASSERT_TRUE(got && *got) << i;
        EXPECT_EQ(frames[i].first, 1) << "an open frame per stream";
    }
    EXPECT_EQ(rig.host->sessions_ready(), std::vector<std::string>{"peer-b"});
    auto absent = rig.ask_pipe("peer-c", rig.t0);
    EXPECT_EQ(error_of(take(absent)), "The computer is not reachable through the Internet relay");
}

// The limits on streams and sessions, and a member that leaves the group
// while a caller waits: each caller hears why it got no stream.
TEST(RelayConnection, PipeRequestsRefusedAtTheLimitsSayWhy) {
    using Answer = OneShot<Result<RelayPipe>>::Receiver;
    std::vector<TrustedPeer> many;
    for (std::uint8_t n = 10; n < 10 + kMaxSessions + 1; ++n) many.push_back({"peer-" + std::to_string(n), key_text(n)});
    struct Case {
        const char* name;
        std::vector<TrustedPeer> trusted;
        std::function<Answer(Rig&)> refused;
        const char* error;
    };
    const Case cases[] = {
        {"a stream beyond the session's",
         {{"peer-b", key_text(2)}},
         [](Rig& rig) {
             rig.online("peer-b", key_text(2), rig.t0);
             rig.ready("peer-b", key_text(2), rig.t0, rig.last_open_request());
             for (std::size_t i = 0; i < kMaxStreamsPerSession; ++i) {
                 auto answer = rig.ask_pipe("peer-b", rig.t0);
                 auto got = take(answer);
                 EXPECT_TRUE(got && *got) << "stream " << i;
             }
             return rig.ask_pipe("peer-b", rig.t0);
         },
         "The encrypted relay session has too many streams"},
        {"a session beyond the connection's", many,
         [&many](Rig& rig) {
             for (std::size_t i = 0; i < kMaxSessions; ++i) rig.ready(many[i].device_id, many[i].public_key, rig.t0);
             const TrustedPeer& last = many.back();
             rig.online(last.device_id, last.public_key, rig.t0);
             auto answer = rig.ask_pipe(last.device_id, rig.t0);
             rig.sent();
             rig.ready(last.device_id, last.public_key, rig.t0, rig.last_open_request());
             EXPECT_EQ(rig.sent().kinds(), std::vector<std::string>{"close_session"});
             EXPECT_EQ(rig.connection->session_count(), kMaxSessions);
             return answer;
         },
         "Too many encrypted relay sessions"},
        {"a member that left the group",
         {{"peer-b", key_text(2)}},
         [](Rig& rig) {
             rig.online("peer-b", key_text(2), rig.t0);
             auto answer = rig.ask_pipe("peer-b", rig.t0);
             rig.host->set_trusted({});
             rig.connection->sync_peers(false, rig.t0);
             return answer;
         },
         "The computer is no longer in this group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.trusted);
        auto answer = c.refused(rig);
        EXPECT_EQ(error_of(take(answer)), c.error);
    }
}

TEST(RelayConnection, SessionsFromUntrustedMembersAreClosedEachTime) {
    Rig rig;
    for (int i = 0; i < 2; ++i) {
        rig.ready("stranger", key_text(8), rig.t0);
        EXPECT_EQ(rig.sent().kinds(), std::vector<std::string>{"close_session"});
    }
    EXPECT_EQ(rig.connection->session_count(), 0u);
    rig.text(R"({"type":"session_ready","session_id":"no-uuid","peer_device_id":"peer-b","peer_public_key_b64":")" +
                 key_text(2) + "\"}",
             rig.t0);
    EXPECT_EQ(rig.connection->session_count(), 0u);
    EXPECT_TRUE(LogCapture::instance().contains("ignored a session with an invalid id"));
}

TEST(RelayConnection, SequencesMustRiseAndABackwardStepEndsTheSession) {
    Rig rig;
    rig.online("peer-b", key_text(2), rig.t0);
    const wire::Uuid session = rig.ready("peer-b", key_text(2), rig.t0, rig.last_open_request());
    const wire::Uuid stream = wire::random_uuid();
    rig.sent();
    rig.relay_frame(session, 5, stream_frame(wire::StreamKind::Open, stream), rig.t0);
    rig.relay_frame(session, 7, stream_frame(wire::StreamKind::Data, stream, {1}), rig.t0);
    EXPECT_EQ(rig.incoming->size(), 1u);
    EXPECT_EQ(rig.connection->session_count(), 1u);
    LogCapture::instance().clear();
    rig.relay_frame(wire::random_uuid(), 1, stream_frame(wire::StreamKind::Open, stream), rig.t0);
    EXPECT_EQ(LogCapture::instance().count("encrypted relay"), 0u) << "an unknown session is dropped silently";
    rig.relay_frame(session, 8, Bytes(17, 1), rig.t0);
    EXPECT_TRUE(LogCapture::instance().contains("ignored an invalid encrypted relay stream frame"));
    rig.relay_frame(session, 8, stream_frame(wire::StreamKind::Data, stream, {2}), rig.t0);
    EXPECT_TRUE(LogCapture::instance().contains("encrypted relay session sequence went backwards"));
    EXPECT_EQ(rig.connection->session_count(), 0u);
    EXPECT_EQ(rig.sent().kinds(), std::vector<std::string>{"close_session"});
    auto reopen = rig.connection->reopen_at("peer-b");
    ASSERT_TRUE(reopen);
    EXPECT_GE(*reopen, rig.t0 + 250ms);
    EXPECT_LE(*reopen, rig.t0 + 999ms);
    rig.connection->maintain(*reopen);
    EXPECT_EQ(rig.sent().kinds(), std::vector<std::string>{"open_session"});
}

TEST(RelayConnection, StreamFramesFromThePeer) {
    Rig rig;
    rig.online("peer-b", key_text(2), rig.t0);
    const wire::Uuid session = rig.ready("peer-b", key_text(2), rig.t0, rig.last_open_request());
    rig.sent();
    std::uint64_t seq = 0;
    auto send = [&](wire::StreamKind kind, const wire::Uuid& id, Bytes data = {}) {
        rig.relay_frame(session, ++seq, stream_frame(kind, id, std::move(data)), rig.t0);
    };
    auto closes = [&] {
        int n = 0;
        for (const auto& [kind, id] : rig.sent().frames) n += kind == 3;
        return n;
    };
    std::vector<wire::Uuid> streams;
    for (int i = 0; i < 33; ++i) {
        streams.push_back(wire::random_uuid());
        send(wire::StreamKind::Open, streams.back());
    }
    EXPECT_EQ(rig.incoming->size(), 32u);
    EXPECT_EQ(closes(), 1) << "the 33rd stream is refused";
    send(wire::StreamKind::Open, streams[32]);
    send(wire::StreamKind::Data, streams[32], {1});
    EXPECT_EQ(closes(), 0) << "a refused id is remembered";

    // A close from the peer is not answered; later data is dropped quietly.
    send(wire::StreamKind::Close, streams[0]);
    send(wire::StreamKind::Data, streams[0], {1});
    EXPECT_EQ(closes(), 0);
    // Data or a grant for an id the session never had: one close, once.
    const wire::Uuid never = wire::random_uuid(), never2 = wire::random_uuid();
    send(wire::StreamKind::Data, never, {1});
    send(wire::StreamKind::Data, never, {1});
    EXPECT_EQ(closes(), 1);
    send(wire::StreamKind::Window, never2, Bytes{0, 0, 1, 0});
    send(wire::StreamKind::Window, never2, Bytes{0, 0, 1, 0});
    EXPECT_EQ(closes(), 1);
    LogCapture::instance().clear();
    send(wire::StreamKind::Window, streams[1], Bytes{0, 0, 1});
    send(wire::StreamKind::Window, streams[1], Bytes{0, 0, 1, 0, 0});
    EXPECT_EQ(LogCapture::instance().count("ignored an invalid encrypted relay window"), 2u);
    rig.relay_frame(session, ++seq, Bytes{1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, rig.t0);
    EXPECT_TRUE(LogCapture::instance().contains("ignored an unknown encrypted relay stream frame"));
    EXPECT_EQ(closes(), 0);
    // Data beyond a stream's credit ends that stream only.
    send(wire::StreamKind::Data, streams[2], Bytes(262'100, 1));
    send(wire::StreamKind::Data, streams[2], Bytes(100, 1));
    EXPECT_TRUE(LogCapture::instance().contains("encrypted relay stream exceeded its credit"));
    EXPECT_EQ(closes(), 1);
    EXPECT_EQ(rig.connection->session_count(), 1u);
}

TEST(RelayConnection, RateLimitResendsThePeerListAndRecentClosesOnce) {
    Rig rig;
    rig.connection->sync_peers(true, rig.t0);
    rig.ready("stranger", key_text(8), rig.t0);
    EXPECT_EQ(rig.sent().kinds(), (std::vector<std::string>{"set_peers", "close_session"}));
    rig.text(R"({"type":"error","code":"rate_limited"})", rig.t0 + 100ms);
    rig.text(R"({"type":"error","code":"rate_limited"})", rig.t0 + 900ms);
    rig.connection->maintain(rig.t0 + 1099ms);
    EXPECT_TRUE(rig.sent().controls.empty());
    rig.connection->maintain(rig.t0 + 1100ms);
    EXPECT_EQ(rig.sent().kinds(), (std::vector<std::string>{"set_peers", "close_session"}));
    rig.connection->maintain(rig.t0 + 3s);
    EXPECT_TRUE(rig.sent().controls.empty());
}

TEST(RelayConnection, PingsAndPongs) {
    Rig rig;
    rig.connection->send_ping(rig.t0, rig.t0 + 10s);
    const std::string id = std::get<client::Ping>(rig.sent().controls.at(0)).request_id;
    EXPECT_EQ(rig.connection->loop.next_ping, rig.t0 + 15s);
    rig.text(R"({"type":"pong","request_id":"other"})", rig.t0);
    EXPECT_EQ(rig.connection->loop.ping_request, id);
    rig.text(R"({"type":"pong","request_id":")" + id + "\"}", rig.t0);
    EXPECT_FALSE(rig.connection->loop.ping_request);
    rig.connection->send_ping(rig.t0, rig.t0 + 10s);
    const std::string second = std::get<client::Ping>(rig.sent().controls.at(0)).request_id;
    rig.text(R"({"type":"error","code":"rate_limited","request_id":")" + second + "\"}", rig.t0);
    EXPECT_FALSE(rig.connection->loop.ping_request) << "a refused ping is not waited for";
}

TEST(RelayConnection, ControlTextsAreIgnoredWhenTooLongOrUnreadable) {
    Rig rig;
    rig.online("peer-b", key_text(2), rig.t0);
    rig.sent();
    rig.connection->send_ping(rig.t0, rig.t0 + 10s);
    const std::string id = std::get<client::Ping>(rig.sent().controls.at(0)).request_id;
    const std::string pong = R"({"type":"pong","request_id":")" + id + "\"}";
    LogCapture::instance().clear();
    rig.text(pong + std::string(8'193 - pong.size(), ' '), rig.t0);
    EXPECT_TRUE(LogCapture::instance().contains("ignored an oversized encrypted relay control"));
    EXPECT_TRUE(rig.connection->loop.ping_request);
    rig.text(R"({"type":"bogus"})", rig.t0);
    EXPECT_TRUE(LogCapture::instance().contains("ignored an encrypted relay control: unknown variant `bogus`"));
    rig.text(pong + std::string(8'192 - pong.size(), ' '), rig.t0);
    EXPECT_FALSE(rig.connection->loop.ping_request) << "8,192 bytes are read";
    const auto end = rig.connection->handle_message(WsMessage{WsMessage::Kind::Close, "", 4008}, rig.t0 + 40s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message, "encrypted relay closed the connection (4008)");
    const auto& closed = std::get<policy::Closed>(end->ended);
    EXPECT_EQ(closed.code, 4008);
    EXPECT_EQ(closed.lasted, std::chrono::nanoseconds(40s));
}

TEST(RelayConnection, AMemberLeavingTheGroupLosesPresenceAndSession) {
    Rig rig;
    rig.online("peer-b", key_text(2), rig.t0);
    rig.ready("peer-b", key_text(2), rig.t0, rig.last_open_request());
    auto waiting = rig.ask_pipe("peer-c", rig.t0);
    rig.sent();
    rig.host->set_trusted({});
    rig.connection->sync_peers(false, rig.t0);
    EXPECT_FALSE(rig.presence.contains("peer-b"));
    EXPECT_EQ(rig.connection->session_count(), 0u);
    EXPECT_EQ(rig.sent().kinds(), (std::vector<std::string>{"set_peers", "close_session"}));
    EXPECT_EQ(rig.host->dropped_paths(), std::vector<std::string>{"peer-b"});
}

}  // namespace
}  // namespace corvane::relay::testing

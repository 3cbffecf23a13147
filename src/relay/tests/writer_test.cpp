// The connection's writer on a real WebSocket: urgent items first, frames
// numbered per session in the order they leave, frames of ended sessions
// dropped without a number, and the close last; and the WebSocket's socket
// kept from programs started while it is open.

#include "relay/relay_client.hpp"
#include "base/tests/started_program.hpp"
#include "relay/tests/support.hpp"
#include "relay/wire/frames.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace corvane::relay::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// What a connection lends its sessions, writing into `queues`.
Outbound outbound_of(std::shared_ptr<OutgoingQueues> queues, const std::shared_ptr<ManualTime>& clock) {
    return Outbound{262'144,
                    std::move(queues),
                    std::make_shared<Paced>(flow::Pacing(600, 8'388'608, clock->mono())),
                    std::make_shared<CommandQueue>(),
                    Clock(clock),
                    10s};
}

// The relay's end of the next connection, taking any upgrade.
Task<Result<std::shared_ptr<WsStream>>> accept_upgrade(tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::function<UpgradeAnswer(const UpgradeRequest&)> accept_all = [](const UpgradeRequest&) {
        return UpgradeAnswer{101, {}, "corvane-relay-v2"};
    };
    co_return co_await ws_accept(std::move(socket), nullptr, std::move(accept_all));
}

TEST(RelayWriter, UrgentFirstNumberedPerSessionAndClosedLast) {
    Runtime runtime(2);
    auto clock = std::make_shared<ManualTime>();
    tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::mutex mutex;
    std::vector<WsMessage> received;
    spawn_detached(runtime.executor(),
                   [](tcp::acceptor& acceptor, std::mutex& mutex, std::vector<WsMessage>& out) -> Task<void> {
                       auto ws = co_await accept_upgrade(acceptor);
                       if (!ws) co_return;
                       while (true) {
                           auto read = co_await (*ws)->read();
                           if (!read || !*read) co_return;
                           std::lock_guard lock(mutex);
                           out.push_back(**read);
                           if ((*read)->kind == WsMessage::Kind::Close) co_return;
                       }
                   }(acceptor, mutex, received));

    auto strand = asio::make_strand(runtime.executor());
    auto opened = block_on(strand, ws_open(strand, WsTarget{false, "127.0.0.1", acceptor.local_endpoint().port(), "/"},
                                           "corvane-relay-v2"));
    auto* ok = std::get_if<WsOpened>(&opened.outcome);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->subprotocol, "corvane-relay-v2");

    auto queues = std::make_shared<OutgoingQueues>();
    Outbound outbound = outbound_of(queues, clock);
    auto live = std::make_shared<SessionLink>("peer", outbound, wire::random_uuid());
    auto ended = std::make_shared<SessionLink>("other", outbound, wire::random_uuid());
    const wire::Uuid stream = wire::random_uuid();
    auto frame = [&](const std::shared_ptr<SessionLink>& link, std::uint8_t tag) {
        return Outgoing{Outgoing::Frame{wire::encode_stream_frame(wire::StreamKind::Data, stream, Bytes{tag}), link}};
    };
    queues->push(false, frame(live, 1));
    queues->push(false, frame(ended, 9));
    queues->push(true, Outgoing{Outgoing::Text{R"({"type":"ping","request_id":"r"})"}});
    queues->push(false, frame(live, 2));
    queues->push(true, frame(live, 3));
    ended->end();

    auto written = std::make_shared<std::promise<Status>>();
    auto result = written->get_future();
    spawn_detached(strand,
                   [](std::shared_ptr<WsStream> ws, std::shared_ptr<OutgoingQueues> queues, Clock time,
                      std::shared_ptr<std::promise<Status>> done) -> Task<void> {
                       done->set_value(co_await write_loop(ws, queues, time, 10s));
                   }(ok->stream, queues, Clock(clock), written));
    auto count = [&] {
        std::lock_guard lock(mutex);
        return received.size();
    };
    ASSERT_TRUE(eventually([&] { return count() == 4; }));
    queues->push(false, Outgoing{Outgoing::Close{}});
    ASSERT_TRUE(eventually([&] { return count() == 5; }));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get());

    std::lock_guard lock(mutex);
    EXPECT_EQ(received[0].kind, WsMessage::Kind::Text);
    // (sequence, data) of the frames in the order they arrived.
    std::vector<std::pair<std::uint64_t, std::uint8_t>> frames;
    for (int i = 1; i < 4; ++i) {
        ASSERT_EQ(received[i].kind, WsMessage::Kind::Binary);
        auto relay_frame = *wire::decode_relay_frame(
            {reinterpret_cast<const std::uint8_t*>(received[i].data.data()), received[i].data.size()});
        EXPECT_EQ(relay_frame.session, live->session_id());
        frames.emplace_back(relay_frame.sequence, wire::decode_stream_frame(relay_frame.payload)->data[0]);
    }
    EXPECT_EQ(frames, (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{1, 3}, {2, 1}, {3, 2}}));
    EXPECT_EQ(received[4].kind, WsMessage::Kind::Close);
    EXPECT_EQ(received[4].close_code, 1000);
    runtime.stop();
}

// Each message has the whole limit of its own: quick messages go on however
// long the writer has run, and one the relay does not take ends the writer
// once its own limit has passed.
TEST(RelayWriter, EachMessageHasTheWholeLimitAndAStuckOneEndsTheWriter) {
    constexpr int kQuick = 4;
    Runtime runtime(2);
    auto clock = std::make_shared<ManualTime>();
    tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::atomic<int> received{0};
    Notify release;
    // Reads the quick messages, then holds the connection without reading
    // until released.
    auto served = start_task(runtime.executor(),
                             [](tcp::acceptor& acceptor, std::atomic<int>& received, Notify& release) -> Task<bool> {
                                 auto ws = co_await accept_upgrade(acceptor);
                                 if (!ws) co_return false;
                                 while (received < kQuick) {
                                     auto read = co_await (*ws)->read();
                                     if (!read || !*read) co_return false;
                                     ++received;
                                 }
                                 co_await release.wait();
                                 co_return true;
                             }(acceptor, received, release));

    auto strand = asio::make_strand(runtime.executor());
    auto opened = block_on(strand, ws_open(strand, WsTarget{false, "127.0.0.1", acceptor.local_endpoint().port(), "/"},
                                           "corvane-relay-v2"));
    auto* ok = std::get_if<WsOpened>(&opened.outcome);
    ASSERT_TRUE(ok);
    auto queues = std::make_shared<OutgoingQueues>();
    auto written = start_task(strand, write_loop(ok->stream, queues, Clock(clock), 10s));
    auto ended = [&] { return written->wait_for(0s) == std::future_status::ready; };

    // Quick messages 6 s apart, and a quiet 11 s before the last one.
    for (int i = 0; i < kQuick; ++i) {
        queues->push(true, Outgoing{Outgoing::Text{R"({"type":"ping","request_id":"r"})"}});
        ASSERT_TRUE(eventually([&] { return received == i + 1; })) << "message " << i;
        // The watchdog has looked at the new time before the next message.
        const std::size_t sleeping = clock->sleepers();
        clock->advance(i == kQuick - 2 ? 11s : 6s);
        eventually([&] { return clock->sleepers() >= sleeping; }, 200ms);
    }
    ASSERT_FALSE(ended());

    // More than the socket buffers hold: one of them stays in writing.
    const MonoTime stuck_from = clock->mono();
    for (int i = 0; i < 128; ++i) queues->push(false, Outgoing{Outgoing::Text{std::string(200'000, 'x')}});
    ASSERT_TRUE(advance_until(*clock, ended, 1s, 60s));
    EXPECT_GE(clock->mono() - stuck_from, 10s);
    auto result = written->get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "encrypted relay write timed out: deadline has elapsed");
    ok->stream->abort();
    release.notify();
    ASSERT_EQ(served->wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(served->get());
    runtime.stop();
}

// The relay connection's socket is closed on exec: a program started while
// it is open (the page's web processes inherit every descriptor that is not)
// keeps none of it, so the relay sees the end once this side lets it go.
TEST(RelayWebSocket, AProgramStartedWhileItIsOpenKeepsNoneOfIt) {
    Runtime runtime(2);
    tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // Whether the relay's end saw the stream end after the client let it go.
    auto served = start_task(runtime.executor(), [](tcp::acceptor& acceptor) -> Task<bool> {
        auto ws = co_await accept_upgrade(acceptor);
        if (!ws) co_return false;
        co_return (co_await within(Clock{}, 10s, (*ws)->read())).has_value();
    }(acceptor));
    auto strand = asio::make_strand(runtime.executor());
    auto opened = block_on(strand, ws_open(strand, WsTarget{false, "127.0.0.1", acceptor.local_endpoint().port(), "/"},
                                           "corvane-relay-v2"));
    auto* ok = std::get_if<WsOpened>(&opened.outcome);
    ASSERT_TRUE(ok);

    const corvane::testing::StartedProgram program;
    ASSERT_TRUE(program.started());

    // Dropped, not aborted: a shutdown would end the connection for every
    // holder of the socket.
    ok->stream.reset();
    ASSERT_EQ(served->wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(served->get()) << "the relay never saw the connection end";
    runtime.stop();
}

// Frames still queued when the connection goes hold their sessions, which
// hold the queues: closing the queues drops them, and nothing is handed out
// or taken after that.
TEST(RelayWriter, ClosedQueuesLetGoOfWhatTheyHeld) {
    Runtime runtime(1);
    auto clock = std::make_shared<ManualTime>();
    auto queues = std::make_shared<OutgoingQueues>();
    Outbound outbound = outbound_of(queues, clock);
    auto link = std::make_shared<SessionLink>("peer", std::move(outbound), wire::random_uuid());
    const wire::Uuid stream = wire::random_uuid();
    for (bool urgent : {true, false})
        ASSERT_TRUE(link->enqueue(wire::StreamKind::Data, stream, Bytes{1}, urgent));
    const std::weak_ptr<SessionLink> session = link;
    const std::weak_ptr<OutgoingQueues> held = queues;
    link.reset();
    ASSERT_FALSE(session.expired()) << "the queued frames keep their session";

    queues->close();
    EXPECT_TRUE(session.expired());
    EXPECT_FALSE(queues->push(true, Outgoing{Outgoing::Text{"late"}}));
    EXPECT_FALSE(block_on(runtime.executor(), queues->pop()).has_value());
    queues.reset();
    EXPECT_TRUE(held.expired());
    runtime.stop();
}

}  // namespace
}  // namespace corvane::relay::testing

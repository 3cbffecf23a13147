#include "protocol/handshake.hpp"

#include "base/async/async.hpp"
#include "protocol/tests/loopback.hpp"
#include "relay/tests/run_tasks.hpp"

#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;
using namespace corvane::protocol;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::use_awaitable;
using asio::ip::tcp;

using namespace corvane::protocol::testing;

namespace {
template <typename T>
Task<std::optional<T>> boxed(Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}
}  // namespace

TEST(SecureChannelTcp, HandshakeBothWaysThenMessagesBothWays) {
    Loopback net;
    Keys k;
    auto server = test::spawn(net.io, [&]() -> asio::awaitable<Result<std::vector<std::string>>> {
        CO_TRY_ASSIGN(AcceptedChannel accepted, co_await accept(co_await net.next(), k.responder.private_key));
        EXPECT_EQ(accepted.initiator_key, k.initiator.public_key);
        std::vector<std::string> got;
        CO_TRY_ASSIGN(auto ping, co_await accepted.channel.receive_blob());
        got.push_back(ping ? str(*ping) : "none");
        CO_TRY_STATUS(co_await accepted.channel.send_blob(text("pong")));
        CO_TRY_ASSIGN(auto end, co_await accepted.channel.receive_blob());
        got.push_back(end ? str(*end) : "none");
        co_return got;
    });
    auto client = test::spawn(net.io, [&]() -> asio::awaitable<Result<std::string>> {
        // No limit: a deadline beyond the clock's range.
        CO_TRY_ASSIGN(SecureChannel channel, co_await initiate_with_timeout(net.endpoint(k.responder.public_key),
                                                                            k.initiator.private_key, Timeout::max()));
        tcp::no_delay no_delay;
        asio::socket_base::keep_alive keep_alive;
        channel.transport().tcp()->get_option(no_delay);
        channel.transport().tcp()->get_option(keep_alive);
        EXPECT_TRUE(no_delay.value() && keep_alive.value());
        CO_TRY_STATUS(co_await channel.send_blob(text("ping")));
        CO_TRY_ASSIGN(auto pong, co_await channel.receive_blob());
        co_return pong ? str(*pong) : "none";
    });
    test::run(net.io);
    ASSERT_TRUE(**server) << (*server)->error().full();
    EXPECT_EQ(***server, (std::vector<std::string>{"ping", "none"}));
    ASSERT_TRUE(**client) << (*client)->error().full();
    EXPECT_EQ(***client, "pong");
}

TEST(SecureChannelTcp, AChannelMovedToAnotherContextGoesOnWhereItWas) {
    Loopback net;
    Keys k;
    // The other context runs on a thread of its own.
    asio::io_context other(1);
    auto work = asio::make_work_guard(other);
    std::thread other_thread([&] { other.run(); });
    auto on_other = [&](SecureChannel& channel) -> asio::awaitable<Result<std::vector<std::string>>> {
        std::vector<std::string> got;
        for (;;) {
            CO_TRY_ASSIGN(auto blob, co_await channel.receive_blob());
            if (!blob) co_return got;
            got.push_back(str(*blob) + (std::this_thread::get_id() == other_thread.get_id() ? "" : " elsewhere"));
            CO_TRY_STATUS(co_await channel.send_blob(*blob));
        }
    };
    auto server = test::spawn(net.io, [&]() -> asio::awaitable<Result<std::vector<std::string>>> {
        CO_TRY_ASSIGN(AcceptedChannel accepted, co_await accept(co_await net.next(), k.responder.private_key));
        CO_TRY_ASSIGN(auto first, co_await accepted.channel.receive_blob());
        EXPECT_TRUE(first && str(*first) == "first");
        CO_TRY_STATUS(accepted.channel.transport().move_to(other.get_executor()));
        co_return co_await asio::co_spawn(other, on_other(accepted.channel), use_awaitable);
    });
    auto client = test::spawn(net.io, [&]() -> asio::awaitable<Result<std::vector<std::string>>> {
        CO_TRY_ASSIGN(SecureChannel channel, co_await initiate_with_timeout(net.endpoint(k.responder.public_key),
                                                                            k.initiator.private_key, 4s));
        std::vector<std::string> echoed;
        CO_TRY_STATUS(co_await channel.send_blob(text("first")));
        for (const char* message : {"second", "third"}) {
            CO_TRY_STATUS(co_await channel.send_blob(text(message)));
            CO_TRY_ASSIGN(auto echo, co_await channel.receive_blob());
            echoed.push_back(echo ? str(*echo) : "none");
        }
        co_return echoed;
    });
    test::run(net.io);
    work.reset();
    other_thread.join();
    ASSERT_TRUE(**client) << (*client)->error().full();
    EXPECT_EQ(***client, (std::vector<std::string>{"second", "third"}));
    ASSERT_TRUE(**server) << (*server)->error().full();
    EXPECT_EQ(***server, (std::vector<std::string>{"second", "third"}));
}

TEST(SecureChannelTcp, InitiatorFailures) {
    enum class Server { OtherKey, Silent, CloseAfterFirst, AnnounceHugeFrame };
    struct Case {
        const char* name;
        Server server;
        bool bad_key_text;
        const char* initiator_error;
        const char* responder_error;  // when the server runs the responder
    };
    const Case cases[] = {
        {.name = "responder holds another key",
         .server = Server::OtherKey,
         .bad_key_text = false,
         .initiator_error = "peer closed during secure handshake",
         .responder_error = "noise decryption failed"},
        {.name = "responder never answers",
         .server = Server::Silent,
         .bad_key_text = false,
         .initiator_error = "secure handshake timed out",
         .responder_error = nullptr},
        {.name = "responder closes after the first message",
         .server = Server::CloseAfterFirst,
         .bad_key_text = false,
         .initiator_error = "peer closed during secure handshake",
         .responder_error = nullptr},
        {.name = "answer announces 70,000 bytes",
         .server = Server::AnnounceHugeFrame,
         .bad_key_text = false,
         .initiator_error = "invalid secure frame length",
         .responder_error = nullptr},
        {.name = "key text ending in =",
         .server = Server::Silent,
         .bad_key_text = true,
         .initiator_error = "invalid device public key",
         .responder_error = nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback net;
        Keys k;
        KeyPair other = generate_noise_keypair().value();
        const Bytes huge_frame{0x00, 0x01, 0x11, 0x70};  // 70,000
        auto server = test::spawn(net.io, [&]() -> asio::awaitable<std::string> {
            tcp::socket s = co_await net.next();
            switch (c.server) {
                case Server::OtherKey: co_return outcome(co_await accept(std::move(s), other.private_key));
                case Server::Silent: co_await read_to_end(s); break;
                case Server::CloseAfterFirst: (void)co_await read_frame(s); break;
                case Server::AnnounceHugeFrame:
                    (void)co_await read_frame(s);
                    co_await write_raw(s, huge_frame);
                    co_await read_to_end(s);
                    break;
            }
            co_return std::string("ok");
        });
        auto client = test::spawn(net.io, [&]() -> asio::awaitable<std::string> {
            std::string key = encode_key(k.responder.public_key) + (c.bad_key_text ? "=" : "");
            // Only the silent responder is meant to run out of time; the
            // others answer, however slow the machine.
            const Timeout limit = c.server == Server::Silent ? kShort : Timeout(5s);
            co_return outcome(co_await initiate_with_timeout(net.endpoint(key), k.initiator.private_key, limit));
        });
        test::run(net.io);
        EXPECT_EQ(**client, c.initiator_error);
        if (c.responder_error) {
            EXPECT_EQ(**server, c.responder_error);
        }
    }
}

TEST(SecureChannelTcp, ResponderFailures) {
    struct Case {
        const char* name;
        std::optional<Bytes> sent;  // none: stays silent
        const char* error;
    };
    const Case cases[] = {
        {"initiator sends nothing", std::nullopt, "secure handshake timed out"},
        {"initiator closes at once", Bytes{}, "peer closed during secure handshake"},
        {"initiator announces 65,536 bytes", Bytes{0x00, 0x01, 0x00, 0x00}, "invalid secure frame length"},
        {"initiator sends garbage", Bytes{0, 0, 0, 3, 1, 2, 3}, "noise handshake message is too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback net;
        Keys k;
        auto server = test::spawn(net.io, [&]() -> asio::awaitable<std::string> {
            // Only a silent initiator is meant to run out of time.
            const Timeout limit = c.sent ? Timeout(5s) : kShort;
            co_return outcome(co_await accept(co_await net.next(), k.responder.private_key, limit));
        });
        auto client = test::spawn(net.io, [&]() -> asio::awaitable<bool> {
            tcp::socket s = co_await net.dial();
            if (c.sent) {
                co_await write_raw(s, *c.sent);
                s.shutdown(tcp::socket::shutdown_send);
            }
            co_await read_to_end(s);
            co_return true;
        });
        test::run(net.io);
        EXPECT_EQ(**server, c.error);
    }
}

TEST(SecureChannelTcp, RefusedConnection) {
    asio::io_context io;
    std::uint16_t port = 0;
    {
        tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = closed.local_endpoint().port();
    }
    PeerEndpoint peer;
    peer.address = IpAddress::v4(127, 0, 0, 1);
    peer.tcp_port = port;
    peer.identity.public_key = encode_key(Key32{});
    auto r = test::spawn(io, [&] { return initiate_with_timeout(peer, PrivateKey(Key32{}), kShort); });
    test::run(io);
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().message(), fmt::format("could not connect to 127.0.0.1:{}", port));
    EXPECT_EQ((*r)->error().chain().size(), 2u);
}

// The connect and the wait for the answer each have a period of their own: a
// connect that took 500 of 750 ms leaves the answer its whole 750 ms, counted
// from after the first message was written.
TEST(SecureChannelTcp, TheConnectAndTheAnswerEachHaveTheirOwnLimit) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> answer_after;  // none: never answers
        const char* expected;
    };
    const Case cases[] = {
        {"answers after 600 ms", 600ms, "ok"},
        {"never answers", std::nullopt, "secure handshake timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime runtime(1);
        auto time = std::make_shared<ManualTime>();
        // A listener whose queue one waiting connection fills (backlog 0): the
        // next connect waits until it is taken and the SYN is sent again.
        tcp::acceptor listener(runtime.executor());
        listener.open(tcp::v4());
        listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        listener.listen(0);
        tcp::socket filler(runtime.executor());
        filler.connect(listener.local_endpoint());
        Keys k;
        PeerEndpoint peer;
        peer.address = IpAddress::v4(127, 0, 0, 1);
        peer.tcp_port = listener.local_endpoint().port();
        peer.identity.public_key = encode_key(k.responder.public_key);
        auto attempt = asio::co_spawn(
            runtime.executor(), boxed(initiate_with_timeout(peer, k.initiator.private_key, 750ms, Clock(time))),
            asio::use_future);
        for (int i = 0; i < 2500 && time->sleepers() == 0; ++i) std::this_thread::sleep_for(2ms);
        ASSERT_EQ(time->sleepers(), 1u) << "the attempt should be waiting for its connect";
        time->advance(500ms);
        // Make room: the connect goes through and the first message arrives.
        (void)listener.accept();
        tcp::socket connected = listener.accept();
        for (int i = 0; i < 2500 && connected.available() < 100; ++i) std::this_thread::sleep_for(2ms);
        ASSERT_EQ(connected.available(), 100u) << "the first message should have come";
        // The wait for the answer, once it has begun.
        for (int i = 0; i < 2500 && !(time->sleepers() == 1 && time->waits_begun() == 2); ++i)
            std::this_thread::sleep_for(2ms);
        if (c.answer_after) {
            time->advance(*c.answer_after);
            asio::co_spawn(runtime.executor(),
                           boxed(accept(std::move(connected), k.responder.private_key, 4s, Clock(time))),
                           asio::detached);
        } else {
            time->advance(749ms);
            ASSERT_EQ(attempt.wait_for(20ms), std::future_status::timeout) << "the answer's period is not over";
            time->advance(1ms);
        }
        ASSERT_EQ(attempt.wait_for(5s), std::future_status::ready);
        auto result = attempt.get();
        ASSERT_TRUE(result);
        EXPECT_EQ(outcome(*result), c.expected);
    }
}

TEST(SecureChannelTcp, MessageSizesAtTheBoundaries) {
    Loopback net;
    Keys k;
    const std::vector<std::size_t> sizes{0, 60'000, 60'001, kMaxSecureMessageSize};
    auto server = test::spawn(net.io, [&]() -> asio::awaitable<Result<std::vector<std::string>>> {
        CO_TRY_ASSIGN(AcceptedChannel accepted, co_await accept(co_await net.next(), k.responder.private_key));
        std::vector<std::string> got;
        for (;;) {
            CO_TRY_ASSIGN(auto message, co_await accepted.channel.receive_blob());
            if (!message) break;
            got.push_back(*message == pattern(message->size()) ? std::to_string(message->size()) : "damaged");
        }
        co_return got;
    });
    auto client = test::spawn(net.io, [&]() -> asio::awaitable<std::string> {
        auto channel =
            co_await initiate_with_timeout(net.endpoint(k.responder.public_key), k.initiator.private_key, 4s);
        if (!channel) co_return channel.error().message();
        for (std::size_t size : sizes) {
            auto sent = co_await channel->send_blob(pattern(size));
            if (!sent) co_return sent.error().message();
        }
        co_return outcome(co_await channel->send_blob(pattern(kMaxSecureMessageSize + 1)));
    });
    test::run(net.io);
    EXPECT_EQ(**client, "secure message exceeded the maximum size");
    ASSERT_TRUE(**server) << (*server)->error().full();
    EXPECT_EQ(***server, (std::vector<std::string>{"0", "60000", "60001", "67108864"}));
}

// What a message may hold is its kind's limit unless the receiver says
// otherwise; a responder has heard from its peer once a message decrypted.
TEST(SecureChannelTcp, ReceivedMessagesAreHeldToTheLimitsOfTheirKinds) {
    Loopback net;
    Keys k;
    ClipboardBundle bundle;
    bundle.text = std::string(1u << 20, 'c');  // well past one chunk
    Ping big_ping{1, std::vector<DisplayInfo>(600, DisplayInfo{std::string(100, 'd'), "", 0, 0, 1, 1, false}), {}};
    auto server = test::spawn(net.io, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        auto accepted = co_await accept(co_await net.next(), k.responder.private_key);
        if (!accepted) co_return got;
        auto& channel = accepted->channel;
        got.push_back(channel.heard_from_peer() ? "heard" : "not heard");
        auto clipboard = co_await channel.receive_wire();
        got.push_back(clipboard && *clipboard ? std::to_string((*clipboard)->index()) : outcome(clipboard));
        got.push_back(channel.heard_from_peer() ? "heard" : "not heard");
        // The same clipboard again, held to what a stranger may send.
        auto small = co_await channel.receive_wire([](std::span<const std::uint8_t>) { return kChunkDataSize; });
        got.push_back(outcome(small));
        channel.transport().close();
        auto second = co_await accept(co_await net.next(), k.responder.private_key);
        if (!second) co_return got;
        got.push_back(outcome(co_await second->channel.receive_wire()));
        co_return got;
    });
    auto client = test::spawn(net.io, [&]() -> asio::awaitable<std::string> {
        auto first = co_await initiate_with_timeout(net.endpoint(k.responder.public_key), k.initiator.private_key, 4s);
        if (!first) co_return outcome(first);
        const WireMessage copied(Clipboard{bundle});
        (void)co_await first->send_wire(copied);
        (void)co_await first->send_wire(copied);
        auto second = co_await initiate_with_timeout(net.endpoint(k.responder.public_key), k.initiator.private_key, 4s);
        if (!second) co_return outcome(second);
        const WireMessage ping(big_ping);
        co_return outcome(co_await second->send_wire(ping));
    });
    test::run(net.io);
    // A Ping holds no more than one chunk.
    EXPECT_EQ(**server, (std::vector<std::string>{"not heard", "4", "heard",
                                                  "secure message exceeded its limit of 60000 bytes",
                                                  "secure message exceeded its limit of 60000 bytes"}));
}

TEST(SecureChannelTcp, ReadFrameEdges) {
    struct Case {
        const char* name;
        Bytes sent;  // then the writer closes
        std::string expected;
    };
    Bytes largest{0x00, 0x00, 0xff, 0xff};
    largest.resize(4 + 65'535, 0x42);
    const Case cases[] = {
        {"two of four length bytes", Bytes{0x00, 0x00}, "none"},
        {"end inside the body", Bytes{0, 0, 0, 5, 'a', 'b'}, "unexpected end of file"},
        {"empty body", Bytes{0, 0, 0, 0}, "0 bytes"},
        {"largest body", largest, "65535 bytes"},
        {"length 65,536", Bytes{0x00, 0x01, 0x00, 0x00}, "invalid secure frame length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback net;
        auto reader = test::spawn(net.io, [&]() -> asio::awaitable<std::string> {
            tcp::socket s = co_await net.next();
            auto frame = co_await read_frame(s);
            if (!frame) co_return frame.error().message();
            co_return *frame ? fmt::format("{} bytes", (*frame)->size()) : "none";
        });
        auto writer = test::spawn(net.io, [&]() -> asio::awaitable<bool> {
            tcp::socket s = co_await net.dial();
            co_await write_raw(s, c.sent);
            co_return true;
        });
        test::run(net.io);
        EXPECT_EQ(**reader, c.expected);
    }
}

TEST(SecureChannelTcp, ReceiveFailures) {
    struct Frame {
        std::uint8_t flag;
        std::string data;
        bool flip = false;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;  // then the sender closes
        std::string expected;
    };
    const Case cases[] = {
        {"peer closes mid-message", {{0, "abc"}}, "peer closed mid-message"},
        {"peer closes after a flag-0 chunk without data", {{0, ""}}, "none"},
        {"flipped ciphertext bit", {{1, "abc", true}}, "noise decryption failed"},
        {"two chunks", {{0, "ab"}, {1, "c"}}, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback net;
        auto receiver = test::spawn(net.io, [&]() -> asio::awaitable<std::string> {
            SecureChannel channel(FrameTransport(co_await net.next()), fixed_noise(false));
            auto message = co_await channel.receive_blob();
            if (!message) co_return message.error().message();
            co_return *message ? str(**message) : "none";
        });
        auto sender = test::spawn(net.io, [&]() -> asio::awaitable<bool> {
            SecureChannel channel(FrameTransport(co_await net.dial()), fixed_noise(true));
            for (const auto& f : c.frames) {
                Bytes sealed;
                EXPECT_TRUE(seal_chunk(channel.noise(), text(f.data), f.flag, sealed));
                if (f.flip) sealed[1] ^= 0x04;
                EXPECT_TRUE(co_await write_frame(*channel.transport().tcp(), sealed));
            }
            co_return true;
        });
        test::run(net.io);
        EXPECT_EQ(**receiver, c.expected);
    }
}

TEST(SecureChannelTcp, SendOnceDeliversOneMessage) {
    Loopback net;
    Keys k;
    auto server = test::spawn(net.io, [&]() -> asio::awaitable<Result<std::string>> {
        CO_TRY_ASSIGN(AcceptedChannel accepted, co_await accept(co_await net.next(), k.responder.private_key));
        CO_TRY_ASSIGN(auto first, co_await accepted.channel.receive_blob());
        CO_TRY_ASSIGN(auto second, co_await accepted.channel.receive_blob());
        co_return (first ? str(*first) : "none") + "," + (second ? str(*second) : "none");
    });
    auto client = test::spawn(net.io, [&] {
        return send_once_blob(net.endpoint(k.responder.public_key), k.initiator.private_key, text("hello"));
    });
    test::run(net.io);
    EXPECT_TRUE(**client);
    ASSERT_TRUE(**server) << (*server)->error().full();
    EXPECT_EQ(***server, "hello,none");
}

// Sends `message` at once until the stream takes only part of a frame: how
// many went whole, and the rest of the last one.
std::optional<std::pair<int, Bytes>> fill(SecureChannel& sender, const Bytes& message) {
    for (int whole = 0; whole < 1000; ++whole) {
        auto rest = sender.send_blob_now(message);
        if (!rest) return std::nullopt;
        if (!rest->empty()) return std::pair{whole, std::move(*rest)};
    }
    return std::nullopt;
}

// A sender whose stream takes only part of a frame at once, and a
// receiver that reads only once the rest is under way.
TEST(SecureChannelTcp, SendNowWritesWhatTheStreamTakesAndTheRestFollows) {
    Loopback net;
    const Bytes big = pattern(kChunkDataSize);
    auto accepted = test::spawn(net.io, [&]() -> asio::awaitable<tcp::socket> { co_return co_await net.next(); });
    auto dialed = test::spawn(net.io, [&] { return net.dial(); });
    test::run(net.io);
    SecureChannel sender(FrameTransport(std::move(**dialed)), fixed_noise(true));
    SecureChannel receiver(FrameTransport(std::move(**accepted)), fixed_noise(false));
    sender.transport().tcp()->set_option(asio::socket_base::send_buffer_size(4096));

    EXPECT_TRUE(sender.transport().takes_frame_now());
    auto small = sender.send_blob_now(text("now"));
    ASSERT_TRUE(small) << small.error().full();
    EXPECT_TRUE(small->empty());
    auto rest = fill(sender, big);
    ASSERT_TRUE(rest);
    EXPECT_FALSE(sender.transport().takes_frame_now()) << "a full stream has no room";

    auto finished = test::spawn(net.io, [&] { return sender.send_rest_within(std::move(rest->second), 5s); });
    auto got = test::spawn(net.io, [&]() -> asio::awaitable<Result<std::vector<Bytes>>> {
        std::vector<Bytes> out;
        for (int i = 0; i < rest->first + 2; ++i) {
            CO_TRY_ASSIGN(auto blob, co_await receiver.receive_blob());
            if (blob) out.push_back(std::move(*blob));
        }
        co_return out;
    });
    test::run(net.io);
    ASSERT_TRUE(**finished && ***finished) << "the rest went within its limit";
    ASSERT_TRUE(**got) << (*got)->error().full();
    const auto& messages = (*got)->value();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(rest->first + 2));
    EXPECT_EQ(str(messages.front()), "now");
    for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_EQ(messages[i], big) << "message " << i;

    // A message of more than one chunk is never sent at once.
    EXPECT_FALSE(sender.send_blob_now(pattern(kChunkDataSize + 1)));
    // Once the peer has closed, or the stream is closed here, nothing goes at once.
    receiver.transport().close();
    for (int i = 0; i < 200 && sender.transport().takes_frame_now(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(sender.transport().takes_frame_now()) << "the peer closed";
    sender.transport().close();
    EXPECT_FALSE(sender.transport().takes_frame_now());
}

// The rest of a frame that the peer never reads gives up at its limit and
// closes the stream.
TEST(SecureChannelTcp, TheRestOfAFrameGivesUpAtItsLimit) {
    Loopback net;
    auto accepted = test::spawn(net.io, [&]() -> asio::awaitable<tcp::socket> { co_return co_await net.next(); });
    auto dialed = test::spawn(net.io, [&] { return net.dial(); });
    test::run(net.io);
    SecureChannel sender(FrameTransport(std::move(**dialed)), fixed_noise(true));
    sender.transport().tcp()->set_option(asio::socket_base::send_buffer_size(4096));
    auto rest = fill(sender, pattern(kChunkDataSize));
    ASSERT_TRUE(rest);
    auto finished = test::spawn(net.io, [&] { return sender.send_rest_within(std::move(rest->second), kShort); });
    test::run(net.io);
    EXPECT_FALSE(**finished) << "no answer in time";
    EXPECT_FALSE(sender.transport().tcp()->is_open());
}

// A one-shot sender learns whether the peer read its message: only a peer
// that read it and then closed counts.
TEST(SecureChannelTcp, EndingOnceReadTellsWhetherThePeerReadTheMessage) {
    enum class Peer { ReadsThenCloses, ClosesUnread, ClosedBefore, NeverCloses };
    struct Case {
        const char* name;
        Peer peer;
        std::string expected;
    };
    const Case cases[] = {
        {"reads the message, then closes", Peer::ReadsThenCloses, "ok"},
        {"closes with the message unread", Peer::ClosesUnread, "the peer closed the channel before it read the message"},
        {"closed before the message came", Peer::ClosedBefore, "the peer closed the channel before it read the message"},
        {"reads it and never closes", Peer::NeverCloses, "the peer did not close the channel after the message"},
    };
    const Bytes message = pattern(3 * kChunkDataSize);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback net;
        auto accepted = test::spawn(net.io, [&]() -> asio::awaitable<tcp::socket> { co_return co_await net.next(); });
        auto dialed = test::spawn(net.io, [&] { return net.dial(); });
        test::run(net.io);
        net.io.restart();
        SecureChannel sender(FrameTransport(std::move(**dialed)), fixed_noise(true));
        SecureChannel receiver(FrameTransport(std::move(**accepted)), fixed_noise(false));
        if (c.peer == Peer::ClosedBefore) receiver.transport().close();
        auto peer = test::spawn(net.io, [&]() -> asio::awaitable<bool> {
            if (c.peer == Peer::ClosedBefore) co_return true;
            if (c.peer == Peer::ClosesUnread) {
                boost::system::error_code ec;
                co_await receiver.transport().tcp()->async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
                receiver.transport().close();
                co_return true;
            }
            auto got = co_await receiver.receive_blob();
            EXPECT_TRUE(got && *got && **got == message);
            if (c.peer == Peer::NeverCloses) co_return true;
            auto end = co_await receiver.receive_blob();
            EXPECT_TRUE(end && !*end);
            receiver.transport().close();
            co_return true;
        });
        auto sent = test::spawn(net.io, [&]() -> asio::awaitable<Status> {
            (void)co_await sender.send_blob(message);
            co_return co_await sender.end_once_read(kShort);
        });
        test::run(net.io);
        EXPECT_EQ(outcome(**sent), c.expected);
    }
    // Over a relay stream, what it was handed it delivers.
    asio::io_context io;
    auto [ours, theirs] = relay::make_pipe_pair();
    SecureChannel relayed(FrameTransport(std::move(ours)), fixed_noise(true));
    auto ended = test::spawn(io, [&] { return relayed.end_once_read(kShort); });
    test::run(io);
    EXPECT_EQ(outcome(**ended), "ok");
}

TEST(SecureChannelRelay, HandshakeOverAPipePair) {
    asio::io_context io;
    Keys k;
    auto [a, b] = relay::make_pipe_pair();
    auto responder = test::spawn(io, [&, pipe = std::move(b)]() mutable -> asio::awaitable<Result<std::string>> {
        CO_TRY_ASSIGN(AcceptedChannel accepted, co_await accept_relay(std::move(pipe), k.responder.private_key));
        EXPECT_EQ(accepted.initiator_key, k.initiator.public_key);
        EXPECT_TRUE(accepted.channel.transport().relay());
        CO_TRY_ASSIGN(auto got, co_await accepted.channel.receive_blob());
        CO_TRY_STATUS(co_await accepted.channel.send_blob(pattern(60'001)));
        co_return got ? str(*got) : "none";
    });
    auto initiator = test::spawn(io, [&, pipe = std::move(a)]() mutable -> asio::awaitable<Result<std::size_t>> {
        CO_TRY_ASSIGN(SecureChannel channel, co_await initiate_relay(std::move(pipe), k.initiator.private_key,
                                                                     encode_key(k.responder.public_key)));
        CO_TRY_STATUS(co_await channel.send_blob(text("over the relay")));
        CO_TRY_ASSIGN(auto answer, co_await channel.receive_blob());
        co_return answer&&* answer == pattern(60'001) ? answer->size() : 0;
    });
    test::run(io);
    ASSERT_TRUE(**responder) << (*responder)->error().full();
    EXPECT_EQ(***responder, "over the relay");
    ASSERT_TRUE(**initiator) << (*initiator)->error().full();
    EXPECT_EQ(***initiator, 60'001u);
}

TEST(SecureChannelRelay, HandshakeFailures) {
    enum class Peer { Silent, CloseAfterFirst, CloseAtOnce };
    struct Case {
        const char* name;
        bool test_initiator;  // else the responder is under test
        Peer peer;
        std::string key_suffix;
        const char* error;
    };
    const Case cases[] = {
        {"initiator: responder never answers", true, Peer::Silent, "", "secure relay handshake timed out"},
        {"initiator: responder closes", true, Peer::CloseAfterFirst, "", "peer closed during secure relay handshake"},
        {"initiator: key text ending in =", true, Peer::Silent, "=", "invalid device public key"},
        {"responder: initiator sends nothing", false, Peer::Silent, "", "secure relay handshake timed out"},
        {"responder: initiator closes", false, Peer::CloseAtOnce, "", "peer closed during secure relay handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Keys k;
        auto pipes = std::make_shared<std::pair<relay::RelayPipe, relay::RelayPipe>>(relay::make_pipe_pair());
        auto tested = test::spawn(io, [&]() -> asio::awaitable<std::string> {
            std::string result;
            if (c.test_initiator)
                result = outcome(co_await initiate_relay(std::move(pipes->first), k.initiator.private_key,
                                                         encode_key(k.responder.public_key) + c.key_suffix, kShort));
            else result = outcome(co_await accept_relay(std::move(pipes->first), k.responder.private_key, kShort));
            co_return result;
        });
        auto peer = test::spawn(io, [&]() -> asio::awaitable<bool> {
            relay::RelayPipe& pipe = pipes->second;
            if (c.peer == Peer::CloseAtOnce) {
                pipe.close();
                co_return true;
            }
            if (c.peer == Peer::CloseAfterFirst) {
                (void)co_await pipe.receive_frame();
                pipe.close();
                co_return true;
            }
            while (co_await pipe.receive_frame()) {}
            co_return true;
        });
        test::run(io);
        EXPECT_EQ(**tested, c.error);
    }
}

TEST(SecureChannelRelay, FrameAboveTheNoiseLimitFailsAtDecryption) {
    asio::io_context io;
    auto [a, b] = relay::make_pipe_pair();
    auto receiver = test::spawn(io, [&, pipe = std::move(b)]() mutable -> asio::awaitable<std::string> {
        SecureChannel channel(FrameTransport(std::move(pipe)), fixed_noise(false));
        co_return outcome(co_await channel.receive_blob());
    });
    auto sender =
        test::spawn(io, [&a = a]() -> asio::awaitable<Status> { co_return co_await a.send_frame(Bytes(70'000, 1)); });
    test::run(io);
    EXPECT_TRUE(**sender);
    EXPECT_EQ(**receiver, "noise message is too large");
}

TEST(SecureChannelRelay, ChunkFramesOnThePipe) {
    struct Case {
        std::size_t size;
        std::size_t frames;
        std::size_t first, last;  // frame sizes
    };
    const Case cases[] = {
        {0, 1, 17, 17},
        {38, 1, 55, 55},
        {60'000, 1, 60'017, 60'017},
        {60'001, 2, 60'017, 18},
        {kMaxSecureMessageSize, 1119, 60'017, kMaxSecureMessageSize - 1118 * 60'000 + 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        asio::io_context io;
        auto [a, b] = relay::make_pipe_pair();
        auto sizes = test::spawn(io, [&b = b]() -> asio::awaitable<std::vector<std::size_t>> {
            std::vector<std::size_t> out;
            while (auto frame = co_await b.receive_frame()) out.push_back(frame->size());
            co_return out;
        });
        auto sent = test::spawn(io, [&, pipe = std::move(a)]() mutable -> asio::awaitable<Status> {
            SecureChannel channel(FrameTransport(std::move(pipe)), fixed_noise(true));
            co_return co_await channel.send_blob(pattern(c.size));
        });
        test::run(io);
        EXPECT_TRUE(**sent);
        ASSERT_EQ((*sizes)->size(), c.frames);
        EXPECT_EQ((*sizes)->front(), c.first);
        EXPECT_EQ((*sizes)->back(), c.last);
    }
}

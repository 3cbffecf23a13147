#include "protocol/messaging.hpp"

#include "protocol/tests/loopback.hpp"
#include "relay/tests/run_tasks.hpp"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::protocol::testing;

namespace {

// Accepts one channel and answers its first message with `reply(first)`.
template <typename Reply>
auto answer_once(Loopback& net, Keys& k, Reply reply) {
    return test::spawn(net.io, [&net, &k, reply]() -> asio::awaitable<Result<bool>> {
        CO_TRY_ASSIGN(AcceptedChannel accepted, co_await accept(co_await net.next(), k.responder.private_key));
        CO_TRY_ASSIGN(auto first, co_await accepted.channel.receive_wire());
        if (!first) co_return false;
        for (auto& answer : reply(*first)) CO_TRY_STATUS(co_await accepted.channel.send_wire(answer));
        co_return true;
    });
}

}  // namespace

TEST(Messaging, SendOnceAndWireRoundTrip) {
    Loopback net;
    Keys k;
    auto server = test::spawn(net.io, [&]() -> asio::awaitable<Result<std::string>> {
        CO_TRY_ASSIGN(AcceptedChannel accepted, co_await accept(co_await net.next(), k.responder.private_key));
        CO_TRY_ASSIGN(auto first, co_await accepted.channel.receive_wire());
        CO_TRY_ASSIGN(auto second, co_await accepted.channel.receive_wire());
        if (!first || second) co_return fail("expected exactly one message");
        const auto* left = std::get_if<MemberLeft>(&*first);
        co_return left ? left->group_id + "/" + left->device_id : std::string("other kind");
    });
    auto client = test::spawn(net.io, [&] {
        return send_once(net.endpoint(k.responder.public_key), k.initiator.private_key,
                         WireMessage(MemberLeft{"g1", "d1"}));
    });
    test::run(net.io);
    EXPECT_TRUE(**client);
    ASSERT_TRUE(**server) << (*server)->error().full();
    EXPECT_EQ(***server, "g1/d1");
}

TEST(Messaging, PingChannelAnswers) {
    DisplayInfo mine = default_display();
    DisplayInfo theirs = default_display();
    theirs.id = "7";
    struct Case {
        const char* what;
        std::function<std::vector<WireMessage>(const WireMessage&)> reply;
        std::string outcome;
    };
    auto echo = [theirs](const WireMessage& m) {
        Ping p = std::get<Ping>(m);
        return std::vector<WireMessage>{WireMessage(answer_ping(p, {theirs}, true))};
    };
    const Case cases[] = {
        {"matching pong", echo, "ok"},
        {"pong with another time",
         [](const WireMessage& m) {
             Pong p = answer_ping(std::get<Ping>(m), {}, std::nullopt);
             p.sent_at_ms += 1;
             return std::vector<WireMessage>{WireMessage(p)};
         },
         "peer returned an unexpected heartbeat response"},
        {"another message first",
         [echo](const WireMessage& m) {
             auto v = echo(m);
             v.insert(v.begin(), WireMessage(MemberLeft{"g", "d"}));
             return v;
         },
         "peer returned an unexpected heartbeat response"},
        {"close without answer", [](const WireMessage&) { return std::vector<WireMessage>{}; },
         "peer closed before answering the heartbeat"},
    };
    for (const auto& c : cases) {
        Loopback net;
        Keys k;
        auto server = answer_once(net, k, c.reply);
        auto client = test::spawn(net.io, [&]() -> asio::awaitable<Result<Heartbeat>> {
            CO_TRY_ASSIGN(SecureChannel channel, co_await initiate_with_timeout(net.endpoint(k.responder.public_key),
                                                                                k.initiator.private_key, 4s));
            std::vector<DisplayInfo> displays(1, mine);
            co_return co_await ping_channel(channel, std::move(displays), false);
        });
        test::run(net.io);
        EXPECT_EQ(outcome(**client), c.outcome) << c.what;
        if (c.outcome == "ok") {
            EXPECT_EQ((*client)->value().displays, std::vector<DisplayInfo>{theirs});
            EXPECT_EQ((*client)->value().sharing_paused, std::optional<bool>(true));
        }
    }
}

TEST(Messaging, PingHasOneLimitForEverything) {
    Loopback net;
    Keys k;
    // Accepts and never answers the handshake.
    auto silent = test::spawn(net.io, [&]() -> asio::awaitable<bool> {
        auto s = co_await net.next();
        co_await read_to_end(s);
        co_return true;
    });
    auto client = test::spawn(net.io, [&] {
        return ping(net.endpoint(k.responder.public_key), k.initiator.private_key, std::vector<DisplayInfo>(),
                    std::nullopt, Clock{}, kShort);
    });
    test::run(net.io);
    EXPECT_EQ(outcome(**client), "peer heartbeat timed out");

    Loopback ok_net;
    Keys ok_keys;
    auto server = answer_once(ok_net, ok_keys, [](const WireMessage& m) {
        return std::vector<WireMessage>{WireMessage(answer_ping(std::get<Ping>(m), {}, std::nullopt))};
    });
    auto good = test::spawn(ok_net.io, [&] {
        return ping(ok_net.endpoint(ok_keys.responder.public_key), ok_keys.initiator.private_key,
                    std::vector<DisplayInfo>(), std::nullopt);
    });
    test::run(ok_net.io);
    ASSERT_TRUE(**good) << (*good)->error().full();
    EXPECT_TRUE((*good)->value().displays.empty());
    EXPECT_FALSE((*good)->value().sharing_paused);
}

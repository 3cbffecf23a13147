#include "protocol/pipe.hpp"

#include "relay/tests/run_tasks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::relay;
namespace asio = boost::asio;

namespace {
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

asio::awaitable<std::vector<std::string>> drain(RelayPipe& pipe) {
    std::vector<std::string> got;
    while (auto frame = co_await pipe.receive_frame()) got.emplace_back(frame->begin(), frame->end());
    co_return got;
}
}  // namespace

TEST(RelayPipe, FramesArriveInOrderUntilTheSenderCloses) {
    asio::io_context io;
    auto [a, b] = make_pipe_pair();
    // The reader waits before anything is sent.
    auto got = test::spawn(io, [&b = b] { return drain(b); });
    auto sent = test::spawn(io, [&a = a]() -> asio::awaitable<bool> {
        for (auto s : {"one", "two", "three"})
            if (!co_await a.send_frame(text(s))) co_return false;
        a.close();
        co_return true;
    });
    test::run(io);
    EXPECT_TRUE(**sent);
    EXPECT_EQ(**got, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(RelayPipe, SendFailures) {
    asio::io_context io;
    auto [a, b] = make_pipe_pair();
    auto [c, d] = make_pipe_pair();
    auto errors = test::spawn(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        out.push_back((co_await a.send_frame({})).error().message());
        out.push_back((co_await a.send_frame(Bytes(RelayPipe::kMaxFrameBytes - RelayPipe::kFrameOverhead + 1)))
                          .error()
                          .message());
        EXPECT_TRUE(co_await a.send_frame(Bytes(RelayPipe::kMaxFrameBytes - RelayPipe::kFrameOverhead)));
        b.close();  // the peer ends the stream
        out.push_back((co_await a.send_frame(text("x"))).error().message());
        c.close();  // this end ends it
        out.push_back((co_await c.send_frame(text("x"))).error().message());
        EXPECT_FALSE(co_await c.receive_frame());
        co_return out;
    });
    test::run(io);
    EXPECT_EQ(**errors, (std::vector<std::string>{
                            "encrypted relay frame has an invalid size", "encrypted relay frame has an invalid size",
                            "encrypted relay stream is closed", "encrypted relay stream is closed"}));
    (void)d;
}

TEST(RelayPipe, DroppingAnEndWakesAWaitingReader) {
    asio::io_context io;
    auto pair = std::make_optional(make_pipe_pair());
    auto got = test::spawn(io, [&] { return drain(pair->second); });
    auto dropper = test::spawn(io, [&]() -> asio::awaitable<bool> {
        co_await pair->first.send_frame(text("last"));
        RelayPipe gone = std::move(pair->first);  // dropped at the end of this scope
        co_return true;
    });
    test::run(io);
    EXPECT_TRUE(**dropper);
    EXPECT_EQ(**got, std::vector<std::string>{"last"});
}

// Credit windows, session limits in flight, grants back, the pacing
// buckets and the receive budget.

#include "relay/flow/flow.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvane::relay::flow {
namespace {

using namespace std::chrono_literals;

StreamId id(std::uint8_t n) { return StreamId{n}; }

TEST(RelayFlow, AFreshStreamSendsItsInitialCreditThenWaitsForGrants) {
    for (bool bulk : {true, false}) {
        SCOPED_TRACE(bulk ? "bulk" : "urgent");
        SessionFlow flow;
        flow.open_stream(id(1));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(flow.reserve(id(1), 65'536, bulk), Reservation::Granted);
        EXPECT_EQ(flow.reserve(id(1), 1, bulk), Reservation::Blocked);
        EXPECT_TRUE(flow.grant(id(1), 65'536));
        EXPECT_EQ(flow.in_flight_frames(), 3u);
        EXPECT_EQ(flow.reserve(id(1), 65'537, bulk), Reservation::Blocked);
        EXPECT_EQ(flow.reserve(id(1), 65'536, bulk), Reservation::Granted);
        EXPECT_EQ(flow.reserve(id(1), 1, bulk), Reservation::Blocked);
    }
}

TEST(RelayFlow, SessionSlotsDifferForBulkAndUrgentFrames) {
    SessionFlow flow;
    flow.open_stream(id(1));
    for (int i = 0; i < 16; ++i) ASSERT_EQ(flow.reserve(id(1), 10, true), Reservation::Granted);
    EXPECT_EQ(flow.reserve(id(1), 10, true), Reservation::Blocked);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(flow.reserve(id(1), 10, false), Reservation::Granted);
    EXPECT_EQ(flow.reserve(id(1), 10, false), Reservation::Blocked);

    // 786,432 bytes in flight stop bulk frames, not urgent ones.
    SessionFlow bytes;
    for (std::uint8_t s = 1; s <= 4; ++s) bytes.open_stream(id(s));
    for (std::uint8_t s = 1; s <= 3; ++s) ASSERT_EQ(bytes.reserve(id(s), 262'144, true), Reservation::Granted);
    EXPECT_EQ(bytes.in_flight_bytes(), 786'432u);
    EXPECT_EQ(bytes.reserve(id(4), 1, true), Reservation::Blocked);
    EXPECT_EQ(bytes.reserve(id(4), 262'144, false), Reservation::Granted);
    EXPECT_EQ(bytes.reserve(id(4), 1, false), Reservation::Blocked) << "1,048,576 bytes for urgent frames";
}

TEST(RelayFlow, GrantsAcknowledgeWholeFramesAndCapTheCredit) {
    SessionFlow flow;
    flow.open_stream(id(1));
    ASSERT_EQ(flow.reserve(id(1), 1'000, true), Reservation::Granted);
    ASSERT_EQ(flow.reserve(id(1), 1'000, true), Reservation::Granted);
    EXPECT_TRUE(flow.grant(id(1), 500));  // half of the oldest frame
    EXPECT_EQ(flow.in_flight_bytes(), 1'500u);
    EXPECT_EQ(flow.in_flight_frames(), 2u);
    EXPECT_TRUE(flow.grant(id(1), 500));
    EXPECT_EQ(flow.in_flight_frames(), 1u);
    EXPECT_TRUE(flow.grant(id(1), 5'000));  // more than was outstanding
    EXPECT_EQ(flow.in_flight_bytes(), 0u);
    EXPECT_EQ(flow.in_flight_frames(), 0u);
    EXPECT_EQ(flow.window(id(1))->credit, 262'144u - 2'000 + 6'000);
    EXPECT_EQ(flow.window(id(1))->acked, 0u);
    for (int i = 0; i < 40; ++i) flow.grant(id(1), 4'294'967'295u);
    EXPECT_EQ(flow.window(id(1))->credit, 67'108'864u);
    EXPECT_FALSE(flow.grant(id(2), 1));
}

TEST(RelayFlow, ClosingReturnsWhatAStreamHeldInFlight) {
    SessionFlow flow;
    flow.open_stream(id(1));
    flow.open_stream(id(2));
    flow.reserve(id(1), 100, true);
    flow.reserve(id(2), 50, true);
    EXPECT_TRUE(flow.close_stream(id(1)));
    EXPECT_FALSE(flow.close_stream(id(1)));
    EXPECT_EQ(flow.in_flight_bytes(), 50u);
    EXPECT_EQ(flow.in_flight_frames(), 1u);
    EXPECT_EQ(flow.reserve(id(1), 1, true), Reservation::Closed);
    flow.close_all();
    EXPECT_EQ(flow.reserve(id(2), 1, true), Reservation::Closed);
    EXPECT_EQ(flow.in_flight_frames(), 0u);
}

TEST(RelayFlow, ReadersGrantBackInBatches) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> reads;
        std::vector<std::uint32_t> grants;
    } cases[] = {
        {"eight small frames", {10, 10, 10, 10, 10, 10, 10, 10}, {80}},
        {"seven small frames", {10, 10, 10, 10, 10, 10, 10}, {}},
        {"one large frame", {65'536}, {65'536}},
        {"just under the byte threshold", {65'535}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionReceive recv;
        recv.open_stream(id(1));
        std::vector<std::uint32_t> got;
        for (auto bytes : c.reads) {
            ASSERT_TRUE(recv.accept_data(id(1), bytes));
            for (const auto& g : recv.on_read(id(1), bytes)) got.push_back(g.credit);
        }
        EXPECT_EQ(got, c.grants);
    }
    SessionReceive recv;
    recv.open_stream(id(1));
    EXPECT_TRUE(recv.accept_data(id(1), 262'144));
    EXPECT_FALSE(recv.accept_data(id(1), 1)) << "beyond the stream's credit";
    EXPECT_FALSE(recv.accept_data(id(2), 1)) << "no such stream";
    recv.on_read(id(1), 262'144);
    EXPECT_EQ(recv.window(id(1))->remaining, 262'144u);
}

// Quiet streams that each stay below their own threshold used to keep their
// frames unacknowledged, until a bulk sender had used up all 16 session
// slots and stalled. The session-wide threshold grants them back.
TEST(RelayFlow, QuietSmallFrameStreamsDoNotExhaustTheSessionSlots) {
    SessionFlow sender;
    SessionReceive receiver;
    const StreamId streams[] = {id(1), id(2), id(3)};
    for (const auto& s : streams) {
        sender.open_stream(s);
        receiver.open_stream(s);
    }
    int blocked = 0;
    for (int round = 0; round < 7; ++round) {
        for (const auto& s : streams) {
            if (sender.reserve(s, 20, true) != Reservation::Granted) {
                ++blocked;
                continue;
            }
            ASSERT_TRUE(receiver.accept_data(s, 20));
            for (const auto& g : receiver.on_read(s, 20)) sender.grant(g.stream, g.credit);
        }
    }
    EXPECT_EQ(blocked, 0);
    EXPECT_LT(sender.in_flight_frames(), 8u);
    for (const auto& s : streams) EXPECT_LT(receiver.window(s)->pending_frames, 8u);
}

TEST(RelayPacing, BucketsRefillAndKeepAReserveForUrgentFrames) {
    const MonoTime t0{};
    // 0.8 x 100 = 80 frames/s (bucket 8), 0.8 x 100,000 = 80,000 bytes/s (bucket 8,000).
    Pacing pacing(100, 100'000, t0);
    EXPECT_DOUBLE_EQ(pacing.frames().capacity(), 8);
    EXPECT_DOUBLE_EQ(pacing.bytes().capacity(), 8'000);
    // Bulk needs a quarter of each bucket to stay: 2 + 1 frames, 2,000 + n bytes.
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(pacing.try_take(100, true, t0)) << i;
    auto wait = pacing.try_take(100, true, t0);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, 12'500'000ns) << "one frame at 80 per second";
    // Urgent frames use the reserve.
    EXPECT_FALSE(pacing.try_take(100, false, t0));
    EXPECT_FALSE(pacing.try_take(100, false, t0));
    EXPECT_TRUE(pacing.try_take(100, false, t0));
    // Empty to full in a tenth of a second, and no fuller.
    pacing.try_take(0, false, t0 + 1s);
    EXPECT_DOUBLE_EQ(pacing.frames().tokens(), 7);

    // A frame larger than the byte bucket passes once it is full and leaves a debt.
    Pacing big(600, 1'000, t0);  // bytes: 1,024/s, bucket 102.4
    EXPECT_FALSE(big.try_take(5'000, false, t0));
    EXPECT_LT(big.bytes().tokens(), 0);
    auto debt = big.try_take(44, false, t0);
    ASSERT_TRUE(debt);
    EXPECT_GT(*debt, 4s);

    // Control frames are charged even into debt; the shortest wait is 1 ms.
    Pacing control(600, 8'388'608, t0);
    for (int i = 0; i < 48; ++i) control.charge(22 + 44, t0);
    EXPECT_DOUBLE_EQ(control.frames().tokens(), 0);
    control.charge(66, t0);
    auto after = control.try_take(44, false, t0);
    ASSERT_TRUE(after);
    EXPECT_GE(*after, 1ms);
    Pacing tiny(600, 8'388'608, t0);  // bytes: 6,291,456/s, bucket 629,145.6
    ASSERT_FALSE(tiny.try_take(629'000, false, t0));
    auto shortest = tiny.try_take(200, false, t0);  // 54.4 bytes short: about 9 us
    ASSERT_TRUE(shortest);
    EXPECT_EQ(*shortest, 1ms);
}

TEST(RelayPacing, TokenBucketTakesOneTokenAtATime) {
    const MonoTime t0{};
    TokenBucket bucket(30, 30, t0);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(bucket.take(t0));
    EXPECT_FALSE(bucket.take(t0));
    EXPECT_FALSE(bucket.take(t0 + 30ms));
    EXPECT_TRUE(bucket.take(t0 + 34ms));
    EXPECT_FALSE(bucket.take(t0 - 1s)) << "time going back refills nothing";
}

// A relay that keeps to any rate within the budget may do so for ever;
// one that sends more, of bytes, messages or opened streams, is told by what.
TEST(RelayReceiveBudget, EachKindHasItsRateOverTwoSeconds) {
    const MonoTime t0{};
    struct Case {
        const char* kind;
        double rate;  // a second
        std::function<void(ReceiveBudget&, MonoTime)> one;
    };
    const Case cases[] = {
        {"bytes", ReceiveBudget::kBytesPerSecond / 262'144,
         [](ReceiveBudget& b, MonoTime at) { b.message(262'144, at); }},
        {"messages", ReceiveBudget::kMessagesPerSecond, [](ReceiveBudget& b, MonoTime at) { b.message(1, at); }},
        {"streams", ReceiveBudget::kOpensPerSecond, [](ReceiveBudget& b, MonoTime at) { b.stream_opened(at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // At its rate for a minute, evenly: never past it.
        ReceiveBudget steady(t0);
        const auto gap = std::chrono::duration_cast<MonoTime::duration>(std::chrono::duration<double>(1 / c.rate));
        MonoTime at = t0;
        for (int i = 0; i < static_cast<int>(c.rate * 60); ++i, at += gap) c.one(steady, at);
        EXPECT_EQ(steady.exceeded(), nullptr);
        // Two seconds' worth at once pass; one more does not.
        ReceiveBudget burst(t0);
        for (int i = 0; i < static_cast<int>(c.rate * ReceiveBudget::kSeconds); ++i) c.one(burst, t0);
        EXPECT_EQ(burst.exceeded(), nullptr);
        c.one(burst, t0);
        ASSERT_NE(burst.exceeded(), nullptr);
        EXPECT_STREQ(burst.exceeded(), c.kind);
    }
}

}  // namespace
}  // namespace corvane::relay::flow

// Relay frames and stream frames: every byte of both layers and the order
// of the receive checks.

#include "relay/wire/frames.hpp"

#include <gtest/gtest.h>

namespace corvane::relay::wire {
namespace {

const Uuid kSession = *parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
const Uuid kStream = *parse_uuid("ffeeddcc-bbaa-9988-7766-554433221100");

Bytes frame_of(std::size_t size, std::uint8_t version = 2, std::uint8_t flags = 0, std::uint64_t sequence = 1) {
    Bytes b(size, 0xab);
    if (size > 0) b[0] = version;
    if (size > 1) b[1] = flags;
    for (std::size_t i = 0; i < 8 && 18 + i < size; ++i)
        b[18 + i] = static_cast<std::uint8_t>(sequence >> (8 * (7 - i)));
    return b;
}

TEST(RelayFrames, EncodingLayoutAndLimits) {
    auto frame = encode_relay_frame(kSession, 258, Bytes{7});
    ASSERT_TRUE(frame);
    const Bytes expected = {2,    0,    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                            0xcc, 0xdd, 0xee, 0xff, 0,    0,    0,    0,    0,    0,    1,    2,    7};
    EXPECT_EQ(*frame, expected);
    auto largest = encode_relay_frame(kSession, 1, Bytes(262'118));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 262'144u);
    for (auto [sequence, size] : {std::pair<std::uint64_t, std::size_t>{1, 262'119}, {1, 0}, {0, 1}})
        EXPECT_EQ(encode_relay_frame(kSession, sequence, Bytes(size)).error().message(),
                  "encrypted relay frame is invalid");
}

TEST(RelayFrames, DecodingChecksInOrder) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"one-byte payload", frame_of(27), ""},
        {"largest", frame_of(262'144), ""},
        {"header only", frame_of(26), "encrypted relay frame length is invalid"},
        {"too long", frame_of(262'145), "encrypted relay frame length is invalid"},
        {"short and of a wrong version", frame_of(10, 3), "encrypted relay frame length is invalid"},
        {"flags set and sequence 0", frame_of(30, 2, 1, 0), "encrypted relay frame version or flags are invalid"},
        {"version 1", frame_of(30, 1), "encrypted relay frame version or flags are invalid"},
        {"sequence 0", frame_of(30, 2, 0, 0), "encrypted relay frame sequence cannot be zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = decode_relay_frame(c.bytes);
        EXPECT_EQ(frame ? "" : frame.error().message(), c.error);
    }
    const Bytes encoded = *encode_relay_frame(kSession, 0x0102030405060708, Bytes{1, 2, 3});
    auto frame = decode_relay_frame(encoded);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->session, kSession);
    EXPECT_EQ(frame->sequence, 0x0102030405060708u);
    EXPECT_EQ(frame->payload.data(), encoded.data() + 26) << "the payload is a view, not a copy";
    EXPECT_EQ(frame->payload.size(), 3u);
}

TEST(RelayFrames, StreamFramesAndWindows) {
    const Bytes open = encode_stream_frame(StreamKind::Open, kStream);
    ASSERT_EQ(open.size(), 18u);
    EXPECT_EQ(open[0], 1);
    EXPECT_EQ(open[1], 1);
    EXPECT_EQ(open[2], 0xff);
    const Bytes window = encode_stream_frame(StreamKind::Window, kStream, window_data(65'536));
    auto read = decode_stream_frame(window);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, 4);
    EXPECT_EQ(read->stream, kStream);
    EXPECT_EQ(*window_credit(*read), 65'536u);
    EXPECT_EQ((Bytes(read->data.begin(), read->data.end())), (Bytes{0, 1, 0, 0}));

    for (std::size_t size : {21u, 23u}) {
        Bytes odd = encode_stream_frame(StreamKind::Window, kStream, Bytes(size - 18, 1));
        EXPECT_EQ(window_credit(*decode_stream_frame(odd)).error().message(), "encrypted relay window is invalid");
    }
    Bytes short_payload(17, 1), other_version = open;
    other_version[0] = 2;
    for (const Bytes& bad : {short_payload, other_version})
        EXPECT_EQ(decode_stream_frame(bad).error().message(), "encrypted relay stream frame is invalid");
    Bytes unknown_kind = open, close_with_extra = encode_stream_frame(StreamKind::Close, kStream, Bytes{9, 9});
    unknown_kind[1] = 5;
    EXPECT_EQ(decode_stream_frame(unknown_kind)->kind, 5) << "the kind is judged by the receiver";
    EXPECT_EQ(decode_stream_frame(close_with_extra)->data.size(), 2u);
}

}  // namespace
}  // namespace corvane::relay::wire

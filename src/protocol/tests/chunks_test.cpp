#include "protocol/chunks.hpp"

#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::protocol;

namespace {

struct Channel {
    noise::TransportState sender;
    noise::TransportState receiver;
};

Channel fixed_channel() {
    Key32 a{}, b{};
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(i);
        b[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    return {noise::TransportState::from_keys(a, b), noise::TransportState::from_keys(b, a)};
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

Bytes chunk(std::uint8_t flag, std::string_view data) {
    Bytes b(1 + data.size());
    b[0] = flag;
    std::copy(data.begin(), data.end(), b.begin() + 1);
    return b;
}

}  // namespace

TEST(Frames, LengthPrefix) {
    EXPECT_EQ(encode_frame_header(0).value(), (FrameHeader{0, 0, 0, 0}));
    EXPECT_EQ(encode_frame_header(55).value(), (FrameHeader{0, 0, 0, 0x37}));
    EXPECT_EQ(encode_frame_header(0xffffffffu).value(), (FrameHeader{0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(encode_frame_header(std::size_t{1} << 32).error().message(), "secure frame is too large");

    EXPECT_EQ(decode_frame_length({0, 0, 0xff, 0xff}).value(), 65535u);
    EXPECT_EQ(decode_frame_length({0, 1, 0, 0}).error().message(), "invalid secure frame length");
    EXPECT_EQ(decode_frame_length({0, 1, 0x11, 0x70}).error().message(), "invalid secure frame length");  // 70,000
}

TEST(Frames, MessageSizesAndChunkCounts) {
    struct Case {
        std::size_t size;
        std::size_t chunks;
    };
    for (auto [size, chunks] :
         {Case{0, 1}, Case{1, 1}, Case{60'000, 1}, Case{60'001, 2}, Case{kMaxSecureMessageSize, 1119}}) {
        EXPECT_EQ(chunk_count(size), chunks) << size;
        EXPECT_TRUE(check_message_size(size));
    }
    EXPECT_EQ(check_message_size(kMaxSecureMessageSize + 1).error().message(),
              "secure message exceeded the maximum size");
}

TEST(Chunks, ThirtyEightByteMessageIsOneFrameOf55Bytes) {
    Channel ch = fixed_channel();
    const Bytes message = pattern(38);
    Bytes sealed;
    ASSERT_TRUE(seal_chunk(ch.sender, message, kFinalChunk, sealed));
    ASSERT_EQ(sealed.size(), 55u);
    EXPECT_EQ(encode_frame_header(sealed.size()).value(), (FrameHeader{0x00, 0x00, 0x00, 0x37}));

    // The same keys and nonce give the same bytes; the next nonce does not.
    Channel again = fixed_channel();
    Bytes repeat, next;
    ASSERT_TRUE(seal_chunk(again.sender, message, kFinalChunk, repeat));
    ASSERT_TRUE(seal_chunk(again.sender, message, kFinalChunk, next));
    EXPECT_EQ(repeat, sealed);
    EXPECT_NE(next, sealed);

    Bytes plain(sealed.size());
    Channel other = fixed_channel();
    ASSERT_EQ(other.receiver.read_message(sealed, plain).value(), 39u);
    EXPECT_EQ(plain[0], 0x01);
    EXPECT_TRUE(std::equal(message.begin(), message.end(), plain.begin() + 1));

    ChunkReassembler joiner;
    auto whole = joiner.open(ch.receiver, sealed).value();
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, message);
}

TEST(Chunks, ReassemblyOfChunkSequences) {
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        bool then_end;                       // the transport ends after the chunks
        std::optional<std::string> message;  // a whole message after the last chunk
        const char* error;                   // from the last chunk, or from the end
    };
    const Case cases[] = {
        {"one final chunk", {chunk(1, "abc")}, false, "abc", nullptr},
        {"flag 7 is not final", {chunk(7, "ab"), chunk(1, "c")}, false, "abc", nullptr},
        {"empty final chunk", {chunk(1, "")}, false, "", nullptr},
        {"empty plaintext", {Bytes{}}, false, std::nullopt, "empty secure chunk"},
        {"end after a flag-0 chunk without data", {chunk(0, "")}, true, std::nullopt, nullptr},
        {"end inside a message", {chunk(0, "a")}, true, std::nullopt, "peer closed mid-message"},
        {"end after a whole message", {chunk(1, "a")}, true, "a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkReassembler joiner;
        Result<std::optional<Bytes>> last = std::optional<Bytes>();
        for (const auto& piece : c.chunks) {
            ASSERT_TRUE(last);
            last = joiner.feed(piece);
        }
        if (c.error && !c.then_end) {
            ASSERT_FALSE(last);
            EXPECT_EQ(last.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(last);
        if (c.message) {
            ASSERT_TRUE(*last);
            EXPECT_EQ(std::string(last->value().begin(), last->value().end()), *c.message);
        } else {
            EXPECT_FALSE(*last);
        }
        if (c.then_end) {
            auto end = joiner.finish();
            if (c.error) EXPECT_EQ(end.error().message(), c.error);
            else EXPECT_TRUE(end);
        }
    }
}

TEST(Chunks, JoinedDataStopsAtTheLimit) {
    const Bytes full = [] {
        Bytes b(1 + kChunkDataSize, 0x5a);
        b[0] = kMoreChunks;
        return b;
    }();
    const std::size_t held = 1118 * kChunkDataSize;
    const std::size_t rest = kMaxSecureMessageSize - held;  // 28,864
    for (bool over : {false, true}) {
        SCOPED_TRACE(over);
        ChunkReassembler joiner;
        for (std::size_t i = 0; i < 1118; ++i) ASSERT_FALSE(joiner.feed(full).value());
        Bytes tail(1 + rest + (over ? 1 : 0), 0x5a);
        tail[0] = kFinalChunk;
        auto r = joiner.feed(tail);
        if (over) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "secure message exceeded the maximum size");
        } else {
            ASSERT_TRUE(r && *r);
            EXPECT_EQ((*r)->size(), kMaxSecureMessageSize);
        }
    }
}

// The limit is asked once per message, of its first chunk's data: here the
// first byte says how many bytes the message may hold.
TEST(Chunks, AMessageStopsAtTheLimitItsFirstChunkNames) {
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::optional<std::string> message;  // after the last chunk
        const char* error;                   // from the last chunk
    };
    const Case cases[] = {
        {"within its limit", {chunk(0, "5a"), chunk(0, "bc"), chunk(1, "d")}, "5abcd", nullptr},
        {"one byte over", {chunk(0, "5a"), chunk(0, "bc"), chunk(1, "de")}, std::nullopt,
         "secure message exceeded its limit of 5 bytes"},
        {"over at its first chunk", {chunk(0, "3abc")}, std::nullopt, "secure message exceeded its limit of 3 bytes"},
        // A message of one chunk is never asked about.
        {"one chunk above the limit", {chunk(1, "2abcdef")}, "2abcdef", nullptr},
        {"an empty chunk first", {chunk(0, ""), chunk(0, "2a"), chunk(1, "b")}, std::nullopt,
         "secure message exceeded its limit of 2 bytes"},
        {"each message its own limit", {chunk(0, "2"), chunk(1, "a"), chunk(0, "9abc"), chunk(1, "def")}, "9abcdef",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        ChunkReassembler joiner([&](std::span<const std::uint8_t> head) {
            asked.emplace_back(head.begin(), head.end());
            return static_cast<std::size_t>(head[0] - '0');
        });
        Result<std::optional<Bytes>> last = std::optional<Bytes>();
        for (const auto& piece : c.chunks) {
            ASSERT_TRUE(last);
            last = joiner.feed(piece);
        }
        if (c.error) {
            ASSERT_FALSE(last);
            EXPECT_EQ(last.error().message(), c.error);
        } else {
            ASSERT_TRUE(last && *last);
            EXPECT_EQ(std::string((*last)->begin(), (*last)->end()), *c.message);
        }
        for (const auto& head : asked) EXPECT_FALSE(head.empty()) << "asked of a chunk without data";
    }
}

// A message that grows past kLargeTransfer gets a buffer of its whole limit
// then and keeps it to its end, so that no step of its growth stays with the
// allocator; a smaller one grows as it fills.
TEST(Chunks, ALargeMessageIsHeldInOneBufferOfItsLimit) {
    constexpr std::size_t kLimit = 8u << 20;
    struct Case {
        const char* name;
        std::size_t chunks;
        bool whole_limit;
    };
    for (const auto& c : {Case{"two chunks", 2, false}, Case{"past 1 MiB", 50, true}}) {
        SCOPED_TRACE(c.name);
        ChunkReassembler joiner([](std::span<const std::uint8_t>) { return kLimit; });
        Bytes piece(1 + kChunkDataSize, 0x5a);
        std::set<const std::uint8_t*> large_at;  // where the data lay once past kLargeTransfer
        for (std::size_t i = 0; i + 1 < c.chunks; ++i) {
            piece[0] = kMoreChunks;
            ASSERT_FALSE(joiner.feed(piece).value());
            if (joiner.held().size() > kLargeTransfer) large_at.insert(joiner.held().data());
        }
        piece[0] = kFinalChunk;
        auto message = joiner.feed(piece);
        ASSERT_TRUE(message && *message);
        EXPECT_EQ((*message)->size(), c.chunks * kChunkDataSize);
        if (c.whole_limit) {
            EXPECT_EQ((*message)->capacity(), kLimit);
            EXPECT_EQ(large_at, std::set<const std::uint8_t*>{(*message)->data()});
        } else {
            EXPECT_LT((*message)->capacity(), kLargeTransfer);
        }
    }
}

TEST(Chunks, DamagedFramesFailToOpen) {
    struct Case {
        const char* name;
        std::optional<std::size_t> size;  // of the frame; none keeps the sealed size
        std::size_t flip_at;              // npos flips none
        const char* error;
    };
    const Case cases[] = {
        {"flipped ciphertext bit", std::nullopt, 2, "noise decryption failed"},
        {"flipped tag bit", std::nullopt, 20, "noise decryption failed"},
        {"empty frame", 0, std::string::npos, "noise message is too short"},
        {"frame above the Noise limit", 70'000, std::string::npos, "noise message is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch = fixed_channel();
        Bytes frame;
        ASSERT_TRUE(seal_chunk(ch.sender, pattern(5), kFinalChunk, frame));
        if (c.size) frame.resize(*c.size);
        if (c.flip_at != std::string::npos) frame[c.flip_at] ^= 0x10;
        ChunkReassembler joiner;
        auto r = joiner.open(ch.receiver, frame);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

#include "protocol/chunks.hpp"

#include "base/memory.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace corvane::protocol {

Result<FrameHeader> encode_frame_header(std::size_t body_size) {
    if (body_size > std::numeric_limits<std::uint32_t>::max())
        return unexpected(Error("length does not fit 32 bits").context("secure frame is too large"));
    const auto n = static_cast<std::uint32_t>(body_size);
    return FrameHeader{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Result<std::size_t> decode_frame_length(const FrameHeader& header) {
    const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (n > kMaxFrameReadSize) return fail("invalid secure frame length");
    return std::size_t{n};
}

Status check_message_size(std::size_t size) {
    if (size > kMaxSecureMessageSize) return fail("secure message exceeded the maximum size");
    return {};
}

std::size_t chunk_count(std::size_t message_size) {
    return message_size == 0 ? 1 : (message_size + kChunkDataSize - 1) / kChunkDataSize;
}

Status seal_chunk(noise::TransportState& noise, std::span<const std::uint8_t> data, std::uint8_t flag, Bytes& out) {
    // Encrypted in place: the cipher runs fastest on one aligned buffer.
    out.resize(data.size() + kChunkOverhead);
    out[0] = flag;
    if (!data.empty()) std::memcpy(out.data() + 1, data.data(), data.size());
    TRY_ASSIGN(std::size_t n, noise.write_message(std::span(out).first(1 + data.size()), out));
    out.resize(n);
    return {};
}

Result<std::optional<Bytes>> ChunkReassembler::open(noise::TransportState& noise, std::span<std::uint8_t> frame) {
    TRY_ASSIGN(std::size_t n, noise.read_message(frame, frame));
    return feed(frame.first(n));
}

Result<std::optional<Bytes>> ChunkReassembler::open(noise::TransportState& noise, Bytes&& frame) {
    TRY_ASSIGN(std::size_t n, noise.read_message(frame, frame));
    if (n == 0 || holds_data() || frame[0] != kFinalChunk) return feed(std::span(frame).first(n));
    frame.resize(n);
    frame.erase(frame.begin());
    return std::optional<Bytes>(std::move(frame));
}

Result<std::optional<Bytes>> ChunkReassembler::feed(std::span<const std::uint8_t> plaintext) {
    if (plaintext.empty()) return fail("empty secure chunk");
    const auto data = plaintext.subspan(1);
    // Only 1 ends a message; every other flag value means more follow.
    const bool last = plaintext[0] == kFinalChunk;
    if (buffer_.empty() && !last && !data.empty())
        message_limit_ = limit_ ? std::min(limit_(data), kMaxSecureMessageSize) : kMaxSecureMessageSize;
    const std::size_t limit = buffer_.empty() && last ? kMaxSecureMessageSize : message_limit_;
    if (data.size() > limit - std::min(limit, buffer_.size())) {
        if (limit == kMaxSecureMessageSize) return fail("secure message exceeded the maximum size");
        return failf("secure message exceeded its limit of {} bytes", limit);
    }
    // Growth stops at the limit, so a message never holds more than it. A
    // large one takes its limit at once: from 4 MB on a buffer mapped on its
    // own, resident only as it fills and handed back whole once freed. Grown
    // step by step, its steps below that size would stay in the arenas of
    // the threads that read them (a thread arena's free top below the trim
    // threshold goes back neither on free nor on malloc_trim).
    const std::size_t needed = buffer_.size() + data.size();
    if (needed > buffer_.capacity()) {
        const std::size_t grown = std::max(needed, buffer_.capacity() * 2);
        buffer_.reserve(grown > kLargeTransfer ? limit : std::min(grown, limit));
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    if (!last) return std::optional<Bytes>();
    Bytes message = std::move(buffer_);
    buffer_ = Bytes();
    return std::optional<Bytes>(std::move(message));
}

Status ChunkReassembler::finish() const {
    if (holds_data()) return fail("peer closed mid-message");
    return {};
}

}  // namespace corvane::protocol

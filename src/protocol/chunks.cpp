#include "protocol/chunks.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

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
    out.resize(1 + data.size() + noise::kTagSize);
    TRY_ASSIGN(std::size_t n, noise.write_message(std::span(&flag, 1), data, out));
    out.resize(n);
    return {};
}

Result<std::optional<Bytes>> ChunkReassembler::open(noise::TransportState& noise, std::span<std::uint8_t> frame) {
    // Decrypts straight behind the data already held; a chunk that would
    // cross the limit is still authenticated first.
    const std::size_t plain = frame.size() >= noise::kTagSize ? frame.size() - noise::kTagSize : 0;
    if (plain == 0 || plain - 1 > kMaxSecureMessageSize - buffer_.size()) {
        TRY_ASSIGN(std::size_t n, noise.read_message(frame, frame));
        return feed(frame.first(n));
    }
    const std::size_t held = buffer_.size();
    grow(held + plain - 1);
    std::uint8_t flag = 0;
    auto opened = noise.read_message(frame, std::span(&flag, 1), std::span(buffer_).subspan(held));
    if (!opened) {
        buffer_.resize(held);
        return unexpected(std::move(opened).error());
    }
    return complete(flag);
}

void ChunkReassembler::grow(std::size_t size) {
    if (size > buffer_.capacity())
        buffer_.reserve(std::min(std::max(size, buffer_.capacity() * 2), kMaxSecureMessageSize));
    buffer_.resize(size);
}

Result<std::optional<Bytes>> ChunkReassembler::complete(std::uint8_t flag) {
    // Only 1 ends a message; every other flag value means more follow.
    if (flag != kFinalChunk) return std::optional<Bytes>();
    Bytes message = std::move(buffer_);
    buffer_ = Bytes();
    return std::optional<Bytes>(std::move(message));
}

Result<std::optional<Bytes>> ChunkReassembler::feed(std::span<const std::uint8_t> plaintext) {
    if (plaintext.empty()) return fail("empty secure chunk");
    const std::size_t data = plaintext.size() - 1;
    if (data > kMaxSecureMessageSize - buffer_.size()) return fail("secure message exceeded the maximum size");
    const std::size_t held = buffer_.size();
    grow(held + data);
    if (data) std::memcpy(buffer_.data() + held, plaintext.data() + 1, data);
    return complete(plaintext[0]);
}

Status ChunkReassembler::finish() const {
    if (holds_data()) return fail("peer closed mid-message");
    return {};
}

}  // namespace corvane::protocol

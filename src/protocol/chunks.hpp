#pragma once
// Frames and chunks of the secure channel, without I/O.
//
// A message is cut into chunks of at most 60,000 data bytes; each chunk's
// plaintext is a flag byte (1 on the last chunk) and the data, encrypted as
// one Noise transport message. On TCP every frame carries a 4-byte
// big-endian length before its body.

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "protocol/noise/noise.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace corvane::protocol {

inline constexpr std::size_t kChunkDataSize = 60'000;
inline constexpr std::size_t kMaxSecureMessageSize = 67'108'864;  // 64 MiB, inclusive
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxFrameReadSize = 65'535;
inline constexpr std::size_t kChunkOverhead = 1 + noise::kTagSize;

inline constexpr std::uint8_t kFinalChunk = 1;
inline constexpr std::uint8_t kMoreChunks = 0;

using FrameHeader = std::array<std::uint8_t, kFrameHeaderSize>;

// The length prefix of a TCP frame; fails with "secure frame is too large"
// when the body does not fit a 32-bit length.
Result<FrameHeader> encode_frame_header(std::size_t body_size);
// The body length announced by a TCP frame header; fails with "invalid
// secure frame length" from 65,536 on.
Result<std::size_t> decode_frame_length(const FrameHeader& header);

// Fails with "secure message exceeded the maximum size" above 64 MiB.
Status check_message_size(std::size_t size);
// Chunks a message of this size is sent as (an empty message is one chunk).
std::size_t chunk_count(std::size_t message_size);

// Encrypts one chunk (flag byte and data) into `out`, which is resized to
// the encrypted chunk: data + 17 bytes.
Status seal_chunk(noise::TransportState& noise, std::span<const std::uint8_t> data, std::uint8_t flag, Bytes& out);

// The most bytes a message may hold, given the data of its first chunk
// (which holds the message's start, and so its kind). Never asked of a
// message of one chunk.
using MessageLimit = std::function<std::size_t(std::span<const std::uint8_t> head)>;

// Joins decrypted chunks back into messages, never holding more than the
// limit of the message under way (64 MiB when none is given): a message
// that would exceed it fails before its bytes are kept, with "secure message
// exceeded its limit of {} bytes" (the 64 MiB of any message: "secure
// message exceeded the maximum size"). A message whose buffer would grow
// past kLargeTransfer (base/memory.hpp) gets one of its whole limit instead,
// which holds it to its end.
class ChunkReassembler {
public:
    explicit ChunkReassembler(MessageLimit limit = {}) : limit_(std::move(limit)) {}

    // Decrypts one frame in place and takes its chunk: gives the whole
    // message on a final chunk, none while more chunks are due.
    Result<std::optional<Bytes>> open(noise::TransportState& noise, std::span<std::uint8_t> frame);
    // The same; a message that is one chunk is given back in the frame's own
    // buffer.
    Result<std::optional<Bytes>> open(noise::TransportState& noise, Bytes&& frame);
    // Takes one decrypted chunk plaintext.
    Result<std::optional<Bytes>> feed(std::span<const std::uint8_t> plaintext);
    // The transport ended: fails with "peer closed mid-message" when data of
    // an unfinished message is held.
    Status finish() const;

    [[nodiscard]] bool holds_data() const { return !buffer_.empty(); }
    // The data of the message under way so far.
    [[nodiscard]] std::span<const std::uint8_t> held() const { return buffer_; }

private:
    MessageLimit limit_;
    std::size_t message_limit_ = kMaxSecureMessageSize;  // of the message under way
    Bytes buffer_;
};

}  // namespace corvane::protocol

#pragma once
// The binary frames of the relay connection. A relay frame (one binary
// WebSocket message) carries one stream frame of one relay session:
//
//   relay frame:  version 2 | flags 0 | session id (16) | sequence (8, BE, never 0) | payload
//   stream frame: version 1 | kind | stream id (16) | data
//
// Kinds: 1 open, 2 data, 3 close (no data written, any ignored), 4 window
// (exactly 4 bytes of credit, BE). Every stream frame costs 44 header bytes.

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "relay/wire/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::relay::wire {

inline constexpr std::size_t kRelayHeaderSize = 26;
inline constexpr std::size_t kStreamHeaderSize = 18;
inline constexpr std::size_t kFrameOverhead = kRelayHeaderSize + kStreamHeaderSize;
inline constexpr std::size_t kMaxRelayFrameSize = 262'144;
inline constexpr std::size_t kMaxRelayPayload = kMaxRelayFrameSize - kRelayHeaderSize;
inline constexpr std::size_t kWindowFrameSize = kStreamHeaderSize + 4;

inline constexpr std::uint8_t kRelayFrameVersion = 2;
inline constexpr std::uint8_t kStreamFrameVersion = 1;

enum class StreamKind : std::uint8_t { Open = 1, Data = 2, Close = 3, Window = 4 };

// One allocation of 26 + payload bytes; "encrypted relay frame is invalid"
// for sequence 0 or a payload outside 1..262,118 bytes.
Result<Bytes> encode_relay_frame(const Uuid& session, std::uint64_t sequence, std::span<const std::uint8_t> payload);

struct RelayFrame {
    Uuid session{};
    std::uint64_t sequence = 0;
    std::span<const std::uint8_t> payload;  // a view into the decoded bytes
};
// Checks length, then version and flags, then the sequence.
Result<RelayFrame> decode_relay_frame(std::span<const std::uint8_t> bytes);

// 18 + data bytes.
Bytes encode_stream_frame(StreamKind kind, const Uuid& stream, std::span<const std::uint8_t> data = {});
// A window frame's 4 data bytes.
std::array<std::uint8_t, 4> window_data(std::uint32_t credit);

struct StreamFrame {
    std::uint8_t kind = 0;  // a StreamKind, or a kind nobody defined
    Uuid stream{};
    std::span<const std::uint8_t> data;
};
// "encrypted relay stream frame is invalid" under 18 bytes or for a version
// other than 1; the kind is not checked.
Result<StreamFrame> decode_stream_frame(std::span<const std::uint8_t> payload);
// The credit of a window frame; "encrypted relay window is invalid" unless
// the frame is exactly 22 bytes.
Result<std::uint32_t> window_credit(const StreamFrame& frame);

}  // namespace corvane::relay::wire

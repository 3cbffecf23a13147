#pragma once
// How large a received message may grow, by its kind: what each kind needs,
// so that a message never makes a computer hold more than its kind can use.
// The kind is read from the message's first chunk, before anything is joined.

#include "protocol/chunks.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvane::protocol {

// A clipboard bundle may use the whole message limit.
inline constexpr std::size_t kClipboardMessageLimit = kMaxSecureMessageSize;
// A screen-view frame: a JPEG of at most 1920 pixels across, one or two
// bytes per byte of it.
inline constexpr std::size_t kVideoFrameMessageLimit = 16u << 20;
// A group package: 256 members, their layout with its displays, 1024
// tombstones.
inline constexpr std::size_t kGroupMessageLimit = 2u << 20;
// Every other kind fits one chunk.
inline constexpr std::size_t kSmallMessageLimit = kChunkDataSize;

// The limit of a message of this kind (an index of WireMessage); one that
// names no kind fails to decode anyway and gets the smallest.
std::size_t kind_message_limit(std::optional<std::size_t> kind);

// kind_message_limit of the kind that a message's first bytes name.
std::size_t message_limit(std::span<const std::uint8_t> head);

// On a screen view's own channel the watched computer sends its frames and
// nothing long besides: a frame may have its kind's limit, any other kind
// one chunk.
std::size_t view_stream_limit(std::span<const std::uint8_t> head);

}  // namespace corvane::protocol

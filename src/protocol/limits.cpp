#include "protocol/limits.hpp"

#include "protocol/wire/message.hpp"

namespace corvane::protocol {

std::size_t kind_message_limit(std::optional<std::size_t> kind) {
    if (kind == kind_index<Clipboard>) return kClipboardMessageLimit;
    if (kind == kind_index<VideoFrame>) return kVideoFrameMessageLimit;
    if (kind == kind_index<GroupSync> || kind == kind_index<JoinDecision>) return kGroupMessageLimit;
    return kSmallMessageLimit;
}

std::size_t message_limit(std::span<const std::uint8_t> head) { return kind_message_limit(wire_kind_index(head)); }

std::size_t view_stream_limit(std::span<const std::uint8_t> head) {
    const auto kind = wire_kind_index(head);
    return kind == kind_index<VideoFrame> ? kind_message_limit(kind) : kSmallMessageLimit;
}

}  // namespace corvane::protocol

#pragma once
// One copy of the clipboard as it travels between members.

#include "base/encoding.hpp"
#include "model/codec/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::protocol {

struct ClipboardBundle {
    std::string id{};  // random version 4 UUID text
    std::string origin_device_id{};
    std::uint64_t created_at_ms = 0;
    std::optional<std::string> text{};
    std::optional<std::string> html{};
    std::optional<std::string> rtf{};
    std::optional<Bytes> png{};

    // The labels of the present parts: "text/plain", "text/html",
    // "text/rtf", "image/png", in this order.
    [[nodiscard]] std::vector<std::string> formats() const;
    // The bytes of its parts, all four together.
    [[nodiscard]] std::size_t content_size() const;

    friend bool operator==(const ClipboardBundle&, const ClipboardBundle&) = default;
};

}  // namespace corvane::protocol

namespace corvane::codec {

template <>
struct RecordInfo<protocol::ClipboardBundle> {
    using B = protocol::ClipboardBundle;
    static constexpr std::string_view name = "ClipboardBundle";
    static constexpr auto fields = std::make_tuple(field("id", &B::id), field("origin_device_id", &B::origin_device_id),
                                                   field("created_at_ms", &B::created_at_ms),
                                                   optional_field("text", &B::text), optional_field("html", &B::html),
                                                   optional_field("rtf", &B::rtf), optional_field("png", &B::png));
};

}  // namespace corvane::codec

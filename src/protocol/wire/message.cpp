#include "protocol/wire/message.hpp"

namespace corvane::protocol {

Result<Bytes> encode_wire(const WireMessage& message) { return codec::to_msgpack(message); }

Result<WireMessage> decode_wire(std::span<const std::uint8_t> bytes) {
    return codec::from_msgpack<WireMessage>(bytes, kWireNestingBudget);
}

std::optional<std::size_t> wire_kind_index(std::span<const std::uint8_t> head) {
    using Info = codec::VariantInfo<WireMessage>;
    codec::MsgpackReader r(head, kWireNestingBudget);
    auto kind = r.peek();
    if (!kind || *kind != codec::Kind::Map) return std::nullopt;
    auto index = codec::begin_variant_map(r, Info::names, Info::name);
    if (!index) return std::nullopt;
    return *index;
}

}  // namespace corvane::protocol

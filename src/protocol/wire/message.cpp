#include "protocol/wire/message.hpp"

namespace corvane::protocol {

Result<Bytes> encode_wire(const WireMessage& message) { return codec::to_msgpack(message); }

Result<WireMessage> decode_wire(std::span<const std::uint8_t> bytes) {
    return codec::from_msgpack<WireMessage>(bytes, kWireNestingBudget);
}

}  // namespace corvane::protocol

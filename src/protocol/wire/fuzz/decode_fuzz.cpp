// Decodes arbitrary bytes as a WireMessage. A message that decodes must
// encode, and that encoding must decode to the same message. Messages are
// compared through their encodings (the writer has one form per value), as a
// float that is not a number never equals itself.

#include "protocol/wire/message.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::protocol;
    auto message = decode_wire(std::span(data, size));
    if (!message) return 0;
    auto first = encode_wire(*message);
    if (!first) std::abort();
    auto again = decode_wire(*first);
    if (!again) std::abort();
    auto second = encode_wire(*again);
    if (!second || *second != *first) std::abort();
    return 0;
}

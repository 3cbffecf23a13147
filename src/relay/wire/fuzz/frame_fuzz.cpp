// The relay-frame and stream-frame decoders on any bytes: a frame they take
// encodes back to the same bytes, and their views stay inside the input.

#include "relay/wire/frames.hpp"

#include <cstdlib>
#include <cstring>

using namespace corvane::relay::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto frame = decode_relay_frame(bytes);
    if (frame) {
        auto again = encode_relay_frame(frame->session, frame->sequence, frame->payload);
        if (!again || again->size() != size || std::memcmp(again->data(), data, size) != 0) std::abort();
    }
    // Stream frames are read from a relay frame's payload, or from the input itself.
    auto stream = decode_stream_frame(frame ? frame->payload : bytes);
    if (stream) {
        if (stream->kind >= 1 && stream->kind <= 4) {
            corvane::Bytes rebuilt =
                encode_stream_frame(static_cast<StreamKind>(stream->kind), stream->stream, stream->data);
            const auto source = frame ? frame->payload : bytes;
            if (rebuilt.size() != source.size() || std::memcmp(rebuilt.data(), source.data(), source.size()) != 0)
                std::abort();
        }
        auto credit = window_credit(*stream);
        if (credit && stream->data.size() != 4) std::abort();
    }
    return 0;
}

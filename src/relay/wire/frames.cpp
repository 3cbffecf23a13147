#include "relay/wire/frames.hpp"

#include <algorithm>

namespace corvane::relay::wire {

namespace {

void put_be64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v & 0xff);
}

std::uint64_t be(std::span<const std::uint8_t> bytes) {
    std::uint64_t v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    return v;
}

}  // namespace

Result<Bytes> encode_relay_frame(const Uuid& session, std::uint64_t sequence, std::span<const std::uint8_t> payload) {
    if (sequence == 0 || payload.empty() || payload.size() > kMaxRelayPayload)
        return fail("encrypted relay frame is invalid");
    Bytes out(kRelayHeaderSize + payload.size());
    out[0] = kRelayFrameVersion;
    out[1] = 0;
    std::copy(session.begin(), session.end(), out.begin() + 2);
    put_be64(out.data() + 18, sequence);
    std::copy(payload.begin(), payload.end(), out.begin() + kRelayHeaderSize);
    return out;
}

Result<RelayFrame> decode_relay_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= kRelayHeaderSize || bytes.size() > kMaxRelayFrameSize)
        return fail("encrypted relay frame length is invalid");
    if (bytes[0] != kRelayFrameVersion || bytes[1] != 0)
        return fail("encrypted relay frame version or flags are invalid");
    RelayFrame frame;
    frame.sequence = be(bytes.subspan(18, 8));
    if (frame.sequence == 0) return fail("encrypted relay frame sequence cannot be zero");
    std::copy_n(bytes.begin() + 2, 16, frame.session.begin());
    frame.payload = bytes.subspan(kRelayHeaderSize);
    return frame;
}

Bytes encode_stream_frame(StreamKind kind, const Uuid& stream, std::span<const std::uint8_t> data) {
    Bytes out(kStreamHeaderSize + data.size());
    out[0] = kStreamFrameVersion;
    out[1] = static_cast<std::uint8_t>(kind);
    std::copy(stream.begin(), stream.end(), out.begin() + 2);
    std::copy(data.begin(), data.end(), out.begin() + kStreamHeaderSize);
    return out;
}

std::array<std::uint8_t, 4> window_data(std::uint32_t credit) {
    return {static_cast<std::uint8_t>(credit >> 24), static_cast<std::uint8_t>(credit >> 16),
            static_cast<std::uint8_t>(credit >> 8), static_cast<std::uint8_t>(credit)};
}

Result<StreamFrame> decode_stream_frame(std::span<const std::uint8_t> payload) {
    if (payload.size() < kStreamHeaderSize || payload[0] != kStreamFrameVersion)
        return fail("encrypted relay stream frame is invalid");
    StreamFrame frame;
    frame.kind = payload[1];
    std::copy_n(payload.begin() + 2, 16, frame.stream.begin());
    frame.data = payload.subspan(kStreamHeaderSize);
    return frame;
}

Result<std::uint32_t> window_credit(const StreamFrame& frame) {
    if (frame.data.size() != 4) return fail("encrypted relay window is invalid");
    return static_cast<std::uint32_t>(be(frame.data));
}

}  // namespace corvane::relay::wire

#include "model/codec/releasing.hpp"

#include "base/memory.hpp"

#include <algorithm>

namespace corvane::codec {

namespace {

// Room for a part and what follows it, the buffer grown once (as
// MsgpackWriter grows it for a large part).
void room_for(Bytes& out, std::size_t n) { out.reserve(out.size() + n + 4 * 1024); }

template <typename Write>
void in_steps(std::span<const std::uint8_t> part, Write write) {
    for (std::size_t from = 0; from < part.size(); from += kLargeTransfer) {
        const auto step = part.subspan(from, std::min(kLargeTransfer, part.size() - from));
        write(step);
        release_pages(step);
    }
}

}  // namespace

void ReleasingMsgpackWriter::string(std::string_view s) {
    if (s.size() < kLargeTransfer) return MsgpackWriter::string(s);
    out_.push_back(0xdb);  // str 32: a part this large
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(s.size() >> shift));
    room_for(out_, s.size());
    in_steps({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()},
             [&](std::span<const std::uint8_t> step) { out_.insert(out_.end(), step.begin(), step.end()); });
}

void ReleasingMsgpackWriter::byte_array(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kLargeTransfer) return MsgpackWriter::byte_array(bytes);
    begin_array(bytes.size());
    std::size_t high = 0;
    for (auto b : bytes) high += b >> 7;
    room_for(out_, bytes.size() + high);
    in_steps(bytes, [&](std::span<const std::uint8_t> step) {
        // A byte over 0x7f travels as uint 8.
        const std::size_t at = out_.size();
        out_.resize(at + step.size() + static_cast<std::size_t>(std::ranges::count_if(step, [](auto b) { return b > 0x7f; })));
        std::uint8_t* p = out_.data() + at;
        for (auto b : step) {
            if (b > 0x7f) *p++ = 0xcc;
            *p++ = b;
        }
    });
}

}  // namespace corvane::codec

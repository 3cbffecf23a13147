#include "model/codec/msgpack_reader.hpp"

#include <bit>
#include <cstring>

namespace corvane::codec {

namespace {
Error eof() { return Error("unexpected end of MessagePack input"); }
Error reserved() { return Error("invalid MessagePack marker 0xc1"); }
}  // namespace

// Fails the enclosing function when fewer than n bytes are left.
#define NEED(n)                                                   \
    do {                                                          \
        if (data_.size() - pos_ < (n)) return corvane::unexpected(eof()); \
    } while (0)

std::uint64_t MsgpackReader::be(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[at + i];
    return v;
}

Result<std::uint8_t> MsgpackReader::marker() {
    NEED(1);
    return data_[pos_];
}

// Marks one value of the innermost container as read.
void MsgpackReader::consumed() {
    if (!frames_.empty() && frames_.back().remaining > 0) --frames_.back().remaining;
}

Status MsgpackReader::enter() {
    if (depth_ + 1 >= budget_) return fail("depth limit exceeded");
    ++depth_;
    return {};
}

Result<Kind> MsgpackReader::peek() {
    if (!frames_.empty() && frames_.back().bin) return Kind::Int;
    TRY_ASSIGN(std::uint8_t m, marker());
    if (m <= 0x7f || m >= 0xe0) return Kind::Int;
    if (m <= 0x8f) return Kind::Map;
    if (m <= 0x9f) return Kind::Array;
    if (m <= 0xbf) return Kind::Str;
    switch (m) {
        case 0xc0: return Kind::Nil;
        case 0xc1: return corvane::unexpected(reserved());
        case 0xc2: case 0xc3: return Kind::Bool;
        case 0xc4: case 0xc5: case 0xc6: return Kind::Bin;
        case 0xc7: case 0xc8: case 0xc9: return Kind::Ext;
        case 0xca: case 0xcb: return Kind::Float;
        case 0xcc: case 0xcd: case 0xce: case 0xcf:
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Kind::Int;
        case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: return Kind::Ext;
        case 0xd9: case 0xda: case 0xdb: return Kind::Str;
        case 0xdc: case 0xdd: return Kind::Array;
        default: return Kind::Map;  // 0xde, 0xdf
    }
}

Status MsgpackReader::read_nil() {
    TRY_ASSIGN(std::uint8_t m, marker());
    if (m != 0xc0) return fail("expected nil");
    ++pos_;
    consumed();
    return {};
}

Result<bool> MsgpackReader::read_bool() {
    TRY_ASSIGN(std::uint8_t m, marker());
    if (m != 0xc2 && m != 0xc3) return fail("expected a boolean marker");
    ++pos_;
    consumed();
    return m == 0xc3;
}

Result<IntValue> MsgpackReader::read_int() {
    if (!frames_.empty() && frames_.back().bin) {
        IntValue v{false, data_[pos_], false};
        ++pos_;
        consumed();
        return v;
    }
    TRY_ASSIGN(std::uint8_t m, marker());
    IntValue v;
    std::size_t n = 0;
    if (m <= 0x7f) {
        v.magnitude = m;
    } else if (m >= 0xe0) {
        v.negative = true;
        v.signed_form = true;
        v.magnitude = static_cast<std::uint64_t>(256 - m);
    } else if (m >= 0xcc && m <= 0xcf) {
        n = std::size_t{1} << (m - 0xcc);
        NEED(1 + n);
        v.magnitude = be(pos_ + 1, n);
    } else if (m >= 0xd0 && m <= 0xd3) {
        n = std::size_t{1} << (m - 0xd0);
        NEED(1 + n);
        std::uint64_t raw = be(pos_ + 1, n);
        std::int64_t s;
        switch (n) {
            case 1: s = static_cast<std::int8_t>(raw); break;
            case 2: s = static_cast<std::int16_t>(raw); break;
            case 4: s = static_cast<std::int32_t>(raw); break;
            default: s = static_cast<std::int64_t>(raw); break;
        }
        v.signed_form = true;
        v.negative = s < 0;
        v.magnitude = s < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
    } else {
        return fail("expected an integer marker");
    }
    pos_ += 1 + n;
    consumed();
    return v;
}

Result<double> MsgpackReader::read_float() {
    TRY_ASSIGN(std::uint8_t m, marker());
    double d;
    if (m == 0xca) {
        NEED(5);
        auto bits = static_cast<std::uint32_t>(be(pos_ + 1, 4));
        d = static_cast<double>(std::bit_cast<float>(bits));
        pos_ += 5;
    } else if (m == 0xcb) {
        NEED(9);
        d = std::bit_cast<double>(be(pos_ + 1, 8));
        pos_ += 9;
    } else {
        return fail("expected a float marker");
    }
    consumed();
    return d;
}

Result<std::string_view> MsgpackReader::read_str() {
    TRY_ASSIGN(std::uint8_t m, marker());
    std::size_t hdr, len;
    if (m >= 0xa0 && m <= 0xbf) hdr = 1, len = m & 0x1f;
    else if (m >= 0xd9 && m <= 0xdb) {
        std::size_t n = std::size_t{1} << (m - 0xd9);
        NEED(1 + n);
        hdr = 1 + n;
        len = be(pos_ + 1, n);
    } else {
        return fail("expected a string marker");
    }
    NEED(hdr + len);
    std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_ + hdr), len);
    pos_ += hdr + len;
    consumed();
    return s;
}

Result<std::span<const std::uint8_t>> MsgpackReader::bin_payload() {
    TRY_ASSIGN(std::uint8_t m, marker());
    if (m < 0xc4 || m > 0xc6) return fail("expected a bin marker");
    std::size_t n = std::size_t{1} << (m - 0xc4);
    NEED(1 + n);
    std::size_t len = be(pos_ + 1, n);
    NEED(1 + n + len);
    return data_.subspan(pos_ + 1 + n, len);
}

Result<std::span<const std::uint8_t>> MsgpackReader::read_bin() {
    TRY_ASSIGN(auto bytes, bin_payload());
    pos_ = static_cast<std::size_t>(bytes.data() + bytes.size() - data_.data());
    consumed();
    return bytes;
}

Result<std::size_t> MsgpackReader::begin_seq() {
    TRY_ASSIGN(std::uint8_t m, marker());
    if (m >= 0xc4 && m <= 0xc6) {
        // Only the header is passed; the parent counts the bin once, at end_seq.
        TRY_ASSIGN(auto bytes, bin_payload());
        pos_ = static_cast<std::size_t>(bytes.data() - data_.data());
        frames_.push_back({bytes.size(), true});
        return bytes.size();
    }
    std::size_t count;
    if (m >= 0x90 && m <= 0x9f) {
        count = m & 0x0f;
        TRY_STATUS(enter());
        pos_ += 1;
    } else if (m == 0xdc || m == 0xdd) {
        std::size_t n = m == 0xdc ? 2 : 4;
        NEED(1 + n);
        count = be(pos_ + 1, n);
        TRY_STATUS(enter());
        pos_ += 1 + n;
    } else {
        return fail("expected an array marker");
    }
    frames_.push_back({count, false});
    return count;
}

void MsgpackReader::take_byte_run(std::vector<std::uint8_t>& out) {
    Frame& f = frames_.back();
    if (f.bin) {
        std::size_t n = static_cast<std::size_t>(f.remaining);
        out.insert(out.end(), data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        f.remaining = 0;
        return;
    }
    const std::uint8_t* p = data_.data();
    std::size_t pos = pos_, end = data_.size();
    std::uint64_t left = f.remaining;
    while (left > 0 && pos < end) {
        std::uint8_t m = p[pos];
        if (m <= 0x7f) {
            out.push_back(m);
            pos += 1;
        } else if (m == 0xcc && pos + 1 < end) {
            out.push_back(p[pos + 1]);
            pos += 2;
        } else {
            break;
        }
        --left;
    }
    pos_ = pos;
    f.remaining = left;
}

Result<bool> MsgpackReader::seq_has_next() { return frames_.back().remaining > 0; }

Status MsgpackReader::end_seq() {
    bool bin = frames_.back().bin;
    frames_.pop_back();
    if (!bin) --depth_;
    consumed();
    return {};
}

Result<std::size_t> MsgpackReader::begin_map(bool counts_level) {
    TRY_ASSIGN(std::uint8_t m, marker());
    std::size_t count, hdr;
    if (m >= 0x80 && m <= 0x8f) {
        count = m & 0x0f;
        hdr = 1;
    } else if (m == 0xde || m == 0xdf) {
        std::size_t n = m == 0xde ? 2 : 4;
        NEED(1 + n);
        count = be(pos_ + 1, n);
        hdr = 1 + n;
    } else {
        return fail("expected a map marker");
    }
    if (counts_level) TRY_STATUS(enter());
    pos_ += hdr;
    frames_.push_back({static_cast<std::uint64_t>(count) * 2, false});
    return count;
}

Result<bool> MsgpackReader::map_has_next() { return frames_.back().remaining > 0; }

Status MsgpackReader::end_map(bool counts_level) {
    frames_.pop_back();
    if (counts_level) --depth_;
    consumed();
    return {};
}

// Skips the payload of the value whose marker is at pos_, pushing the
// element counts of containers onto `stack`.
Status MsgpackReader::skip_payload(std::uint8_t m, std::vector<std::uint64_t>& stack) {
    if (m <= 0x7f || m >= 0xe0) return skip_bytes(1);
    if (m <= 0x8f) return enter_container(0, m & 0x0f, 2, stack);
    if (m <= 0x9f) return enter_container(0, m & 0x0f, 1, stack);
    if (m <= 0xbf) return skip_bytes(1 + (m & 0x1f));
    switch (m) {
        case 0xc0: case 0xc2: case 0xc3: return skip_bytes(1);
        case 0xc1: return corvane::unexpected(reserved());
        case 0xc4: case 0xc5: case 0xc6: return skip_sized(std::size_t{1} << (m - 0xc4), 0);
        case 0xc7: case 0xc8: case 0xc9: {
            TRY_STATUS(pass_extension_level());
            return skip_sized(std::size_t{1} << (m - 0xc7), 1);
        }
        case 0xca: return skip_bytes(5);
        case 0xcb: return skip_bytes(9);
        // Unsigned and signed integers of 1, 2, 4 and 8 bytes.
        case 0xcc: case 0xcd: case 0xce: case 0xcf:
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: return skip_bytes(1 + (std::size_t{1} << (m & 0x03)));
        case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: {
            TRY_STATUS(pass_extension_level());
            return skip_bytes(2 + (std::size_t{1} << (m - 0xd4)));
        }
        case 0xd9: case 0xda: case 0xdb: return skip_sized(std::size_t{1} << (m - 0xd9), 0);
        case 0xdc: case 0xdd: return enter_container(m == 0xdc ? 2 : 4, 0, 1, stack);
        default: return enter_container(m == 0xde ? 2 : 4, 0, 2, stack);  // 0xde, 0xdf
    }
}

Status MsgpackReader::skip_bytes(std::size_t n) {
    NEED(n);
    pos_ += n;
    return {};
}

// A value whose length follows its marker in `length_bytes`, after which
// `extra` bytes come before the body (an extension's type).
Status MsgpackReader::skip_sized(std::size_t length_bytes, std::size_t extra) {
    NEED(1 + length_bytes);
    const std::uint64_t len = be(pos_ + 1, length_bytes);
    if (len > data_.size()) return corvane::unexpected(eof());
    return skip_bytes(1 + length_bytes + extra + static_cast<std::size_t>(len));
}

// A container of `count` entries (or as many as its `count_bytes` say) of
// `per` values each; takes a nesting level until its values are passed.
Status MsgpackReader::enter_container(std::size_t count_bytes, std::uint64_t count, std::uint64_t per,
                                      std::vector<std::uint64_t>& stack) {
    if (count_bytes) {
        NEED(1 + count_bytes);
        count = be(pos_ + 1, count_bytes);
    }
    TRY_STATUS(enter());
    pos_ += 1 + count_bytes;
    stack.push_back(count * per);
    return {};
}

// An extension value takes a nesting level while it is read.
Status MsgpackReader::pass_extension_level() {
    TRY_STATUS(enter());
    --depth_;
    return {};
}

Status MsgpackReader::skip() {
    if (!frames_.empty() && frames_.back().bin) {
        ++pos_;
        consumed();
        return {};
    }
    std::size_t base_depth = depth_;
    std::vector<std::uint64_t> stack;
    TRY_ASSIGN(std::uint8_t m, marker());
    TRY_STATUS(skip_payload(m, stack));
    while (!stack.empty()) {
        if (stack.back() == 0) {
            stack.pop_back();
            --depth_;
            continue;
        }
        --stack.back();
        TRY_ASSIGN(std::uint8_t inner, marker());
        TRY_STATUS(skip_payload(inner, stack));
    }
    depth_ = base_depth;
    consumed();
    return {};
}

Result<std::string> MsgpackReader::unexpected_value() { return describe_next(*this); }

}  // namespace corvane::codec

#include "model/codec/writers.hpp"

#include "model/codec/value_kind.hpp"

#include <bit>
#include <charconv>

namespace corvane::codec {

void MsgpackWriter::be(std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void MsgpackWriter::uinteger(std::uint64_t v) {
    if (v <= 0x7f) {
        out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
        out_.push_back(0xcc);
        be(v, 1);
    } else if (v <= 0xffff) {
        out_.push_back(0xcd);
        be(v, 2);
    } else if (v <= 0xffffffff) {
        out_.push_back(0xce);
        be(v, 4);
    } else {
        out_.push_back(0xcf);
        be(v, 8);
    }
}

void MsgpackWriter::sinteger(std::int64_t v) {
    if (v >= 0) return uinteger(static_cast<std::uint64_t>(v));
    auto u = static_cast<std::uint64_t>(v);
    if (v >= -32) {
        out_.push_back(static_cast<std::uint8_t>(u));
    } else if (v >= -128) {
        out_.push_back(0xd0);
        be(u, 1);
    } else if (v >= -32768) {
        out_.push_back(0xd1);
        be(u, 2);
    } else if (v >= -2147483648LL) {
        out_.push_back(0xd2);
        be(u, 4);
    } else {
        out_.push_back(0xd3);
        be(u, 8);
    }
}

void MsgpackWriter::float64(double v) {
    out_.push_back(0xcb);
    be(std::bit_cast<std::uint64_t>(v), 8);
}

void MsgpackWriter::string(std::string_view s) {
    std::size_t n = s.size();
    if (n <= 31) {
        out_.push_back(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        out_.push_back(0xd9);
        be(n, 1);
    } else if (n <= 0xffff) {
        out_.push_back(0xda);
        be(n, 2);
    } else {
        out_.push_back(0xdb);
        be(n, 4);
    }
    make_room(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
}

void MsgpackWriter::make_room(std::size_t n) {
    constexpr std::size_t kLargePart = 64 * 1024;
    constexpr std::size_t kRoomAfter = 4 * 1024;
    if (n < kLargePart || out_.capacity() - out_.size() >= n) return;
    out_.reserve(out_.size() + n + kRoomAfter);
}

void MsgpackWriter::byte_array(std::span<const std::uint8_t> bytes) {
    begin_array(bytes.size());
    std::size_t high = 0;
    for (auto b : bytes) high += b >> 7;
    make_room(bytes.size() + high);
    std::size_t at = out_.size();
    out_.resize(at + bytes.size() + high);
    std::uint8_t* p = out_.data() + at;
    for (auto b : bytes) {
        if (b > 0x7f) *p++ = 0xcc;
        *p++ = b;
    }
}

void MsgpackWriter::container_header(std::size_t n, std::uint8_t fix_base, std::uint8_t m16, std::uint8_t m32) {
    if (n <= 15) {
        out_.push_back(static_cast<std::uint8_t>(fix_base | n));
    } else if (n <= 0xffff) {
        out_.push_back(m16);
        be(n, 2);
    } else {
        out_.push_back(m32);
        be(n, 4);
    }
}

void MsgpackWriter::begin_map(std::size_t n) { container_header(n, 0x80, 0xde, 0xdf); }

void MsgpackWriter::begin_array(std::size_t n) { container_header(n, 0x90, 0xdc, 0xdd); }

void write_json_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    // Bytes that need no escape go in one run at a time.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHexDigits[c >> 4];
                out += kHexDigits[c & 15];
        }
    }
    out.append(s.substr(run));
    out += '"';
}

void JsonWriter::newline(std::size_t level) {
    out_ += '\n';
    out_.append(level * 2, ' ');
}

void JsonWriter::value_prefix() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += ',';
    if (indented_) newline(counts_.size());
}

template <typename T>
void JsonWriter::integer(T v) {
    value_prefix();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::uinteger(std::uint64_t v) { integer(v); }
void JsonWriter::sinteger(std::int64_t v) { integer(v); }

void JsonWriter::float64(double v) {
    value_prefix();
    out_ += format_double(v);
}

void JsonWriter::string(std::string_view s) {
    value_prefix();
    write_json_string(out_, s);
}

void JsonWriter::byte_array(std::span<const std::uint8_t> bytes) {
    begin_array();
    for (auto b : bytes) uinteger(b);
    end_array();
}

void JsonWriter::begin_map(std::size_t) {
    value_prefix();
    out_ += '{';
    counts_.push_back(0);
}

void JsonWriter::key(std::string_view k) {
    value_prefix();
    write_json_string(out_, k);
    out_ += indented_ ? ": " : ":";
    after_key_ = true;
}

void JsonWriter::close(char c) {
    std::size_t n = counts_.back();
    counts_.pop_back();
    if (indented_ && n > 0) newline(counts_.size());
    out_ += c;
}

void JsonWriter::end_map() { close('}'); }

void JsonWriter::begin_array(std::size_t) {
    value_prefix();
    out_ += '[';
    counts_.push_back(0);
}

void JsonWriter::end_array() { close(']'); }

}  // namespace corvane::codec

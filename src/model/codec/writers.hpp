#pragma once
// Writers of the three encodings: MessagePack (shortest forms, keyed maps),
// JSON text (compact or indented by two spaces) and JSON value trees.

#include "base/encoding.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::codec {

class MsgpackWriter {
public:
    explicit MsgpackWriter(Bytes& out) : out_(out) {}

    void null() { out_.push_back(0xc0); }
    void boolean(bool b) { out_.push_back(b ? 0xc3 : 0xc2); }
    void uinteger(std::uint64_t v);
    void sinteger(std::int64_t v);
    void float64(double v);
    void string(std::string_view s);
    // Byte vectors travel as arrays of small integers, never as bin.
    void byte_array(std::span<const std::uint8_t> bytes);
    void begin_map(std::size_t entries);
    void key(std::string_view k) { string(k); }
    void end_map() {}
    void begin_array(std::size_t elements);
    void end_array() {}

private:
    void be(std::uint64_t v, int bytes);
    void container_header(std::size_t n, std::uint8_t fix_base, std::uint8_t m16, std::uint8_t m32);
    // Room for `n` more bytes: a large part grows the buffer once, with room
    // for what follows it (the keys after a copy's text), where a vector
    // would double it, holding the old buffer and one twice its size.
    void make_room(std::size_t n);
    Bytes& out_;
};

class JsonWriter {
public:
    explicit JsonWriter(std::string& out, bool indented = false) : out_(out), indented_(indented) {}

    void null() { value_prefix(); out_ += "null"; }
    void boolean(bool b) { value_prefix(); out_ += b ? "true" : "false"; }
    void uinteger(std::uint64_t v);
    void sinteger(std::int64_t v);
    void float64(double v);
    void string(std::string_view s);
    void byte_array(std::span<const std::uint8_t> bytes);
    void begin_map(std::size_t = 0);
    void key(std::string_view k);
    void end_map();
    void begin_array(std::size_t = 0);
    void end_array();

private:
    template <typename T>
    void integer(T v);
    void value_prefix();
    void newline(std::size_t level);
    void close(char c);

    std::string& out_;
    bool indented_;
    std::vector<std::size_t> counts_;  // members written per open container
    bool after_key_ = false;
};

void write_json_string(std::string& out, std::string_view s);

}  // namespace corvane::codec

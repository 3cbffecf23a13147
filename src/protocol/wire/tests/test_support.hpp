#pragma once
// Small builders of MessagePack input, and a table runner for reader tests.

#include "base/encoding.hpp"
#include "model/codec/codec.hpp"
#include "model/codec/writers.hpp"
#include "protocol/wire/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::wire_test {

// "81 a2 68 69" -> bytes; spaces are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline Bytes str(std::string_view s) {
    Bytes out;
    codec::MsgpackWriter(out).string(s);
    return out;
}

inline Bytes bin(std::string_view s) {
    Bytes out;
    out.reserve(2 + s.size());
    out.push_back(0xc4);
    out.push_back(static_cast<std::uint8_t>(s.size()));
    for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A one-entry map {name: body}: a message of that kind, or a variant.
inline Bytes kind(std::string_view name, const Bytes& body) { return cat({hex("81"), str(name), body}); }

inline std::string to_hex_spaced(const Bytes& b) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += to_hex(std::span(&b[i], 1));
    }
    return out;
}

template <typename T>
struct ReadCase {
    const char* what;
    Bytes input;
    std::optional<T> expected;  // none: the reading fails
};

template <typename T>
void expect_reads(const std::vector<ReadCase<T>>& cases) {
    for (const auto& c : cases) {
        Result<T> r = [&] {
            if constexpr (std::is_same_v<T, protocol::WireMessage>) return protocol::decode_wire(c.input);
            else return codec::from_msgpack<T>(c.input);
        }();
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.what;
        if (r) {
            EXPECT_EQ(*r, *c.expected) << c.what;
        }
    }
}

}  // namespace corvane::wire_test

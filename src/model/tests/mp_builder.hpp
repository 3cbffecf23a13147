#pragma once
// Test helper: builds MessagePack by hand from writer calls and raw bytes.

#include "model/codec/writers.hpp"

#include <initializer_list>
#include <string_view>

namespace corvane::codec::testing {

struct Mp {
    Bytes out;
    MsgpackWriter w() { return MsgpackWriter(out); }
    Mp& raw(std::initializer_list<int> bytes) {
        for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
        return *this;
    }
    Mp& str(std::string_view s) { w().string(s); return *this; }
    Mp& map(std::size_t n) { w().begin_map(n); return *this; }
    Mp& arr(std::size_t n) { w().begin_array(n); return *this; }
    Mp& u(std::uint64_t v) { w().uinteger(v); return *this; }
    Mp& f(double v) { w().float64(v); return *this; }
    Mp& nil() { w().null(); return *this; }
    Mp& bin(std::string_view s) {
        raw({0xc4, static_cast<int>(s.size())});
        out.insert(out.end(), s.begin(), s.end());
        return *this;
    }
};

}  // namespace corvane::codec::testing

#pragma once
// Random values from the operating system's source (through OpenSSL).

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace corvane {

void random_fill(std::span<std::uint8_t> out);
std::uint64_t random_u64();
// A random version 4 UUID as lowercase hyphenated text.
std::string random_uuid_v4();

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> a{};
    random_fill(a);
    return a;
}

}  // namespace corvane

#include "base/random.hpp"

#include "base/encoding.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace corvane {

void random_fill(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        // Without a working random source no key can be trusted.
        std::abort();
    }
}

std::uint64_t random_u64() {
    std::array<std::uint8_t, 8> b{};
    random_fill(b);
    std::uint64_t v = 0;
    std::memcpy(&v, b.data(), sizeof v);
    return v;
}

std::string random_uuid_v4() {
    auto b = random_array<16>();
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string hex = to_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

}  // namespace corvane

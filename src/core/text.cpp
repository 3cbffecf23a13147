#include "core/text.hpp"

#include <cstddef>
#include <cstdint>

namespace corvane::core {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the character at `pos`; an invalid sequence reads as one byte that
// is not white space.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t lead = byte(pos);
    length = 1;
    std::size_t n = lead < 0x80             ? 1
                    : (lead & 0xe0) == 0xc0 ? 2
                    : (lead & 0xf0) == 0xe0 ? 3
                    : (lead & 0xf8) == 0xf0 ? 4
                                            : 0;
    if (n == 1) return lead;
    if (n == 0 || pos + n > s.size()) return U'\uFFFD';
    char32_t c = lead & (0x7f >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(pos + i) & 0xc0) != 0x80) return U'\uFFFD';
        c = (c << 6) | (byte(pos + i) & 0x3f);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[n] || c > 0x10ffff) return U'\uFFFD';  // overlong or out of range
    length = n;
    return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
        if (is_white_space(decode_at(text, pos, len))) continue;
        if (begin == text.size()) begin = pos;
        end = pos + len;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace corvane::core

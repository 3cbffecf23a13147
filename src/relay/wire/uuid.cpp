#include "relay/wire/uuid.hpp"

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace corvane::relay::wire {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the digits of `text`; hyphens must stand exactly where `hyphens`
// says (positions in the text), nowhere else.
Result<Uuid> read_digits(std::string_view text, std::initializer_list<std::size_t> hyphens, std::size_t offset) {
    Uuid out{};
    std::size_t digit = 0;
    auto next_hyphen = hyphens.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (next_hyphen != hyphens.end() && *next_hyphen == i) {
            if (c != '-') return failf("invalid group structure: expected `-` at {}", i + offset);
            ++next_hyphen;
            continue;
        }
        const int v = hex_value(c);
        if (v < 0) return failf("invalid character: expected a hexadecimal digit, found `{}` at {}", c, i + offset);
        out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
        ++digit;
    }
    return out;
}

Result<Uuid> read_hyphenated(std::string_view text, std::size_t offset) {
    if (text.size() != 36) return failf("invalid length: expected 36 characters, found {}", text.size());
    return read_digits(text, {8, 13, 18, 23}, offset);
}

}  // namespace

Result<Uuid> parse_uuid(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == 32) return read_digits(text, {}, 0);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return read_hyphenated(text.substr(1, 36), 1);
    if (text.starts_with(urn)) return read_hyphenated(text.substr(urn.size()), urn.size());
    if (text.size() == 36) return read_hyphenated(text, 0);
    return failf("invalid length: expected 32 or 36 characters, found {}", text.size());
}

std::string uuid_text(const Uuid& id) {
    const std::string hex = to_hex(id);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += hex[i];
    }
    return out;
}

Uuid random_uuid() { return *parse_uuid(random_uuid_v4()); }

}  // namespace corvane::relay::wire

#pragma once
// UUIDs of the relay protocol: 16 bytes in the order of their hexadecimal
// text. The reader takes every standard text form; the writer gives the
// canonical one (36 characters, lowercase, hyphenated).

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::relay::wire {

using Uuid = std::array<std::uint8_t, 16>;

// Hyphenated (8-4-4-4-12), 32 digits without hyphens, the hyphenated form in
// braces, or "urn:uuid:" before the hyphenated form; digits of any case.
Result<Uuid> parse_uuid(std::string_view text);
// Lowercase hyphenated text.
std::string uuid_text(const Uuid& id);
// A fresh random version 4 UUID.
Uuid random_uuid();

}  // namespace corvane::relay::wire

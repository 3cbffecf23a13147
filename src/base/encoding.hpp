#pragma once
// Text encodings of bytes: lowercase hex, unpadded URL-safe base64 (strict
// reader) and standard padded base64.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<std::uint8_t>;

inline constexpr char kHexDigits[] = "0123456789abcdef";

std::string to_hex(std::span<const std::uint8_t> bytes);

// Unpadded URL-safe base64 (alphabet A-Z a-z 0-9 - _).
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Accepts only the URL-safe alphabet without padding and with zero trailing
// bits in the last character; anything else gives none.
std::optional<Bytes> base64url_decode(std::string_view text);

// Standard base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace corvane

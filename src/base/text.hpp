#pragma once
// Unicode-aware helpers for names: trimming white space and counting
// characters (Unicode scalar values) of UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Removes leading and trailing white space (the Unicode White_Space set).
std::string_view trim_whitespace(std::string_view text);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);
// The text's first `max_chars` characters, cut where a character starts, and
// at most four bytes a character whatever the bytes are.
std::string_view first_characters(std::string_view text, std::size_t max_chars);
// Checks UTF-8; on failure `fault`, when given, tells where the first fault is.
bool is_valid_utf8(std::string_view text, std::string* fault = nullptr);
// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);
// Unicode lower case by the full, language-independent mapping (so "İ"
// becomes "i" and a combining dot, and a final "Σ" becomes "ς"). Bytes that
// are not valid UTF-8 pass through unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace corvane

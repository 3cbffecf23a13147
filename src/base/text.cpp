#include "base/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <climits>
#include <cstdint>

namespace corvane {

namespace {

// Decodes one scalar value; returns its length in bytes (0 on invalid input).
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07;
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

bool is_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

bool is_valid_utf8(std::string_view text, std::string* fault) {
    std::uint32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = decode(text, i, cp);
        if (!n) {
            if (fault) *fault = "invalid utf-8 sequence at byte " + std::to_string(i);
            return false;
        }
        i += n;
    }
    return true;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++count;
    return count;
}

std::string_view first_characters(std::string_view text, std::size_t max_chars) {
    constexpr std::size_t kMaxCharBytes = 4;
    const std::size_t most = max_chars > text.size() / kMaxCharBytes ? text.size() : max_chars * kMaxCharBytes;
    std::size_t chars = 0, end = 0;
    for (; end < most; ++end) {
        const bool starts_char = (static_cast<unsigned char>(text[end]) & 0xc0) != 0x80;
        if (starts_char && ++chars > max_chars) break;
    }
    return text.substr(0, end);
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    std::uint32_t cp;
    while (begin < end) {
        std::size_t n = decode(text, begin, cp);
        if (!n || !is_space(cp)) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        std::size_t n = decode(text, start, cp);
        if (!n || start + n != end || !is_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view text) {
    // Names are short; ICU's lengths are 32-bit.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The root locale ("") gives the language-independent mapping.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

}  // namespace corvane

#include "model/codec/value_kind.hpp"

#include <charconv>
#include <cmath>

namespace corvane::codec {

std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    auto e = s.find('e');
    if (e == std::string::npos) {
        if (s.find('.') == std::string::npos) s += ".0";
    } else if (e + 1 < s.size() && s[e + 1] == '+') {
        s.erase(e + 1, 1);  // 1e+20 -> 1e20
    }
    return s;
}

std::string describe_int(const IntValue& v) {
    return fmt::format("integer `{}{}`", v.negative ? "-" : "", v.magnitude);
}

std::string describe_float(double v) {
    std::string text;
    if (std::isnan(v)) text = "NaN";
    else if (std::isinf(v)) text = v > 0 ? "inf" : "-inf";
    else text = format_double(v);
    return fmt::format("floating point `{}`", text);
}

std::string describe_str(std::string_view s) { return fmt::format("string \"{}\"", s); }

Error invalid_type(std::string_view found, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}
Error invalid_value(std::string_view found, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}
Error invalid_length(std::size_t len, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", len, expected));
}
Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }
Error duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

bool valid_utf8(std::string_view s, std::string* fault) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    auto bad = [&](const char* what) {
        if (fault) *fault = fmt::format("{} at byte {}", what, i);
        return false;
    };
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f;
        else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f;
        else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07;
        else return bad("invalid utf-8 sequence");
        if (i + len > n) return bad("incomplete utf-8 byte sequence");
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return bad("invalid utf-8 sequence");
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return bad("invalid utf-8 sequence");
        i += len;
    }
    return true;
}

}  // namespace corvane::codec

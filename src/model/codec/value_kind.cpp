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

}  // namespace corvane::codec

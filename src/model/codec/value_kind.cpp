#include "model/codec/value_kind.hpp"

#include <charconv>
#include <cmath>

namespace corvane::codec {

std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    // to_chars gives the shortest round-trip digits in scientific form: "d.ddde-07".
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits(sci.substr(0, e));
    if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
    int exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);

    // The value is 0.digits times 10^point.
    const int n = static_cast<int>(digits.size());
    const int point = exp10 + 1;
    if (point <= -5 || point > 16) {  // 1.5e-7, 1e16
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exp10);
    } else if (point >= n) {  // 12300.0
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else if (point > 0) {  // 12.34
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else {  // 0.001234
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    }
    return out;
}

std::string describe_int(const IntValue& v) {
    return fmt::format("integer `{}{}`", v.negative ? "-" : "", v.magnitude);
}

std::string describe_float(double v) {
    std::string text;
    if (std::isnan(v)) text = "NaN";
    else if (std::isinf(v)) text = v > 0 ? "inf" : "-inf";
    else {
        // Fixed notation at any magnitude, long enough for 5e-324 and 1.8e308.
        char buf[400];
        auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        text.assign(buf, res.ptr);
        if (text.find('.') == std::string::npos) text += ".0";
    }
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

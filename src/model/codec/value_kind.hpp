#pragma once
// What every reader tells about the next value, and how unexpected values are
// described in error messages ("invalid type: integer `5`, expected u16").

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::codec {

enum class Kind { Nil, Bool, Int, Float, Str, Bin, Array, Map, Ext };

// An integer as read: sign and magnitude, and whether MessagePack wrote it in
// one of the signed forms (negative fixint, int 8..64) whatever its value.
struct IntValue {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool signed_form = false;

    [[nodiscard]] bool fits_u64() const { return !negative; }
    [[nodiscard]] double to_double() const {
        return negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
    }
};

// Shortest decimal text that reads back to the same double, with ".0" on
// whole values; NaN and infinities have no JSON form.
std::string format_double(double v);

std::string describe_int(const IntValue& v);        // integer `-5`
std::string describe_float(double v);               // floating point `1.5`
std::string describe_str(std::string_view s);        // string "abc"

Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t len, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);

// Checks UTF-8; on failure gives a short description of the fault.
bool valid_utf8(std::string_view s, std::string* fault = nullptr);

}  // namespace corvane::codec

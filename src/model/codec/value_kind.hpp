#pragma once
// What every reader tells about the next value, and how unexpected values are
// described in error messages ("invalid type: integer `5`, expected u16").

#include "base/result.hpp"
#include "base/text.hpp"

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

    [[nodiscard]] double to_double() const {
        return negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
    }
};

// JSON text of a double: the shortest digits that read back to the same
// value, "2.0" and "0.00001" in fixed notation, "1e-7" and "1e16" with an
// exponent; NaN and infinities have no JSON form and are written as null.
std::string format_double(double v);

std::string describe_int(const IntValue& v);        // integer `-5`
std::string describe_float(double v);               // floating point `1.5`, always in fixed notation
std::string describe_str(std::string_view s);        // string "abc"

Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t len, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);

// Reads through the next value and fails with "invalid type: {found}, expected {expected}".
template <typename R>
Error type_error(R& r, std::string_view expected) {
    auto found = r.unexpected_value();
    if (!found) return std::move(found).error();
    return r.error(invalid_type(*found, expected).message());
}

// Reads through the next value and tells what it was, for "invalid type"
// and "invalid value" messages. `R` is one of the readers.
template <typename R>
Result<std::string> describe_next(R& r) {
    TRY_ASSIGN(Kind k, r.peek());
    switch (k) {
        case Kind::Nil: TRY_STATUS(r.read_nil()); return std::string(R::nil_name());
        case Kind::Bool: {
            TRY_ASSIGN(bool b, r.read_bool());
            return fmt::format("boolean `{}`", b);
        }
        case Kind::Int: {
            TRY_ASSIGN(IntValue v, r.read_int());
            return describe_int(v);
        }
        case Kind::Float: {
            TRY_ASSIGN(double d, r.read_float());
            return describe_float(d);
        }
        case Kind::Str: {
            TRY_ASSIGN(std::string_view s, r.read_str());
            if (!is_valid_utf8(s)) return std::string("byte array");
            return describe_str(s);
        }
        case Kind::Bin: TRY_STATUS(r.skip()); return std::string("byte array");
        case Kind::Array: TRY_STATUS(r.skip()); return std::string("sequence");
        case Kind::Map: TRY_STATUS(r.skip()); return std::string("map");
        case Kind::Ext: TRY_STATUS(r.skip()); return std::string("newtype struct");
    }
    return std::string("value");
}

}  // namespace corvane::codec

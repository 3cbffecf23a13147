#pragma once
// A JSON text pull reader with a nesting budget; its errors carry the place
// where reading stopped (" at line L column C").

#include "base/result.hpp"
#include "model/codec/value_kind.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::codec {

class JsonReader {
public:
    static constexpr bool kBinary = false;
    static constexpr std::size_t kDefaultDepth = 128;

    explicit JsonReader(std::string_view text, std::size_t depth_budget = kDefaultDepth)
        : text_(text), budget_(depth_budget) {}

    Result<Kind> peek();
    Status read_nil();
    Result<bool> read_bool();
    Result<IntValue> read_int();
    Result<double> read_float();
    // The unescaped text; valid until the next read.
    Result<std::string_view> read_str();
    Result<std::span<const std::uint8_t>> read_bin() { return corvane::unexpected(error("no binary values in JSON")); }

    Result<std::size_t> begin_seq();
    Result<bool> seq_has_next();
    Status end_seq();
    Result<std::size_t> begin_map(bool counts_level = true);
    Result<bool> map_has_next();
    Status after_key();
    Status end_map(bool counts_level = true);

    Status skip();
    Result<std::string> unexpected_value();

    Error too_long(std::size_t, std::size_t) const { return error("trailing characters"); }
    // The map around an enumeration variant holds no entry or more than one.
    Error variant_map_error(std::string_view enum_name) const {
        return error(invalid_type("map", fmt::format("enum {}", enum_name)).message());
    }
    // An enumeration is neither an identifier nor a map.
    Error enum_kind_error() const { return error("expected value"); }
    Error error(std::string msg) const;
    static std::string_view nil_name() { return "null"; }

    // After the one top-level value only whitespace may follow.
    Status finish();

private:
    struct Number {
        std::size_t end = 0;
        bool is_float = false;
        IntValue int_value;
        double float_value = 0;
    };
    struct Frame {
        bool object;
        bool first;
    };
    void ws();
    bool at_end() const { return pos_ >= text_.size(); }
    Result<Number> scan_number();
    // Stops reading at `at` with `message`.
    Unexpected<Error> number_error(std::size_t at, std::string_view message);
    // A digit wanted at `at`: the end of input, or an invalid number.
    Unexpected<Error> missing_digit(std::size_t at);
    Status literal(std::string_view word);
    Status enter();
    Status parse_string();
    Status unicode_escape();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t budget_;
    std::size_t depth_ = 0;
    std::vector<Frame> frames_;
    std::string scratch_;
};

}  // namespace corvane::codec

#pragma once
// A MessagePack pull reader over a byte span, with a nesting budget. Strings
// and bins are views into the input. A bin can be entered as a sequence of
// its bytes, each read as a small unsigned integer.

#include "base/result.hpp"
#include "model/codec/value_kind.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::codec {

class MsgpackReader {
public:
    static constexpr bool kBinary = true;
    static constexpr std::size_t kDefaultDepth = 1024;

    explicit MsgpackReader(std::span<const std::uint8_t> input, std::size_t depth_budget = kDefaultDepth)
        : data_(input), budget_(depth_budget) {}

    Result<Kind> peek();
    Status read_nil();
    Result<bool> read_bool();
    Result<IntValue> read_int();
    Result<double> read_float();
    // Raw bytes of a str value (not yet checked for UTF-8).
    Result<std::string_view> read_str();
    Result<std::span<const std::uint8_t>> read_bin();

    // Containers. begin_* take one nesting level, end_* give it back.
    // begin_seq also enters a bin as a sequence of its bytes.
    Result<std::size_t> begin_seq();
    Result<bool> seq_has_next();
    Status end_seq();
    Result<std::size_t> begin_map(bool counts_level = true);
    Result<bool> map_has_next();
    Status after_key() { return {}; }
    Status end_map(bool counts_level = true);

    // Inside an array: appends the elements that are positive fixints or
    // uint 8 values, up to the first element of another form.
    void take_byte_run(std::vector<std::uint8_t>& out);
    [[nodiscard]] std::size_t remaining_input() const { return data_.size() - pos_; }

    // Reads through one value of any shape within the nesting budget.
    Status skip();
    // Reads through one value and describes it for an error message.
    Result<std::string> unexpected_value();

    // Where an array of a record holds more elements than the record has fields.
    Error too_long(std::size_t /*total*/, std::size_t fields) const {
        return Error(fmt::format("array had incorrect length, expected {}", fields));
    }
    Error error(std::string msg) const { return Error(std::move(msg)); }
    static std::string_view nil_name() { return "unit value"; }
    // The map around an enumeration variant holds no entry or more than one.
    Error variant_map_error(std::string_view enum_name) const {
        return invalid_type("map", fmt::format("enum {}", enum_name));
    }
    // An enumeration is neither an identifier nor a map.
    Error enum_kind_error() { return type_error(*this, "variant identifier"); }

private:
    struct Frame {
        std::uint64_t remaining;  // values left (a map counts keys and values)
        bool bin;                 // a bin entered as a sequence
    };
    Result<std::uint8_t> marker();
    // The bytes of the bin at the current position, which stays unchanged.
    Result<std::span<const std::uint8_t>> bin_payload();
    std::uint64_t be(std::size_t at, std::size_t n) const;
    Status enter();
    void consumed();
    Status skip_payload(std::uint8_t m, std::vector<std::uint64_t>& stack);
    Status skip_bytes(std::size_t n);
    Status skip_sized(std::size_t length_bytes, std::size_t extra);
    Status enter_container(std::size_t count_bytes, std::uint64_t count, std::uint64_t per,
                           std::vector<std::uint64_t>& stack);
    Status pass_extension_level();

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::size_t budget_;
    std::size_t depth_ = 0;
    std::vector<Frame> frames_;
};

}  // namespace corvane::codec

#pragma once
// A JSON value tree: objects hold each member once, sorted by key (a later
// duplicate in the source text replaces an earlier one). Used for the
// arguments of user-interface commands and for merging settings.

#include "base/result.hpp"
#include "model/codec/value_kind.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::codec {

struct JsonNumber {
    enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;
    using Storage = std::variant<std::monostate, bool, JsonNumber, std::string, Array, Object>;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : v_(b) {}
    JsonValue(JsonNumber n) : v_(n) {}
    JsonValue(std::string s) : v_(std::move(s)) {}
    JsonValue(const char* s) : v_(std::string(s)) {}
    JsonValue(Array a) : v_(std::move(a)) {}
    JsonValue(Object o) : v_(std::move(o)) {}
    static JsonValue from_uint(std::uint64_t u) { return JsonNumber{JsonNumber::Type::Unsigned, u, 0, 0}; }
    static JsonValue from_int(std::int64_t i) {
        if (i >= 0) return from_uint(static_cast<std::uint64_t>(i));
        return JsonNumber{JsonNumber::Type::Signed, 0, i, 0};
    }
    static JsonValue from_double(double d) { return JsonNumber{JsonNumber::Type::Float, 0, 0, d}; }

    [[nodiscard]] bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    [[nodiscard]] const bool* as_bool() const { return std::get_if<bool>(&v_); }
    [[nodiscard]] const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&v_); }
    [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&v_); }
    [[nodiscard]] const Object* as_object() const { return std::get_if<Object>(&v_); }
    [[nodiscard]] Object* as_object() { return std::get_if<Object>(&v_); }
    [[nodiscard]] Array* as_array() { return std::get_if<Array>(&v_); }
    // The member of an object, or null.
    [[nodiscard]] const JsonValue* get(std::string_view key) const;

    const Storage& storage() const { return v_; }
    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    Storage v_;
};

// Parses JSON text into a tree (nesting budget 128, one value only).
Result<JsonValue> parse_json(std::string_view text);
// Writes a tree as compact or indented JSON text.
std::string write_json(const JsonValue& value, bool indented = false);

// Pull reader over a tree, with the interface of the other readers.
class TreeReader {
public:
    static constexpr bool kBinary = false;
    explicit TreeReader(const JsonValue& root) : root_(&root) {}

    Result<Kind> peek();
    Status read_nil();
    Result<bool> read_bool();
    Result<IntValue> read_int();
    Result<double> read_float();
    Result<std::string_view> read_str();
    Result<std::span<const std::uint8_t>> read_bin() { return fail("no binary values in JSON"); }
    Result<std::size_t> begin_seq();
    Result<bool> seq_has_next();
    Status end_seq();
    Result<std::size_t> begin_map(bool = true);
    Result<bool> map_has_next();
    Status after_key() { return {}; }
    Status end_map(bool = true);
    Status skip();
    Result<std::string> unexpected_value();

    Error too_long(std::size_t total, std::size_t) const {
        return Error(fmt::format("invalid length {}, expected fewer elements in array", total));
    }
    Error error(std::string msg) const { return Error(std::move(msg)); }
    static std::string_view nil_name() { return "null"; }
    Error variant_map_error(std::string_view) const { return invalid_value("map", "map with a single key"); }
    Error enum_kind_error() { return type_error(*this, "string or map"); }

private:
    struct Frame {
        const JsonValue* container;
        std::size_t index = 0;                   // arrays
        JsonValue::Object::const_iterator it{};  // objects
        bool key_next = true;                    // objects: the key comes next
    };
    const JsonValue* current() const;
    bool at_key() const;
    void advance();

    const JsonValue* root_;
    bool root_done_ = false;
    std::vector<Frame> frames_;
};

// Writer that builds a tree.
class TreeWriter {
public:
    void null() { put(JsonValue()); }
    void boolean(bool b) { put(JsonValue(b)); }
    void uinteger(std::uint64_t v) { put(JsonValue::from_uint(v)); }
    void sinteger(std::int64_t v) { put(JsonValue::from_int(v)); }
    void float64(double v) { put(JsonValue::from_double(v)); }
    void string(std::string_view s) { put(JsonValue(std::string(s))); }
    void byte_array(std::span<const std::uint8_t> bytes);
    void begin_map(std::size_t = 0);
    void key(std::string_view k) { pending_key_ = std::string(k); }
    void end_map() { close(); }
    void begin_array(std::size_t = 0);
    void end_array() { close(); }

    JsonValue take() { return std::move(result_); }

private:
    void put(JsonValue v);
    void close();
    struct Open {
        JsonValue value;
        std::string key;  // the key under which this container goes into its parent
    };
    std::vector<Open> stack_;
    std::string pending_key_;
    JsonValue result_;
};

}  // namespace corvane::codec

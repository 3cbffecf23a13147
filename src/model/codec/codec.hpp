#pragma once
// Record codecs, declared once per type and shared by the three encodings.
//
// A record declares its fields in order:
//   template <> struct RecordInfo<DeviceIdentity> {
//       static constexpr std::string_view name = "DeviceIdentity";
//       static constexpr auto fields = std::make_tuple(field("id", &DeviceIdentity::id), ...);
//   };
// An enumeration without data declares its variant names (EnumInfo); a
// std::variant of alternatives declares its kind names (VariantInfo).
// Readers take the keyed (map) and positional (array) forms; writers always
// write maps keyed by field name.

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "model/codec/json_reader.hpp"
#include "model/codec/json_value.hpp"
#include "model/codec/msgpack_reader.hpp"
#include "model/codec/value_kind.hpp"
#include "model/codec/writers.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::codec {

// ---------------------------------------------------------------- fields

enum class Presence {
    Required,  // absent: "missing field"
    Optional,  // absent from a map: none; the positional form still needs it
    Default,   // absent from a map or at the end of an array: the default
};
enum class Omit { Never, IfNone, IfEmpty };

template <typename C, typename T>
struct FieldDesc {
    using Class = C;
    using Type = T;
    std::string_view name;
    T C::*member;
    Presence presence = Presence::Required;
    Omit omit = Omit::Never;
    void (*set_default)(T&) = nullptr;
};

template <typename T>
void value_initialize(T& v) {
    v = T{};
}

template <typename C, typename T>
constexpr FieldDesc<C, T> field(std::string_view name, T C::*member) {
    return {name, member, Presence::Required, Omit::Never, nullptr};
}
template <typename C, typename T>
constexpr FieldDesc<C, T> optional_field(std::string_view name, T C::*member) {
    return {name, member, Presence::Optional, Omit::Never, &value_initialize<T>};
}
template <typename C, typename T>
constexpr FieldDesc<C, T> default_field(std::string_view name, T C::*member, void (*set)(T&) = &value_initialize<T>,
                                        Omit omit = Omit::Never) {
    return {name, member, Presence::Default, omit, set};
}

template <typename T>
struct RecordInfo;
template <typename T>
struct EnumInfo;
template <typename T>
struct VariantInfo;

template <typename T>
concept Record = requires {
    RecordInfo<T>::name;
    RecordInfo<T>::fields;
};
template <typename T>
concept UnitEnum = std::is_enum_v<T> && requires {
    EnumInfo<T>::name;
    EnumInfo<T>::names;
};
template <typename T>
concept DataVariant = requires {
    VariantInfo<T>::name;
    VariantInfo<T>::names;
};

// Alternatives of a DataVariant: a unit alternative declares
// `static constexpr bool unit_variant = true`; a newtype alternative declares
// `static constexpr bool newtype_variant = true` and holds its content in
// `value`; any other alternative is a record (a variant with named fields).
template <typename A>
concept UnitAlternative = requires { A::unit_variant; };
template <typename A>
concept NewtypeAlternative = requires(A a) {
    A::newtype_variant;
    a.value;
};

template <typename T, typename = void>
struct Codec;

// ---------------------------------------------------------------- helpers

std::string one_of(std::span<const std::string_view> names);

// Resolves an enumeration identifier: a string or bin naming a variant, or
// an unsigned integer giving its index.
template <typename R>
Result<std::size_t> read_variant_identifier(R& r, std::span<const std::string_view> names) {
    TRY_ASSIGN(Kind k, r.peek());
    auto by_name = [&](std::string_view text) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == text) return i;
        return unexpected(r.error(fmt::format("unknown variant `{}`, {}", text, one_of(names))));
    };
    switch (k) {
        case Kind::Str: {
            TRY_ASSIGN(std::string_view s, r.read_str());
            std::string fault;
            if (R::kBinary && !is_valid_utf8(s, &fault))
                return unexpected(r.error("string found to be invalid utf8: " + fault));
            return by_name(s);
        }
        case Kind::Bin: {
            TRY_ASSIGN(auto bytes, r.read_bin());
            std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!is_valid_utf8(s)) return unexpected(r.error(invalid_value("byte array", "variant identifier").message()));
            return by_name(s);
        }
        case Kind::Int: {
            if constexpr (R::kBinary) {
                TRY_ASSIGN(IntValue v, r.read_int());
                if (v.signed_form || v.negative)
                    return unexpected(r.error(invalid_type(describe_int(v), "variant identifier").message()));
                if (v.magnitude >= names.size())
                    return unexpected(r.error(
                        invalid_value(describe_int(v), fmt::format("variant index 0 <= i < {}", names.size())).message()));
                return static_cast<std::size_t>(v.magnitude);
            }
            [[fallthrough]];
        }
        default: return unexpected(type_error(r, "variant identifier"));
    }
}

// Reads the one-entry map around an enumeration variant: gives the variant
// index; the reader then stands at the variant's content. `finish` must be
// called after the content.
template <typename R>
Result<std::size_t> begin_variant_map(R& r, std::span<const std::string_view> names, std::string_view enum_name) {
    // The map around a variant takes no nesting level in MessagePack.
    TRY_ASSIGN(std::size_t n, r.begin_map(false));
    if constexpr (R::kBinary) {
        if (n != 1) return unexpected(r.error(invalid_length(n, fmt::format("enum {}", enum_name)).message()));
    }
    TRY_ASSIGN(bool more, r.map_has_next());
    if (!more) return unexpected(r.variant_map_error(enum_name));
    TRY_ASSIGN(std::size_t index, read_variant_identifier(r, names));
    TRY_STATUS(r.after_key());
    return index;
}

template <typename R>
Status end_variant_map(R& r, std::string_view enum_name) {
    TRY_ASSIGN(bool more, r.map_has_next());
    if (more) return unexpected(r.variant_map_error(enum_name));
    return r.end_map(false);
}

template <typename R>
Status read_unit_content(R& r) {
    TRY_ASSIGN(Kind k, r.peek());
    if (k != Kind::Nil) return unexpected(type_error(r, "unit variant"));
    return r.read_nil();
}

// ---------------------------------------------------------------- scalars

template <>
struct Codec<bool> {
    template <typename W>
    static void write(W& w, bool v) { w.boolean(v); }
    template <typename R>
    static Status read(R& r, bool& out) {
        TRY_ASSIGN(Kind k, r.peek());
        if (k != Kind::Bool) return unexpected(type_error(r, "a boolean"));
        TRY_ASSIGN(out, r.read_bool());
        return {};
    }
};

template <typename T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    template <typename W>
    static void write(W& w, T v) {
        if constexpr (std::is_unsigned_v<T>) w.uinteger(v);
        else w.sinteger(v);
    }
    template <typename R>
    static Status read(R& r, T& out) {
        TRY_ASSIGN(Kind k, r.peek());
        if (k != Kind::Int) return unexpected(type_error(r, int_name<T>()));
        TRY_ASSIGN(IntValue v, r.read_int());
        if (!in_range(v)) return unexpected(r.error(invalid_value(describe_int(v), int_name<T>()).message()));
        if (v.negative) out = static_cast<T>(static_cast<std::int64_t>(0 - v.magnitude));
        else out = static_cast<T>(v.magnitude);
        return {};
    }
    static bool in_range(const IntValue& v) {
        if constexpr (std::is_unsigned_v<T>) {
            return !v.negative && v.magnitude <= std::numeric_limits<T>::max();
        } else {
            if (v.negative) return v.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
            return v.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        }
    }
};

template <>
struct Codec<double> {
    template <typename W>
    static void write(W& w, double v) { w.float64(v); }
    template <typename R>
    static Status read(R& r, double& out) {
        TRY_ASSIGN(Kind k, r.peek());
        if (k == Kind::Int) {
            TRY_ASSIGN(IntValue v, r.read_int());
            out = v.to_double();
            return {};
        }
        if (k != Kind::Float) return unexpected(type_error(r, "f64"));
        TRY_ASSIGN(out, r.read_float());
        return {};
    }
};

template <>
struct Codec<std::string> {
    template <typename W>
    static void write(W& w, const std::string& v) { w.string(v); }
    template <typename R>
    static Status read(R& r, std::string& out) {
        TRY_ASSIGN(Kind k, r.peek());
        if (k == Kind::Str) {
            TRY_ASSIGN(std::string_view s, r.read_str());
            if constexpr (R::kBinary) {
                std::string fault;
                if (!is_valid_utf8(s, &fault)) return unexpected(r.error("string found to be invalid utf8: " + fault));
            }
            out.assign(s);
            return {};
        }
        if (k == Kind::Bin) {
            TRY_ASSIGN(auto bytes, r.read_bin());
            std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!is_valid_utf8(s)) return unexpected(r.error(invalid_value("byte array", "a string").message()));
            out.assign(s);
            return {};
        }
        return unexpected(type_error(r, "a string"));
    }
};

template <typename T>
struct Codec<std::optional<T>> {
    template <typename W>
    static void write(W& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
    template <typename R>
    static Status read(R& r, std::optional<T>& out) {
        TRY_ASSIGN(Kind k, r.peek());
        if (k == Kind::Nil) {
            TRY_STATUS(r.read_nil());
            out.reset();
            return {};
        }
        T v{};
        TRY_STATUS(Codec<T>::read(r, v));
        out = std::move(v);
        return {};
    }
};

// Lists: arrays, or in MessagePack a bin read as the list of its bytes.
template <typename T>
struct Codec<std::vector<T>> {
    template <typename W>
    static void write(W& w, const std::vector<T>& v) {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            w.byte_array(v);
        } else {
            w.begin_array(v.size());
            for (const auto& e : v) Codec<T>::write(w, e);
            w.end_array();
        }
    }
    template <typename R>
    static Status read(R& r, std::vector<T>& out) {
        TRY_ASSIGN(Kind k, r.peek());
        if constexpr (std::is_same_v<T, std::uint8_t> && R::kBinary) {
            if (k == Kind::Bin) {
                TRY_ASSIGN(auto bytes, r.read_bin());
                out.assign(bytes.begin(), bytes.end());
                return {};
            }
        }
        if (k != Kind::Array && !(R::kBinary && k == Kind::Bin)) return unexpected(type_error(r, "a sequence"));
        TRY_ASSIGN(std::size_t count, r.begin_seq());
        out.clear();
        if constexpr (std::is_same_v<T, std::uint8_t> && std::is_same_v<R, MsgpackReader>) {
            // Every element takes at least one byte of input, which bounds the reservation.
            out.reserve(count < r.remaining_input() ? count : r.remaining_input());
            r.take_byte_run(out);
        } else {
            // The header's count is not trusted for allocation.
            out.reserve(count < 1024 ? count : 1024);
        }
        while (true) {
            TRY_ASSIGN(bool more, r.seq_has_next());
            if (!more) break;
            T e{};
            TRY_STATUS(Codec<T>::read(r, e));
            out.push_back(std::move(e));
        }
        return r.end_seq();
    }
};

// Fixed-size byte arrays: exactly N elements.
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
    template <typename W>
    static void write(W& w, const std::array<std::uint8_t, N>& v) { w.byte_array(v); }
    template <typename R>
    static Status read(R& r, std::array<std::uint8_t, N>& out) {
        TRY_ASSIGN(Kind k, r.peek());
        if (k != Kind::Array && !(R::kBinary && k == Kind::Bin)) return unexpected(type_error(r, "an array"));
        TRY_ASSIGN(std::size_t total, r.begin_seq());
        for (std::size_t i = 0; i < N; ++i) {
            TRY_ASSIGN(bool more, r.seq_has_next());
            if (!more) return unexpected(r.error(invalid_length(i, fmt::format("an array of length {}", N)).message()));
            TRY_STATUS(Codec<std::uint8_t>::read(r, out[i]));
        }
        TRY_ASSIGN(bool extra, r.seq_has_next());
        if (extra) return unexpected(r.too_long(total, N));
        return r.end_seq();
    }
};

// ---------------------------------------------------------------- enumerations

template <UnitEnum E>
struct Codec<E> {
    static constexpr auto& names = EnumInfo<E>::names;
    template <typename W>
    static void write(W& w, E v) { w.string(names[static_cast<std::size_t>(v)]); }
    template <typename R>
    static Status read(R& r, E& out) {
        TRY_ASSIGN(Kind k, r.peek());
        std::size_t index;
        if (k == Kind::Map) {
            TRY_ASSIGN(index, begin_variant_map(r, names, EnumInfo<E>::name));
            TRY_STATUS(read_unit_content(r));
            TRY_STATUS(end_variant_map(r, EnumInfo<E>::name));
        } else if (k == Kind::Str || k == Kind::Bin || (R::kBinary && k == Kind::Int)) {
            TRY_ASSIGN(index, read_variant_identifier(r, names));
        } else {
            return unexpected(r.enum_kind_error());
        }
        out = static_cast<E>(index);
        return {};
    }
};

// ---------------------------------------------------------------- records

template <typename T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::decay_t<decltype(RecordInfo<T>::fields)>>;
}

template <typename F, typename V>
bool omitted(const F& f, const V& value) {
    if (f.omit == Omit::IfNone) {
        if constexpr (requires { value.has_value(); }) return !value.has_value();
    } else if (f.omit == Omit::IfEmpty) {
        if constexpr (requires { value.empty(); }) return value.empty();
    }
    return false;
}

template <Record T>
struct Codec<T> {
    static constexpr auto& fields = RecordInfo<T>::fields;
    static constexpr std::size_t N = field_count<T>();

    template <typename W>
    static void write(W& w, const T& v) {
        std::size_t count = 0;
        std::apply([&](const auto&... f) { ((count += omitted(f, v.*(f.member)) ? 0 : 1), ...); }, fields);
        w.begin_map(count);
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    const auto& value = v.*(fd.member);
                    if (omitted(fd, value)) return;
                    w.key(fd.name);
                    Codec<typename std::decay_t<decltype(fd)>::Type>::write(w, value);
                };
                (one(f), ...);
            },
            fields);
        w.end_map();
    }

    template <typename R, std::size_t... I>
    static Status read_field(R& r, T& out, std::size_t index, std::index_sequence<I...>) {
        Status st;
        (void)((index == I ? (st = Codec<typename std::decay_t<decltype(std::get<I>(fields))>::Type>::read(
                            r, out.*(std::get<I>(fields).member)),
                        true)
                     : false) ||
         ...);
        return st;
    }

    static std::string_view name_of(std::size_t index) {
        std::string_view n;
        std::size_t i = 0;
        std::apply([&](const auto&... f) { (void)((i++ == index ? (n = f.name, true) : false) || ...); }, fields);
        return n;
    }

    // Resolves a field left out: none or default, else an error.
    template <std::size_t... I>
    static Result<bool> resolve_absent(T& out, std::size_t index, bool positional, std::index_sequence<I...>) {
        bool ok = false;
        (void)((index == I ? ([&] {
             const auto& f = std::get<I>(fields);
             if (f.presence == Presence::Default || (!positional && f.presence == Presence::Optional)) {
                 f.set_default(out.*(f.member));
                 ok = true;
             }
         }(),
                        true)
                     : false) ||
         ...);
        return ok;
    }

    // Matches a map key: gives the field index, N for an unknown key.
    template <typename R>
    static Result<std::size_t> read_key(R& r) {
        TRY_ASSIGN(Kind k, r.peek());
        auto by_name = [&](std::string_view text) -> std::size_t {
            std::size_t found = N, i = 0;
            std::apply([&](const auto&... f) { (void)((f.name == text ? (found = i, true) : (++i, false)) || ...); }, fields);
            return found;
        };
        switch (k) {
            case Kind::Str: {
                TRY_ASSIGN(std::string_view s, r.read_str());
                return by_name(s);
            }
            case Kind::Bin: {
                TRY_ASSIGN(auto bytes, r.read_bin());
                return by_name(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            }
            case Kind::Int: {
                if constexpr (R::kBinary) {
                    TRY_ASSIGN(IntValue v, r.read_int());
                    if (v.signed_form || v.negative)
                        return unexpected(r.error(invalid_type(describe_int(v), "field identifier").message()));
                    return v.magnitude < N ? static_cast<std::size_t>(v.magnitude) : N;
                }
                [[fallthrough]];
            }
            default: return unexpected(type_error(r, "field identifier"));
        }
    }

    template <typename R>
    static Status read(R& r, T& out) {
        constexpr auto seq = std::make_index_sequence<N>{};
        TRY_ASSIGN(Kind k, r.peek());
        if (k == Kind::Map) {
            TRY_STATUS(r.begin_map());
            std::bitset<N> seen;
            while (true) {
                TRY_ASSIGN(bool more, r.map_has_next());
                if (!more) break;
                TRY_ASSIGN(std::size_t index, read_key(r));
                TRY_STATUS(r.after_key());
                if (index >= N) {
                    TRY_STATUS(r.skip());
                    continue;
                }
                if (seen[index]) return unexpected(r.error(duplicate_field(name_of(index)).message()));
                seen[index] = true;
                TRY_STATUS(read_field(r, out, index, seq));
            }
            TRY_STATUS(r.end_map());
            for (std::size_t i = 0; i < N; ++i) {
                if (seen[i]) continue;
                TRY_ASSIGN(bool ok, resolve_absent(out, i, false, seq));
                if (!ok) return unexpected(r.error(missing_field(name_of(i)).message()));
            }
            return {};
        }
        if (k == Kind::Array || (R::kBinary && k == Kind::Bin)) {
            TRY_ASSIGN(std::size_t total, r.begin_seq());
            for (std::size_t i = 0; i < N; ++i) {
                TRY_ASSIGN(bool more, r.seq_has_next());
                if (more) {
                    TRY_STATUS(read_field(r, out, i, seq));
                    continue;
                }
                TRY_ASSIGN(bool ok, resolve_absent(out, i, true, seq));
                if (!ok)
                    return unexpected(r.error(
                        invalid_length(i, fmt::format("struct {} with {} elements", RecordInfo<T>::name, N)).message()));
            }
            TRY_ASSIGN(bool extra, r.seq_has_next());
            if (extra) return unexpected(r.too_long(total, N));
            return r.end_seq();
        }
        return unexpected(type_error(r, fmt::format("struct {}", RecordInfo<T>::name)));
    }
};

// ---------------------------------------------------------------- variants with data

template <DataVariant V>
struct Codec<V> {
    static constexpr auto& names = VariantInfo<V>::names;
    static constexpr std::size_t Count = std::variant_size_v<V>;

    template <typename W>
    static void write(W& w, const V& v) {
        std::visit(
            [&](const auto& alt) {
                using A = std::decay_t<decltype(alt)>;
                std::string_view name = names[v.index()];
                if constexpr (UnitAlternative<A>) {
                    w.string(name);
                } else {
                    w.begin_map(1);
                    w.key(name);
                    if constexpr (NewtypeAlternative<A>) Codec<std::decay_t<decltype(alt.value)>>::write(w, alt.value);
                    else Codec<A>::write(w, alt);
                    w.end_map();
                }
            },
            v);
    }

    template <typename R, std::size_t... I>
    static Status read_content(R& r, V& out, std::size_t index, std::index_sequence<I...>) {
        Status st;
        (void)((index == I ? ([&] {
             using A = std::variant_alternative_t<I, V>;
             A alt{};
             if constexpr (UnitAlternative<A>) st = read_unit_content(r);
             else if constexpr (NewtypeAlternative<A>) st = Codec<std::decay_t<decltype(alt.value)>>::read(r, alt.value);
             else st = Codec<A>::read(r, alt);
             if (st) out.template emplace<I>(std::move(alt));
         }(),
                        true)
                     : false) ||
         ...);
        return st;
    }

    template <std::size_t... I>
    static bool is_unit(std::size_t index, std::index_sequence<I...>) {
        bool unit = false;
        (void)((index == I ? (unit = UnitAlternative<std::variant_alternative_t<I, V>>, true) : false) || ...);
        return unit;
    }

    template <typename R>
    static Status read(R& r, V& out) {
        constexpr auto seq = std::make_index_sequence<Count>{};
        TRY_ASSIGN(Kind k, r.peek());
        if (k == Kind::Map) {
            TRY_ASSIGN(std::size_t index, begin_variant_map(r, names, VariantInfo<V>::name));
            TRY_STATUS(read_content(r, out, index, seq));
            return end_variant_map(r, VariantInfo<V>::name);
        }
        if (k == Kind::Str || k == Kind::Bin || (R::kBinary && k == Kind::Int)) {
            TRY_ASSIGN(std::size_t index, read_variant_identifier(r, names));
            if (!is_unit(index, seq))
                return unexpected(r.error(invalid_type("unit variant", fmt::format("variant {}", names[index])).message()));
            return read_content_unit(out, index, seq);
        }
        return unexpected(r.enum_kind_error());
    }

    template <std::size_t... I>
    static Status read_content_unit(V& out, std::size_t index, std::index_sequence<I...>) {
        (void)((index == I ? ([&] {
             if constexpr (UnitAlternative<std::variant_alternative_t<I, V>>) out.template emplace<I>();
         }(),
                        true)
                     : false) ||
         ...);
        return {};
    }
};

// ---------------------------------------------------------------- entry points

// Appends the MessagePack form of a value; fails only when memory runs out.
template <typename T>
Status append_msgpack(Bytes& out, const T& value) {
    try {
        MsgpackWriter w(out);
        Codec<T>::write(w, value);
        return {};
    } catch (const std::bad_alloc&) {
        return fail("out of memory while encoding MessagePack");
    } catch (const std::length_error&) {
        return fail("out of memory while encoding MessagePack");
    }
}

template <typename T>
Result<Bytes> to_msgpack(const T& value) {
    Bytes out;
    TRY_STATUS(append_msgpack(out, value));
    return out;
}

// Reads one value from the start of the bytes; bytes after it are not examined.
template <typename T>
Result<T> from_msgpack(std::span<const std::uint8_t> bytes, std::size_t depth_budget = MsgpackReader::kDefaultDepth) {
    MsgpackReader r(bytes, depth_budget);
    T value{};
    TRY_STATUS(Codec<T>::read(r, value));
    return value;
}

enum class JsonStyle { Compact, Indented };

template <typename T>
std::string to_json(const T& value, JsonStyle style = JsonStyle::Compact) {
    std::string out;
    JsonWriter w(out, style == JsonStyle::Indented);
    Codec<T>::write(w, value);
    return out;
}

// Reads a JSON text holding exactly one value, whitespace around it allowed.
template <typename T>
Result<T> from_json(std::string_view text) {
    JsonReader r(text);
    T value{};
    TRY_STATUS(Codec<T>::read(r, value));
    TRY_STATUS(r.finish());
    return value;
}

template <typename T>
JsonValue to_json_value(const T& value) {
    TreeWriter w;
    Codec<T>::write(w, value);
    return w.take();
}

template <typename T>
Result<T> from_json_value(const JsonValue& tree) {
    TreeReader r(tree);
    T value{};
    TRY_STATUS(Codec<T>::read(r, value));
    return value;
}

}  // namespace corvane::codec

#include "model/codec/json_value.hpp"

// g++ 12 reports a false "may be used uninitialized" for moves of the
// recursive variant inside Result<JsonValue>.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "model/codec/json_reader.hpp"
#include "model/codec/writers.hpp"

namespace corvane::codec {

const JsonValue* JsonValue::get(std::string_view key) const {
    const Object* o = as_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

namespace {

// Recursion is bounded by the reader's nesting budget of 128.
Result<JsonValue> parse_value(JsonReader& r) {
    TRY_ASSIGN(Kind k, r.peek());
    switch (k) {
        case Kind::Nil: TRY_STATUS(r.read_nil()); return JsonValue();
        case Kind::Bool: {
            TRY_ASSIGN(bool b, r.read_bool());
            return JsonValue(b);
        }
        case Kind::Int: {
            TRY_ASSIGN(IntValue v, r.read_int());
            if (v.negative) return JsonValue::from_int(static_cast<std::int64_t>(0 - v.magnitude));
            return JsonValue::from_uint(v.magnitude);
        }
        case Kind::Float: {
            TRY_ASSIGN(double d, r.read_float());
            return JsonValue::from_double(d);
        }
        case Kind::Str: {
            TRY_ASSIGN(std::string_view s, r.read_str());
            return JsonValue(std::string(s));
        }
        case Kind::Array: {
            TRY_STATUS(r.begin_seq());
            JsonValue::Array a;
            while (true) {
                TRY_ASSIGN(bool more, r.seq_has_next());
                if (!more) break;
                TRY_ASSIGN(JsonValue v, parse_value(r));
                a.push_back(std::move(v));
            }
            TRY_STATUS(r.end_seq());
            return JsonValue(std::move(a));
        }
        case Kind::Map: {
            TRY_STATUS(r.begin_map());
            JsonValue::Object o;
            while (true) {
                TRY_ASSIGN(bool more, r.map_has_next());
                if (!more) break;
                TRY_ASSIGN(std::string_view ks, r.read_str());
                std::string key(ks);
                TRY_STATUS(r.after_key());
                TRY_ASSIGN(JsonValue v, parse_value(r));
                o.insert_or_assign(std::move(key), std::move(v));
            }
            TRY_STATUS(r.end_map());
            return JsonValue(std::move(o));
        }
        default: return fail("unexpected JSON value");
    }
}

template <typename W>
void write_value(W& w, const JsonValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) w.null();
            else if constexpr (std::is_same_v<T, bool>) w.boolean(x);
            else if constexpr (std::is_same_v<T, JsonNumber>) {
                if (x.type == JsonNumber::Type::Unsigned) w.uinteger(x.u);
                else if (x.type == JsonNumber::Type::Signed) w.sinteger(x.i);
                else w.float64(x.f);
            } else if constexpr (std::is_same_v<T, std::string>) w.string(x);
            else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                w.begin_array(x.size());
                for (const auto& e : x) write_value(w, e);
                w.end_array();
            } else {
                w.begin_map(x.size());
                for (const auto& [k, e] : x) {
                    w.key(k);
                    write_value(w, e);
                }
                w.end_map();
            }
        },
        v.storage());
}

}  // namespace

Result<JsonValue> parse_json(std::string_view text) {
    JsonReader r(text);
    TRY_ASSIGN(JsonValue v, parse_value(r));
    TRY_STATUS(r.finish());
    return v;
}

std::string write_json(const JsonValue& value, bool indented) {
    std::string out;
    JsonWriter w(out, indented);
    write_value(w, value);
    return out;
}

// --- TreeReader ---

const JsonValue* TreeReader::current() const {
    if (frames_.empty()) return root_done_ ? nullptr : root_;
    const Frame& f = frames_.back();
    if (const auto* a = f.container->as_array()) return f.index < a->size() ? &(*a)[f.index] : nullptr;
    const auto* o = f.container->as_object();
    if (f.it == o->end()) return nullptr;
    return f.key_next ? nullptr : &f.it->second;
}

bool TreeReader::at_key() const {
    if (frames_.empty()) return false;
    const Frame& f = frames_.back();
    return f.container->as_object() && f.key_next && f.it != f.container->as_object()->end();
}

void TreeReader::advance() {
    if (frames_.empty()) {
        root_done_ = true;
        return;
    }
    Frame& f = frames_.back();
    if (f.container->as_array()) {
        ++f.index;
    } else if (f.key_next) {
        f.key_next = false;
    } else {
        ++f.it;
        f.key_next = true;
    }
}

Result<Kind> TreeReader::peek() {
    if (at_key()) return Kind::Str;
    const JsonValue* v = current();
    if (!v) return fail("no value to read");
    if (v->is_null()) return Kind::Nil;
    if (v->as_bool()) return Kind::Bool;
    if (const auto* n = v->as_number()) return n->type == JsonNumber::Type::Float ? Kind::Float : Kind::Int;
    if (v->as_string()) return Kind::Str;
    if (v->as_array()) return Kind::Array;
    return Kind::Map;
}

Status TreeReader::read_nil() {
    advance();
    return {};
}

Result<bool> TreeReader::read_bool() {
    bool b = *current()->as_bool();
    advance();
    return b;
}

Result<IntValue> TreeReader::read_int() {
    const JsonNumber& n = *current()->as_number();
    advance();
    if (n.type == JsonNumber::Type::Unsigned) return IntValue{false, n.u, false};
    return IntValue{true, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n.i), false};
}

Result<double> TreeReader::read_float() {
    const JsonNumber& n = *current()->as_number();
    advance();
    switch (n.type) {
        case JsonNumber::Type::Unsigned: return static_cast<double>(n.u);
        case JsonNumber::Type::Signed: return static_cast<double>(n.i);
        default: return n.f;
    }
}

Result<std::string_view> TreeReader::read_str() {
    if (at_key()) {
        std::string_view k = frames_.back().it->first;
        advance();
        return k;
    }
    std::string_view s = *current()->as_string();
    advance();
    return s;
}

Result<std::size_t> TreeReader::begin_seq() {
    const JsonValue* v = current();
    frames_.push_back(Frame{v});
    return v->as_array()->size();
}

Result<bool> TreeReader::seq_has_next() {
    const Frame& f = frames_.back();
    return f.index < f.container->as_array()->size();
}

Status TreeReader::end_seq() {
    frames_.pop_back();
    advance();
    return {};
}

Result<std::size_t> TreeReader::begin_map(bool) {
    const JsonValue* v = current();
    Frame f{v};
    f.it = v->as_object()->begin();
    frames_.push_back(f);
    return v->as_object()->size();
}

Result<bool> TreeReader::map_has_next() {
    const Frame& f = frames_.back();
    return f.it != f.container->as_object()->end();
}

Status TreeReader::end_map(bool) {
    frames_.pop_back();
    advance();
    return {};
}

Status TreeReader::skip() {
    advance();
    return {};
}

Result<std::string> TreeReader::unexpected_value() {
    TRY_ASSIGN(Kind k, peek());
    const JsonValue* v = current();
    std::string out;
    switch (k) {
        case Kind::Nil: out = "null"; break;
        case Kind::Bool: out = fmt::format("boolean `{}`", *v->as_bool()); break;
        case Kind::Int: {
            const JsonNumber& n = *v->as_number();
            out = n.type == JsonNumber::Type::Unsigned ? fmt::format("integer `{}`", n.u) : fmt::format("integer `{}`", n.i);
            break;
        }
        case Kind::Float: out = describe_float(v->as_number()->f); break;
        case Kind::Str: out = describe_str(at_key() ? std::string_view(frames_.back().it->first) : *v->as_string()); break;
        case Kind::Array: out = "sequence"; break;
        default: out = "map"; break;
    }
    advance();
    return out;
}

// --- TreeWriter ---

void TreeWriter::put(JsonValue v) {
    if (stack_.empty()) {
        result_ = std::move(v);
        return;
    }
    JsonValue& top = stack_.back().value;
    if (auto* a = top.as_array()) a->push_back(std::move(v));
    else top.as_object()->insert_or_assign(std::move(pending_key_), std::move(v));
}

void TreeWriter::byte_array(std::span<const std::uint8_t> bytes) {
    JsonValue::Array a;
    a.reserve(bytes.size());
    for (auto b : bytes) a.push_back(JsonValue::from_uint(b));
    put(JsonValue(std::move(a)));
}

void TreeWriter::begin_map(std::size_t) { stack_.push_back({JsonValue(JsonValue::Object{}), std::move(pending_key_)}); }
void TreeWriter::begin_array(std::size_t) { stack_.push_back({JsonValue(JsonValue::Array{}), std::move(pending_key_)}); }

void TreeWriter::close() {
    Open top = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(top.key);
    put(std::move(top.value));
}

}  // namespace corvane::codec

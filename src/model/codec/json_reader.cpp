#include "model/codec/json_reader.hpp"

#include "base/text.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace corvane::codec {

Error JsonReader::error(std::string msg) const {
    std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error(fmt::format("{} at line {} column {}", msg, line, end - line_start));
}

void JsonReader::ws() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

Status JsonReader::enter() {
    if (depth_ + 1 >= budget_) return corvane::unexpected(error("recursion limit exceeded"));
    ++depth_;
    return {};
}

Result<Kind> JsonReader::peek() {
    ws();
    if (at_end()) return corvane::unexpected(error("EOF while parsing a value"));
    char c = text_[pos_];
    switch (c) {
        case 'n': return Kind::Nil;
        case 't': case 'f': return Kind::Bool;
        case '"': return Kind::Str;
        case '[': return Kind::Array;
        case '{': return Kind::Map;
        default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        TRY_ASSIGN(Number n, scan_number());
        return n.is_float ? Kind::Float : Kind::Int;
    }
    ++pos_;
    return corvane::unexpected(error("expected value"));
}

namespace {

bool digit_at(std::string_view text, std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; }

// The place after the digits from `at`.
std::size_t digits_end(std::string_view text, std::size_t at) {
    while (digit_at(text, at)) ++at;
    return at;
}

// Decimal digits as an integer of at most 64 bits, with its sign; false
// when it does not fit.
bool read_integer(std::string_view digits, bool neg, IntValue& out) {
    std::uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec != std::errc() || (neg && mag > (std::uint64_t{1} << 63))) return false;
    out = IntValue{neg && mag != 0, mag, false};
    return true;
}

// A number's text as a double: underflow reads as zero, overflow is
// result_out_of_range. from_chars leaves the value unset out of range;
// strtod in the C locale tells the two apart (an infinity is an overflow).
std::errc read_double(std::string_view text, double& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc::result_out_of_range) return ec;
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    if (std::isinf(::strtod_l(std::string(text).c_str(), nullptr, c_locale))) return ec;
    out = 0;
    return std::errc();
}

}  // namespace

// A number by JSON's grammar from pos_: where it ends, whether it has a
// fraction or an exponent, and its value.
Result<JsonReader::Number> JsonReader::scan_number() {
    Number n;
    const bool neg = text_[pos_] == '-';
    const std::size_t int_start = pos_ + (neg ? 1 : 0);
    // The integer part: 0, or digits that do not start with 0.
    if (!digit_at(text_, int_start)) return missing_digit(int_start);
    const bool zero = text_[int_start] == '0';
    if (zero && digit_at(text_, int_start + 1)) return number_error(int_start + 1, "invalid number");
    const std::size_t int_end = zero ? int_start + 1 : digits_end(text_, int_start);
    std::size_t p = int_end;
    if (p < text_.size() && text_[p] == '.') {
        n.is_float = true;
        if (!digit_at(text_, ++p)) return missing_digit(p);
        p = digits_end(text_, p);
    }
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
        n.is_float = true;
        ++p;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
        if (!digit_at(text_, p)) return missing_digit(p);
        p = digits_end(text_, p);
    }
    n.end = p;
    // An integer out of range reads as a float.
    if (!n.is_float)
        n.is_float = !read_integer(std::string_view(text_.data() + int_start, int_end - int_start), neg, n.int_value);
    if (n.is_float) {
        if (auto ec = read_double(std::string_view(text_.data() + pos_, p - pos_), n.float_value); ec != std::errc())
            return number_error(p, ec == std::errc::result_out_of_range ? "number out of range" : "invalid number");
    }
    return n;
}

Unexpected<Error> JsonReader::number_error(std::size_t at, std::string_view message) {
    pos_ = at;
    return corvane::unexpected(error(std::string(message)));
}

Unexpected<Error> JsonReader::missing_digit(std::size_t at) {
    return number_error(at, at >= text_.size() ? "EOF while parsing a value" : "invalid number");
}

Status JsonReader::literal(std::string_view word) {
    for (char c : word) {
        if (at_end()) return corvane::unexpected(error("EOF while parsing a value"));
        if (text_[pos_] != c) {
            ++pos_;
            return corvane::unexpected(error("expected ident"));
        }
        ++pos_;
    }
    return {};
}

Status JsonReader::read_nil() {
    ws();
    return literal("null");
}

Result<bool> JsonReader::read_bool() {
    ws();
    if (!at_end() && text_[pos_] == 't') {
        TRY_STATUS(literal("true"));
        return true;
    }
    TRY_STATUS(literal("false"));
    return false;
}

Result<IntValue> JsonReader::read_int() {
    ws();
    TRY_ASSIGN(Number n, scan_number());
    pos_ = n.end;
    if (n.is_float) return corvane::unexpected(error("expected an integer"));
    return n.int_value;
}

Result<double> JsonReader::read_float() {
    ws();
    TRY_ASSIGN(Number n, scan_number());
    pos_ = n.end;
    return n.is_float ? n.float_value : n.int_value.to_double();
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the four hex digits at `at`, moving past them: -1 when the
// input ends first, -2 past a character that is no hex digit.
int hex4(std::string_view text, std::size_t& at) {
    int out = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= text.size()) return -1;
        const int v = hex_value(text[at++]);
        if (v < 0) return -2;
        out = out * 16 + v;
    }
    return out;
}

// What a one-letter escape stands for; none for \u and for what is no escape.
std::optional<char> short_escape(char e) {
    switch (e) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return std::nullopt;
    }
}

}  // namespace

Status JsonReader::parse_string() {
    scratch_.clear();
    ++pos_;  // opening quote
    std::size_t run = pos_;
    while (true) {
        if (at_end()) return corvane::unexpected(error("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') break;
        if (c < 0x20) {
            ++pos_;
            return corvane::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            ++pos_;
            continue;
        }
        // The plain run before the escape, then the escape.
        scratch_.append(text_.substr(run, pos_ - run));
        ++pos_;
        if (at_end()) return corvane::unexpected(error("EOF while parsing a string"));
        const char e = text_[pos_++];
        if (const auto plain = short_escape(e)) scratch_ += *plain;
        else if (e == 'u') TRY_STATUS(unicode_escape());
        else return corvane::unexpected(error("invalid escape"));
        run = pos_;
    }
    scratch_.append(text_.substr(run, pos_ - run));
    ++pos_;  // closing quote
    if (!is_valid_utf8(scratch_)) return corvane::unexpected(error("invalid unicode code point"));
    return {};
}

// A \u escape after its letter, or a surrogate pair of two, appended as UTF-8.
Status JsonReader::unicode_escape() {
    auto hex_error = [&](int code) {
        return corvane::unexpected(error(code == -1 ? "EOF while parsing a string" : "invalid escape"));
    };
    const int high = hex4(text_, pos_);
    if (high < 0) return hex_error(high);
    auto cp = static_cast<std::uint32_t>(high);
    if (cp >= 0xdc00 && cp <= 0xdfff) return corvane::unexpected(error("lone leading surrogate in hex escape"));
    if (cp >= 0xd800 && cp <= 0xdbff) {
        if (pos_ + 1 >= text_.size()) return corvane::unexpected(error("unexpected end of hex escape"));
        if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return corvane::unexpected(error("lone leading surrogate in hex escape"));
        pos_ += 2;
        const int low = hex4(text_, pos_);
        if (low < 0) return hex_error(low);
        const auto lo = static_cast<std::uint32_t>(low);
        if (lo < 0xdc00 || lo > 0xdfff) return corvane::unexpected(error("lone leading surrogate in hex escape"));
        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
    }
    append_utf8(scratch_, cp);
    return {};
}

Result<std::string_view> JsonReader::read_str() {
    ws();
    if (at_end() || text_[pos_] != '"') return corvane::unexpected(error("expected a string"));
    TRY_STATUS(parse_string());
    return std::string_view(scratch_);
}

Result<std::size_t> JsonReader::begin_seq() {
    ws();
    if (at_end() || text_[pos_] != '[') return corvane::unexpected(error("expected `[`"));
    ++pos_;
    TRY_STATUS(enter());
    frames_.push_back({false, true});
    return std::size_t{0};
}

Result<bool> JsonReader::seq_has_next() {
    ws();
    if (at_end()) return corvane::unexpected(error("EOF while parsing a list"));
    Frame& f = frames_.back();
    char c = text_[pos_];
    if (f.first) {
        f.first = false;
        return c != ']';
    }
    if (c == ']') return false;
    if (c != ',') return corvane::unexpected(error("expected `,` or `]`"));
    ++pos_;
    ws();
    if (!at_end() && text_[pos_] == ']') return corvane::unexpected(error("trailing comma"));
    return true;
}

Status JsonReader::end_seq() {
    ws();
    if (at_end()) return corvane::unexpected(error("EOF while parsing a list"));
    if (text_[pos_] != ']') return corvane::unexpected(error("expected `]`"));
    ++pos_;
    frames_.pop_back();
    --depth_;
    return {};
}

Result<std::size_t> JsonReader::begin_map(bool) {
    ws();
    if (at_end() || text_[pos_] != '{') return corvane::unexpected(error("expected `{`"));
    ++pos_;
    TRY_STATUS(enter());
    frames_.push_back({true, true});
    return std::size_t{0};
}

Result<bool> JsonReader::map_has_next() {
    ws();
    if (at_end()) return corvane::unexpected(error("EOF while parsing an object"));
    Frame& f = frames_.back();
    char c = text_[pos_];
    if (f.first) {
        f.first = false;
        if (c == '}') return false;
        if (c != '"') return corvane::unexpected(error("key must be a string"));
        return true;
    }
    if (c == '}') return false;
    if (c != ',') return corvane::unexpected(error("expected `,` or `}`"));
    ++pos_;
    ws();
    if (at_end()) return corvane::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] == '}') return corvane::unexpected(error("trailing comma"));
    if (text_[pos_] != '"') return corvane::unexpected(error("key must be a string"));
    return true;
}

Status JsonReader::after_key() {
    ws();
    if (at_end()) return corvane::unexpected(error("EOF while parsing an object"));
    if (text_[pos_] != ':') return corvane::unexpected(error("expected `:`"));
    ++pos_;
    return {};
}

Status JsonReader::end_map(bool) {
    ws();
    if (at_end()) return corvane::unexpected(error("EOF while parsing an object"));
    if (text_[pos_] != '}') return corvane::unexpected(error("expected `}`"));
    ++pos_;
    frames_.pop_back();
    --depth_;
    return {};
}

Status JsonReader::skip() {
    // Iterative, so that deep input cannot exhaust the stack.
    std::size_t base = frames_.size();
    do {
        if (frames_.size() > base) {
            Frame& f = frames_.back();
            if (f.object) {
                TRY_ASSIGN(bool more, map_has_next());
                if (!more) {
                    TRY_STATUS(end_map());
                    continue;
                }
                TRY_STATUS(read_str());
                TRY_STATUS(after_key());
            } else {
                TRY_ASSIGN(bool more, seq_has_next());
                if (!more) {
                    TRY_STATUS(end_seq());
                    continue;
                }
            }
        }
        TRY_ASSIGN(Kind k, peek());
        switch (k) {
            case Kind::Nil: TRY_STATUS(read_nil()); break;
            case Kind::Bool: TRY_STATUS(read_bool()); break;
            case Kind::Int: case Kind::Float: TRY_STATUS(read_float()); break;
            case Kind::Str: TRY_STATUS(read_str()); break;
            case Kind::Array: TRY_STATUS(begin_seq()); break;
            case Kind::Map: TRY_STATUS(begin_map()); break;
            default: break;
        }
    } while (frames_.size() > base);
    return {};
}

Result<std::string> JsonReader::unexpected_value() { return describe_next(*this); }

Status JsonReader::finish() {
    ws();
    if (!at_end()) return corvane::unexpected(error("trailing characters"));
    return {};
}

}  // namespace corvane::codec

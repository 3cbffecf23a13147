#include "model/codec/json_reader.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>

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

Result<JsonReader::Number> JsonReader::scan_number() {
    Number n;
    std::size_t p = pos_;
    bool neg = false;
    if (text_[p] == '-') {
        neg = true;
        ++p;
    }
    auto digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
    if (!digit(p)) {
        pos_ = p;
        return corvane::unexpected(error(p >= text_.size() ? "EOF while parsing a value" : "invalid number"));
    }
    std::size_t int_start = p;
    if (text_[p] == '0') {
        ++p;
        if (digit(p)) {
            pos_ = p;
            return corvane::unexpected(error("invalid number"));
        }
    } else {
        while (digit(p)) ++p;
    }
    std::size_t int_end = p;
    if (p < text_.size() && text_[p] == '.') {
        n.is_float = true;
        ++p;
        if (!digit(p)) {
            pos_ = p;
            return corvane::unexpected(error(p >= text_.size() ? "EOF while parsing a value" : "invalid number"));
        }
        while (digit(p)) ++p;
    }
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
        n.is_float = true;
        ++p;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
        if (!digit(p)) {
            pos_ = p;
            return corvane::unexpected(error(p >= text_.size() ? "EOF while parsing a value" : "invalid number"));
        }
        while (digit(p)) ++p;
    }
    n.end = p;
    if (!n.is_float) {
        std::uint64_t mag = 0;
        auto [ptr, ec] = std::from_chars(text_.data() + int_start, text_.data() + int_end, mag);
        bool fits = ec == std::errc() && (!neg || mag <= (std::uint64_t{1} << 63));
        if (fits) {
            n.int_value = IntValue{neg && mag != 0, mag, false};
        } else {
            n.is_float = true;  // out of integer range: read as a float
        }
    }
    if (n.is_float) {
        double d = 0;
        auto [ptr, ec] = std::from_chars(text_.data() + pos_, text_.data() + p, d);
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is refused.
            if (std::fabs(d) > 1.0) {
                pos_ = p;
                return corvane::unexpected(error("number out of range"));
            }
        } else if (ec != std::errc()) {
            pos_ = p;
            return corvane::unexpected(error("invalid number"));
        }
        n.float_value = d;
    }
    return n;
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
}  // namespace

Status JsonReader::parse_string() {
    scratch_.clear();
    ++pos_;  // opening quote
    std::size_t run = pos_;
    auto flush = [&] {
        scratch_.append(text_.substr(run, pos_ - run));
    };
    auto hex4 = [&](std::uint32_t& out) -> Status {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return corvane::unexpected(error("EOF while parsing a string"));
            int v = hex_value(text_[pos_]);
            ++pos_;
            if (v < 0) return corvane::unexpected(error("invalid escape"));
            out = out * 16 + static_cast<std::uint32_t>(v);
        }
        return {};
    };
    while (true) {
        if (at_end()) return corvane::unexpected(error("EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            flush();
            ++pos_;
            break;
        }
        if (c < 0x20) {
            ++pos_;
            return corvane::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            ++pos_;
            continue;
        }
        flush();
        ++pos_;
        if (at_end()) return corvane::unexpected(error("EOF while parsing a string"));
        char e = text_[pos_++];
        switch (e) {
            case '"': scratch_ += '"'; break;
            case '\\': scratch_ += '\\'; break;
            case '/': scratch_ += '/'; break;
            case 'b': scratch_ += '\b'; break;
            case 'f': scratch_ += '\f'; break;
            case 'n': scratch_ += '\n'; break;
            case 'r': scratch_ += '\r'; break;
            case 't': scratch_ += '\t'; break;
            case 'u': {
                std::uint32_t cp;
                TRY_STATUS(hex4(cp));
                if (cp >= 0xdc00 && cp <= 0xdfff) return corvane::unexpected(error("lone leading surrogate in hex escape"));
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    if (pos_ + 1 >= text_.size())
                        return corvane::unexpected(error("unexpected end of hex escape"));
                    if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        return corvane::unexpected(error("lone leading surrogate in hex escape"));
                    pos_ += 2;
                    std::uint32_t lo;
                    TRY_STATUS(hex4(lo));
                    if (lo < 0xdc00 || lo > 0xdfff) return corvane::unexpected(error("lone leading surrogate in hex escape"));
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                }
                append_utf8(scratch_, cp);
                break;
            }
            default: return corvane::unexpected(error("invalid escape"));
        }
        run = pos_;
    }
    if (!is_valid_utf8(scratch_)) return corvane::unexpected(error("invalid unicode code point"));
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

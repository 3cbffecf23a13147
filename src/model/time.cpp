#include "model/time.hpp"

#include <cctype>

namespace corvane {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

struct Parser {
    std::string_view s;
    std::size_t i = 0;

    bool end() const { return i >= s.size(); }
    void spaces() {
        while (!end() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    Unexpected<Error> premature() const { return fail("premature end of input"); }
    Unexpected<Error> invalid() const { return fail("input contains invalid characters"); }

    Status digits(std::size_t count, std::int64_t& out) {
        out = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (end()) return premature();
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return invalid();
            out = out * 10 + (s[i++] - '0');
        }
        return {};
    }
    Status expect(char c) {
        if (end()) return premature();
        if (s[i] != c) return invalid();
        ++i;
        return {};
    }
};

}  // namespace

UtcTime UtcTime::from_wall(WallTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t sec = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --sec;
    }
    return {sec, static_cast<std::uint32_t>(rem)};
}

std::string format_rfc3339(const UtcTime& t) {
    std::int64_t days = t.seconds / 86400, secs = t.seconds % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::string out;
    if (y >= 0 && y <= 9999) out = fmt::format("{:04}", y);
    else out = fmt::format("{}{:04}", y < 0 ? '-' : '+', y < 0 ? -y : y);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", m, d, secs / 3600, secs / 60 % 60, secs % 60);
    if (t.nanos != 0) {
        if (t.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", t.nanos / 1'000'000);
        else if (t.nanos % 1'000 == 0) out += fmt::format(".{:06}", t.nanos / 1'000);
        else out += fmt::format(".{:09}", t.nanos);
    }
    out += 'Z';
    return out;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
    Parser p{text};
    // Date: [sign] year - month - day
    bool negative = false;
    if (!p.end() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        ++p.i;
    }
    std::int64_t year = 0;
    std::size_t year_digits = 0;
    while (!p.end() && std::isdigit(static_cast<unsigned char>(text[p.i])) && year_digits < 10) {
        year = year * 10 + (text[p.i++] - '0');
        ++year_digits;
    }
    if (year_digits == 0) return p.end() ? p.premature() : p.invalid();
    if (year_digits < 4) return p.invalid();
    if (negative) year = -year;
    std::int64_t month, day, hour, minute, second;
    p.spaces();
    TRY_STATUS(p.expect('-'));
    TRY_STATUS(p.digits(2, month));
    p.spaces();
    TRY_STATUS(p.expect('-'));
    TRY_STATUS(p.digits(2, day));
    if (p.end()) return p.premature();
    char sep = text[p.i];
    if (sep != 'T' && sep != 't' && sep != ' ') return p.invalid();
    ++p.i;
    TRY_STATUS(p.digits(2, hour));
    p.spaces();
    TRY_STATUS(p.expect(':'));
    TRY_STATUS(p.digits(2, minute));
    p.spaces();
    TRY_STATUS(p.expect(':'));
    TRY_STATUS(p.digits(2, second));
    std::uint32_t nanos = 0;
    if (!p.end() && text[p.i] == '.') {
        ++p.i;
        std::size_t n = 0;
        std::uint32_t scale = 100'000'000;
        while (!p.end() && std::isdigit(static_cast<unsigned char>(text[p.i]))) {
            if (n < 9) {
                nanos += static_cast<std::uint32_t>(text[p.i] - '0') * scale;
                scale /= 10;
            }
            ++n;
            ++p.i;
        }
        if (n == 0) return p.end() ? p.premature() : p.invalid();
    }
    p.spaces();
    if (p.end()) return p.premature();
    std::int64_t offset = 0;
    char c = text[p.i];
    if (c == 'Z' || c == 'z') {
        ++p.i;
    } else if (text.size() - p.i >= 3 && std::tolower(static_cast<unsigned char>(text[p.i])) == 'u' &&
               std::tolower(static_cast<unsigned char>(text[p.i + 1])) == 't' &&
               std::tolower(static_cast<unsigned char>(text[p.i + 2])) == 'c') {
        p.i += 3;
    } else {
        int sign;
        if (c == '+') sign = 1, ++p.i;
        else if (c == '-') sign = -1, ++p.i;
        else if (text.substr(p.i, 3) == "\xe2\x88\x92") sign = -1, p.i += 3;  // U+2212 minus sign
        else return p.invalid();
        std::int64_t oh, om;
        TRY_STATUS(p.digits(2, oh));
        if (!p.end() && (text[p.i] == ':' || std::isspace(static_cast<unsigned char>(text[p.i])))) {
            if (text[p.i] == ':') ++p.i;
            else p.spaces();
        }
        TRY_STATUS(p.digits(2, om));
        if (om > 59 || oh > 23) return fail("input is out of range");
        offset = sign * (oh * 3600 + om * 60);
    }
    p.spaces();
    if (!p.end()) return fail("trailing input");
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
        minute > 59 || second > 59)
        return fail("input is out of range");
    std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return UtcTime{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

}  // namespace corvane

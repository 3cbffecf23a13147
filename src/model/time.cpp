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

struct Date {
    std::int64_t year = 0, month = 0, day = 0;
    bool valid() const {
        return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, static_cast<unsigned>(month));
    }
};

struct TimeOfDay {
    std::int64_t hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    bool valid() const { return hour <= 23 && minute <= 59 && second <= 59; }
};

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
    bool digit_next() const { return !end() && std::isdigit(static_cast<unsigned char>(s[i])); }
    // A separator of two fields, with white space allowed before it.
    Status field(char separator, std::int64_t& out) {
        spaces();
        TRY_STATUS(expect(separator));
        return digits(2, out);
    }

    // [sign] year - month - day: a year of four to ten digits.
    Result<Date> date() {
        Date d;
        bool negative = false;
        if (!end() && (s[0] == '+' || s[0] == '-')) {
            negative = s[0] == '-';
            ++i;
        }
        std::size_t year_digits = 0;
        while (digit_next() && year_digits < 10) {
            d.year = d.year * 10 + (s[i++] - '0');
            ++year_digits;
        }
        if (year_digits == 0) return end() ? premature() : invalid();
        if (year_digits < 4) return invalid();
        if (negative) d.year = -d.year;
        TRY_STATUS(field('-', d.month));
        TRY_STATUS(field('-', d.day));
        return d;
    }

    // T hour : minute : second [. fraction], the separator T, t or a space.
    Result<TimeOfDay> time_of_day() {
        TimeOfDay t;
        if (end()) return premature();
        if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return invalid();
        ++i;
        TRY_STATUS(digits(2, t.hour));
        TRY_STATUS(field(':', t.minute));
        TRY_STATUS(field(':', t.second));
        if (!end() && s[i] == '.') {
            TRY_ASSIGN(t.nanos, fraction());
        }
        return t;
    }

    // The digits after the point; those past nanoseconds are read and dropped.
    Result<std::uint32_t> fraction() {
        ++i;
        std::uint32_t nanos = 0;
        std::size_t n = 0;
        std::uint32_t scale = 100'000'000;
        for (; digit_next(); ++n, ++i) {
            if (n < 9) {
                nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
                scale /= 10;
            }
        }
        if (n == 0) return end() ? premature() : invalid();
        return nanos;
    }

    // Z, UTC or a signed hh[:]mm, in seconds east of UTC; the sign may be
    // U+2212, and white space may stand for the colon.
    Result<std::int64_t> offset() {
        const char c = s[i];
        if (c == 'Z' || c == 'z') {
            ++i;
            return 0;
        }
        if (s.size() - i >= 3 && std::tolower(static_cast<unsigned char>(s[i])) == 'u' &&
            std::tolower(static_cast<unsigned char>(s[i + 1])) == 't' &&
            std::tolower(static_cast<unsigned char>(s[i + 2])) == 'c') {
            i += 3;
            return 0;
        }
        int sign;
        if (c == '+') sign = 1, ++i;
        else if (c == '-') sign = -1, ++i;
        else if (s.substr(i, 3) == "\xe2\x88\x92") sign = -1, i += 3;  // U+2212 minus sign
        else return invalid();
        std::int64_t hours, minutes;
        TRY_STATUS(digits(2, hours));
        if (!end() && s[i] == ':') ++i;
        else spaces();
        TRY_STATUS(digits(2, minutes));
        if (minutes > 59 || hours > 23) return fail("input is out of range");
        return sign * (hours * 3600 + minutes * 60);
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
    TRY_ASSIGN(const Date date, p.date());
    TRY_ASSIGN(const TimeOfDay time, p.time_of_day());
    p.spaces();
    if (p.end()) return p.premature();
    TRY_ASSIGN(const std::int64_t offset, p.offset());
    p.spaces();
    if (!p.end()) return fail("trailing input");
    if (!date.valid() || !time.valid()) return fail("input is out of range");
    const std::int64_t days =
        days_from_civil(date.year, static_cast<unsigned>(date.month), static_cast<unsigned>(date.day));
    return UtcTime{days * 86400 + time.hour * 3600 + time.minute * 60 + time.second - offset, time.nanos};
}

}  // namespace corvane

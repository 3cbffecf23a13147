#pragma once
// Points in time of join requests: UTC with nanosecond resolution, written
// and read as RFC 3339 text.

#include "base/clock.hpp"
#include "base/result.hpp"
#include "model/codec/codec.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct UtcTime {
    std::int64_t seconds = 0;  // since the Unix epoch
    std::uint32_t nanos = 0;   // 0 to 999,999,999

    static UtcTime from_wall(WallTime t);
    [[nodiscard]] UtcTime plus_seconds(std::int64_t s) const { return {seconds + s, nanos}; }
    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// 2026-03-01T10:15:30Z, with 3, 6 or 9 fraction digits when needed.
std::string format_rfc3339(const UtcTime& t);
// Reads RFC 3339 text with the usual tolerances and converts it to UTC.
Result<UtcTime> parse_rfc3339(std::string_view text);

namespace codec {
template <>
struct Codec<UtcTime> {
    static constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
    template <typename W>
    static void write(W& w, const UtcTime& t) {
        w.string(format_rfc3339(t));
    }
    template <typename R>
    static Status read(R& r, UtcTime& out) {
        TRY_ASSIGN(Kind k, r.peek());
        if (k != Kind::Str) return unexpected(type_error(r, expected));
        TRY_ASSIGN(std::string_view s, r.read_str());
        auto t = parse_rfc3339(s);
        if (!t) return unexpected(r.error(t.error().message()));
        out = *t;
        return {};
    }
};
}  // namespace codec

}  // namespace corvane

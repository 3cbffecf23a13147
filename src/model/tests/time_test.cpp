#include "model/time.hpp"

#include <gtest/gtest.h>

using namespace corvane;

TEST(Rfc3339, WritesTheFewestFractionDigits) {
    const std::int64_t base = 1772360130;  // 2026-03-01T10:15:30Z
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    for (auto [nanos, text] : {Case{0, "2026-03-01T10:15:30Z"}, Case{250'000'000, "2026-03-01T10:15:30.250Z"},
                               Case{123'456'000, "2026-03-01T10:15:30.123456Z"}, Case{5, "2026-03-01T10:15:30.000000005Z"}}) {
        EXPECT_EQ(format_rfc3339({base, nanos}), text);
        EXPECT_EQ(parse_rfc3339(text).value(), (UtcTime{base, nanos}));
    }
    EXPECT_EQ(format_rfc3339({-62135596800 - 86400 * 366, 0}), "0000-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339({-62135596800 - 86400 * (366 + 365), 0}), "-0001-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339({253402300800, 0}), "+10000-01-01T00:00:00Z");
}

TEST(Rfc3339, ReadsTolerantFormsAndRefusesOthers) {
    const UtcTime want{1772360130, 0};
    for (const char* text : {"2026-03-01T12:15:30+02:00", "2026-03-01 10:15:30z", "2026-03-01t10:15:30 UTC",
                             "2026-03-01T08:15:30 -0200", "2026-03-01T10:15:30.0000000001Z",
                             "2026-03-01T05:15:30\xe2\x88\x92" "05:00", "2026-03-01T10:15:30Z  "})
        EXPECT_EQ(parse_rfc3339(text).value(), want) << text;
    for (const char* text : {"2026-03-01T10:15:30", "2026-02-30T10:15:30Z", "2026-03-01T10:15:30+24:00",
                             "2026-03-01T10:15:30+01:60", "2026-03-01X10:15:30Z", "2026-03-01T10:15:30Z x", ""})
        EXPECT_FALSE(parse_rfc3339(text)) << text;
    EXPECT_EQ(parse_rfc3339("2026-03-01T10:15:30").error().message(), "premature end of input");
    EXPECT_EQ(parse_rfc3339("2026-03-01X10:15:30Z").error().message(), "input contains invalid characters");
}

#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace corvane;

namespace {
Result<int> parse_positive(int v) {
    if (v <= 0) return failf("value {} is not positive", v);
    return v;
}

Result<int> doubled(int v) {
    TRY_ASSIGN(int x, parse_positive(v));
    return x * 2;
}

Status check(int v) {
    TRY_STATUS(parse_positive(v));
    return {};
}
}  // namespace

TEST(Result, ChainFormatsOutermostAndWhole) {
    Error e = Error("no such file").context("could not read saved Corvane state").context("start failed");
    EXPECT_EQ(fmt::format("{}", e), "start failed");
    EXPECT_EQ(fmt::format("{:#}", e), "start failed: could not read saved Corvane state: no such file");
    EXPECT_EQ(e.chain().size(), 3u);
}

TEST(Result, ValuesErrorsAndPropagation) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "value -1 is not positive");
    EXPECT_TRUE(check(1).has_value());
    EXPECT_FALSE(check(0).has_value());
    EXPECT_EQ(parse_positive(0).value_or(7), 7);

    auto chained = parse_positive(3).and_then([](int v) { return parse_positive(v - 3); });
    EXPECT_FALSE(chained);
    auto mapped = parse_positive(3).transform([](int v) { return std::to_string(v); });
    EXPECT_EQ(*mapped, "3");
    auto wrapped = parse_positive(-2).context("outer");
    EXPECT_EQ(fmt::format("{:#}", wrapped.error()), "outer: value -2 is not positive");
}

TEST(Result, HoldsMoveOnlyValues) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    auto p = std::move(r).value();
    EXPECT_EQ(*p, 5);
}

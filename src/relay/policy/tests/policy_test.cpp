// Reconnect plans by how an attempt ended, and the Retry-After forms.

#include "relay/policy/policy.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::relay::policy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMembership = "The relay did not accept this computer's group membership";
constexpr const char* kFull = "The relay group is full";
constexpr const char* kClash = "Another computer is using this computer's identity";
constexpr const char* kVersion = "The Internet relay does not support this version of Corvane";
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

TEST(RelayPolicy, PlansByHowTheAttemptEnded) {
    struct Case {
        std::string name;
        Ended ended;
        std::uint32_t failures;
        double random;
        ReconnectPlan plan;
    } cases[] = {
        {"first failure, no jitter: the floor", Transport{}, 0, 0.0, {250ms, 1, {}, true, true}},
        {"first failure, half jitter: still the floor", Transport{}, 0, 0.5, {250ms, 1, {}, true, true}},
        {"fourth failure, half jitter", Transport{}, 3, 0.5, {1s, 4, {}, true, true}},
        {"many failures: the 30 s cap", Transport{}, 20, 0.999, {29'970ms, 21, {}, true, true}},
        {"seventh failure reaches the cap", Transport{}, 7, 0.5, {15s, 8, {}, true, true}},
        {"a long connection failed: quick retry", Transport{31s}, 9, 0.5, {1'125ms, 0, {}, false, true}},
        {"normal close after 30 s", Closed{1000, 30s}, 4, 0.0, {250ms, 0, {}, false, true}},
        {"normal close after 29 s", Closed{1001, 29s}, 2, 0.5, {500ms, 3, {}, true, true}},
        {"membership refused", Closed{4003, {}}, 0, 0.7, {30s, 1, kMembership, true, false}},
        {"membership refused again", Closed{4003, {}}, 1, 0.7, {60s, 2, kMembership, true, false}},
        {"membership refused a third time", Closed{4003, 10s}, 2, 0.7, {120s, 3, kMembership, true, false}},
        {"membership refused often", Closed{4003, {}}, 5, 0.7, {600s, 6, kMembership, true, false}},
        {"membership refused after a long connection", Closed{4003, 40s}, 5, 0.7, {30s, 1, kMembership, true, false}},
        {"group full", Closed{4004, {}}, 1, 0.1, {60s, 2, kFull, true, false}},
        {"relay asks to reconnect", Closed{4008, {}}, 6, 0.0, {250ms, 6, {}, false, true}},
        {"relay asks to reconnect after a long connection", Closed{4008, 60s}, 6, 0.999, {1'998ms, 0, {}, false, true}},
        {"identity clash", Closed{4009, {}}, 0, 0.3, {60s, 1, kClash, true, false}},
        {"identity clash, fifth time", Closed{4009, {}}, 4, 0.3, {600s, 5, kClash, true, false}},
        {"another close code", Closed{1011, {}}, 2, 0.5, {500ms, 3, {}, true, true}},
        {"another close code after a long connection", Closed{1005, 30s}, 2, 0.0, {250ms, 1, {}, true, true}},
        {"no such endpoint", Refused{404, {}}, 0, 0.5, {30s, 1, kVersion, true, false}},
        {"upgrade required", Refused{426, {}}, 1, 0.5, {60s, 2, kVersion, true, false}},
        {"too many requests, 601 s", Refused{429, 601s}, 0, 0.5, {600s, 1, {}, true, false}},
        {"too many requests, 600 s", Refused{429, 600s}, 3, 0.5, {600s, 4, {}, true, false}},
        {"unavailable, 120 s", Refused{503, 120s}, 0, 0.5, {120s, 1, {}, true, false}},
        {"too many requests without a delay", Refused{429, {}}, 1, 0.0, {250ms, 2, {}, true, true}},
        {"server error", Refused{500, 5s}, 0, 0.0, {250ms, 1, {}, true, true}},
        {"unresponsive after 10 s", Unresponsive{10s}, 3, 0.5, {0ns, 3, {}, false, true}},
        {"unresponsive after 40 s", Unresponsive{40s}, 3, 0.5, {0ns, 0, {}, false, true}},
        {"network change", Network{}, 7, 0.5, {0ns, 0, {}, false, true}},
        {"the count stops at its maximum", Transport{}, kMaxCount, 0.0, {250ms, kMaxCount, {}, true, true}},
        {"refusals stop counting there too", Closed{4004, {}}, kMaxCount, 0.0, {600s, kMaxCount, kFull, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReconnectPlan plan = plan_reconnect(c.ended, c.failures, c.random);
        EXPECT_EQ(plan.delay, c.plan.delay);
        EXPECT_EQ(plan.failures, c.plan.failures);
        EXPECT_EQ(plan.message, c.plan.message);
        EXPECT_EQ(plan.report_error, c.plan.report_error);
        EXPECT_EQ(plan.wait_interruptible, c.plan.wait_interruptible);
    }
}

TEST(RelayPolicy, QuickRetriesNeverRaiseTheCount) {
    std::uint32_t count = 3;
    for (double j : {0.0, 0.25, 0.5, 0.75, 0.9999}) {
        const ReconnectPlan plan = plan_reconnect(Closed{4008, {}}, count, j);
        EXPECT_EQ(plan.failures, 3u);
        EXPECT_GE(plan.delay, 250ms);
        EXPECT_LE(plan.delay, 1'999ms);
        count = plan.failures;
    }
}

TEST(RelayPolicy, RetryAfterForms) {
    struct Case {
        std::string header;
        std::optional<Duration> delay;
    } cases[] = {
        {"120", 120s},
        {"+120", 120s},
        {" \t120 ", 120s},
        {"0", 0s},
        {"1.5", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"12\x7f", std::nullopt},
        {"\xc3\xa9", std::nullopt},
        {"18446744073709551615", std::chrono::seconds(9'223'372'036)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(parse_retry_after(c.header), c.delay);
    }
}

}  // namespace
}  // namespace corvane::relay::policy

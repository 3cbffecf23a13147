// The plain probes' rule: back-off after a failure, a few per pass, the ones
// chosen longest ago first.

#include "discovery/probes.hpp"

#include "discovery/tests/identities.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvane::discovery {
namespace {

using namespace std::chrono_literals;

const MonoTime kStart = MonoTime(1000h);

std::vector<PeerEndpoint> peers(std::uint8_t first, std::uint8_t count) {
    std::vector<PeerEndpoint> out;
    for (std::uint8_t i = 0; i < count; ++i) {
        PeerEndpoint e;
        e.identity = testing::identity(static_cast<std::uint8_t>(first + i));
        out.push_back(e);
    }
    return out;
}

std::set<std::string> ids(const std::vector<PeerEndpoint>& endpoints) {
    std::set<std::string> out;
    for (const auto& e : endpoints) out.insert(e.identity.id);
    return out;
}

TEST(PlainProbes, AFailedProbeWaitsOutItsBackOffDoublingToFiveMinutes) {
    const std::vector<std::chrono::seconds> expected = {30s, 60s, 120s, 240s, 300s, 300s};
    for (std::size_t n = 0; n < expected.size(); ++n)
        EXPECT_EQ(plain_probe_backoff(static_cast<std::uint32_t>(n + 1)), expected[n]) << "failure " << n + 1;

    PlainProbes plain;
    const auto one = peers(1, 1);
    const auto& id = one[0].identity.id;
    auto now = kStart;
    ASSERT_EQ(plain.choose(one, now).size(), 1u);
    plain.failed(id, now);
    EXPECT_TRUE(plain.choose(one, now + 4s).empty()) << "probed again on the next pass";
    EXPECT_TRUE(plain.choose(one, now + 29s).empty());
    now += 30s;
    ASSERT_EQ(plain.choose(one, now).size(), 1u);
    plain.failed(id, now);
    EXPECT_TRUE(plain.choose(one, now + 59s).empty()) << "the second wait doubles";
    now += 60s;
    ASSERT_EQ(plain.choose(one, now).size(), 1u);
    // An answer ends the back-off: the next pass probes it again.
    plain.answered(id);
    EXPECT_EQ(plain.choose(one, now + 4s).size(), 1u);
}

TEST(PlainProbes, APassProbesAFewThoseChosenLongestAgoFirst) {
    PlainProbes plain;
    const auto twenty = peers(1, 20);
    std::set<std::string> seen;
    for (int pass = 0; pass < 3; ++pass) {
        auto chosen = plain.choose(twenty, kStart + pass * 4s);
        ASSERT_EQ(chosen.size(), pass < 2 ? kPlainProbesPerPass : 20 - 2 * kPlainProbesPerPass) << "pass " << pass;
        for (const auto& id : ids(chosen)) EXPECT_TRUE(seen.insert(id).second) << "chosen twice before the others";
        for (const auto& c : chosen) plain.failed(c.identity.id, kStart + pass * 4s);
    }
    EXPECT_EQ(seen, ids(twenty));
    EXPECT_TRUE(plain.choose(twenty, kStart + 12s).empty()) << "every one waits out its back-off";

    // Ids that left the table are forgotten.
    (void)plain.choose(peers(1, 2), kStart + 16s);
    EXPECT_EQ(plain.remembered(), 2u);
}

}  // namespace
}  // namespace corvane::discovery

#include "discovery/advert.hpp"

#include "base/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::discovery {
namespace {

constexpr std::string_view kId = "3f2a9c01deadbeefcafe0000";

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Advertisement, InstanceAndHostNames) {
    struct Case {
        std::string name;
        std::string instance;
        std::string host;
    };
    const Case cases[] = {
        {.name = "Team's MacBook Pro",
         .instance = "Team's MacBook Pro (3f2a9c01)",
         .host = "Team-s-MacBook-Pro-3f2a9c.local"},
        {.name = "Studio", .instance = "Studio (3f2a9c01)", .host = "Studio-3f2a9c.local"},
        {.name = "--Lab--", .instance = "--Lab-- (3f2a9c01)", .host = "Lab-3f2a9c.local"},
        {.name = "Café Büro", .instance = "Café Büro (3f2a9c01)", .host = "Caf--B-ro-3f2a9c.local"},
        {.name = "ÄÖÜ", .instance = "ÄÖÜ (3f2a9c01)", .host = "-3f2a9c.local"},
        // 48 two-byte characters: cut to 26 so that the label keeps to 63 bytes.
        {.name = repeat("é", 48), .instance = repeat("é", 26) + " (3f2a9c01)", .host = "-3f2a9c.local"},
        // Three-byte characters are never split: 17 of them fit (62 bytes).
        {.name = repeat("漢", 48), .instance = repeat("漢", 17) + " (3f2a9c01)", .host = "-3f2a9c.local"},
        {.name = repeat("a", 48),
         .instance = repeat("a", 48) + " (3f2a9c01)",
         .host = repeat("a", 48) + "-3f2a9c.local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto instance = instance_name(c.name, kId);
        EXPECT_EQ(instance, c.instance);
        EXPECT_LE(instance.size(), kMaxLabelBytes);
        EXPECT_TRUE(is_valid_utf8(instance));
        EXPECT_EQ(host_name(c.name, kId), c.host);
    }
}

TEST(Advertisement, CarriesTheTenTxtEntriesInOrder) {
    DeviceIdentity me{std::string(kId), "Studio", Platform::Linux, std::string(43, 'A')};
    using ::testing::ElementsAre;
    using ::testing::Pair;
    auto grouped = advertisement(me, 4100, 4200, AdvertisedGroup{"g-1", "Desk", 3}, false);
    EXPECT_EQ(grouped.instance, "Studio (3f2a9c01)");
    EXPECT_EQ(grouped.host_name, "Studio-3f2a9c.local");
    EXPECT_EQ(grouped.port, 4100);
    EXPECT_THAT(grouped.txt,
                ElementsAre(Pair("v", "1"), Pair("id", kId), Pair("name", "Studio"), Pair("platform", "linux"),
                            Pair("pk", me.public_key), Pair("udp", "4200"), Pair("group_id", "g-1"),
                            Pair("group_name", "Desk"), Pair("group_count", "3"), Pair("paused", "0")));
    // Outside a group the group entries are present and empty; paused reads "1".
    auto alone = advertisement(me, 4100, 4200, std::nullopt, true);
    EXPECT_THAT(alone.txt, ::testing::IsSupersetOf({Pair("group_id", ""), Pair("group_name", ""),
                                                    Pair("group_count", "0"), Pair("paused", "1")}));
    EXPECT_EQ(alone.txt.size(), 10u);
}

TEST(Advertisement, FullNameEscapesDots) {
    EXPECT_EQ(full_service_name("Studio (3f2a9c01)"), "Studio (3f2a9c01)._corvane._tcp.local.");
    EXPECT_EQ(full_service_name("a.b\\c"), "a\\.b\\\\c._corvane._tcp.local.");
}

}  // namespace
}  // namespace corvane::discovery

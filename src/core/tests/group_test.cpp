#include "core/group.hpp"
#include "core/layout.hpp"
#include "core/tests/fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>

using namespace corvane;
using namespace corvane::core;
using namespace corvane::core::group;
using namespace corvane::core::fixtures;
using ::testing::ElementsAre;

namespace {

std::string key_text(const protocol::Key32& key) { return protocol::encode_key(key); }

protocol::Key32 key_from_hex(std::string_view hex) {
    protocol::Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return key;
}

std::string error_of(const Status& s) { return s ? std::string() : s.error().message(); }

}  // namespace

TEST(IdentityMatchesKey, AcceptsOnlyTheIdOfAUsableKey) {
    GroupMember m = member(7);
    std::string upper = m.id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, m.id);
    std::string short_key = protocol::encode_key(Bytes(31, 1));

    EXPECT_TRUE(identity_matches_key(m.id, m.public_key));
    EXPECT_FALSE(identity_matches_key(upper, m.public_key));
    EXPECT_FALSE(identity_matches_key(member(8).id, m.public_key));
    EXPECT_FALSE(identity_matches_key(m.id, m.public_key + "="));
    EXPECT_FALSE(identity_matches_key(m.id, short_key));
    EXPECT_FALSE(identity_matches_key("", ""));

    EXPECT_EQ(decode_device_key(m.public_key + "=").error().message(), "invalid device public key");
    EXPECT_EQ(decode_device_key(short_key).error().message(), "device public key must be 32 bytes");
}

TEST(IdentityMatchesKey, RefusesTheSmallOrderPointsWhateverTheTopBit) {
    const char* points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char* hex : points) {
        for (std::uint8_t top : {0x00, 0x80}) {
            auto key = key_from_hex(hex);
            key[31] |= top;
            EXPECT_FALSE(identity_matches_key(protocol::device_id_of_key(key), key_text(key))) << hex << " " << +top;
        }
    }
    // A neighbour of a small-order point is an ordinary key.
    auto near = key_from_hex("0200000000000000000000000000000000000000000000000000000000000000");
    EXPECT_TRUE(identity_matches_key(protocol::device_id_of_key(near), key_text(near)));
}

TEST(ValidatePackage, ChecksRunInOrderWithTheirTexts) {
    GroupMember a = member(1);
    GroupMember b = member(2);
    GroupPackage good{GroupState{"g", "Desk", 4, {a, b}, {}, std::nullopt, {{b.public_key, 9}}}, Bytes(32, 7)};
    GroupMember invalid = b;
    invalid.public_key = a.public_key;
    GroupMember zero_key{
        protocol::device_id_of_key(protocol::Key32{}), "", {}, key_text(protocol::Key32{}), true, false, 0};
    std::string longest;
    for (int i = 0; i < 48; ++i) longest += "\xF0\x9F\x96\xA5";

    struct Case {
        const char* what;
        std::function<void(GroupPackage&)> change;
        std::string error;
    } cases[] = {
        {"acceptable", [](GroupPackage&) {}, ""},
        {"largest revision", [](GroupPackage& p) { p.group.revision = kMaxRevision; }, ""},
        {"small-order tombstone key", [&](GroupPackage& p) { p.group.removed[0].public_key = zero_key.public_key; },
         ""},
        {"author of 64 bytes",
         [](GroupPackage& p) {
             p.group.internet = GroupInternetPolicy{true, true, 1, std::string(64, 'a')};
         },
         ""},
        {"short secret before everything",
         [](GroupPackage& p) {
             p.secret.pop_back();
             p.group.name = "";
         },
         "received an invalid group key"},
        {"name of three spaces", [](GroupPackage& p) { p.group.name = "   "; },
         "received a group without an id or name"},
        {"name of 48 four-byte characters", [&](GroupPackage& p) { p.group.name = longest; }, ""},
        {"name of 49 characters", [](GroupPackage& p) { p.group.name = std::string(49, 'n'); },
         "received a group with an invalid name"},
        {"name of a mebibyte before an invalid revision",
         [](GroupPackage& p) {
             p.group.name = std::string(1u << 20, 'n');
             p.group.revision = kMaxRevision + 1;
         },
         "received a group with an invalid name"},
        {"name that is not UTF-8", [](GroupPackage& p) { p.group.name = "Desk\xff"; },
         "received a group with an invalid name"},
        {"id of 64 bytes", [](GroupPackage& p) { p.group.id = std::string(64, 'i'); }, ""},
        {"id of 65 bytes", [](GroupPackage& p) { p.group.id = std::string(65, 'i'); },
         "received a group with an invalid id"},
        {"member named with 48 four-byte characters", [&](GroupPackage& p) { p.group.members[1].name = longest; }, ""},
        {"member named with 49 characters", [](GroupPackage& p) { p.group.members[1].name = std::string(49, 'm'); },
         "received a group member with an invalid name"},
        {"member named with spaces", [](GroupPackage& p) { p.group.members[0].name = "  "; },
         "received a group member with an invalid name"},
        {"id of ideographic spaces", [](GroupPackage& p) { p.group.id = "\u3000\u3000"; },
         "received a group without an id or name"},
        {"revision past 2^53 - 1",
         [](GroupPackage& p) {
             p.group.revision = kMaxRevision + 1;
             p.group.members.clear();
         },
         "received a group with an invalid revision"},
        {"no members", [](GroupPackage& p) { p.group.members.clear(); },
         "received a group with an invalid member count"},
        {"257 members", [&](GroupPackage& p) { p.group.members.assign(257, invalid); },
         "received a group with an invalid member count"},
        {"upper-case id",
         [](GroupPackage& p) {
             for (auto& c : p.group.members[1].id) c = static_cast<char>(std::toupper(c));
         },
         "received a group member with an invalid identity"},
        {"small-order member key", [&](GroupPackage& p) { p.group.members[1] = zero_key; },
         "received a group member with an invalid identity"},
        {"repeated id with a wrong key: identity first",
         [&](GroupPackage& p) {
             p.group.members = {a, invalid};
             p.group.members[1].id = a.id;
             p.group.members[1].public_key = b.public_key;
         },
         "received a group member with an invalid identity"},
        {"repeated member before a later invalid one",
         [&](GroupPackage& p) {
             p.group.members = {a, a, invalid};
         },
         "received a group with a duplicate member"},
        {"1025 tombstones",
         [&](GroupPackage& p) {
             p.group.removed.assign(1025, {b.public_key, 1});
         },
         "received invalid group removals"},
        {"tombstone key with padding", [&](GroupPackage& p) { p.group.removed[0].public_key += "="; },
         "received invalid group removals"},
        {"author of 65 bytes",
         [](GroupPackage& p) {
             p.group.internet = GroupInternetPolicy{true, true, 1, std::string(65, 'a')};
         },
         "received an invalid group policy"},
    };
    for (const auto& c : cases) {
        GroupPackage p = good;
        c.change(p);
        EXPECT_EQ(error_of(validate_package(p)), c.error) << c.what;
    }
}

// A name in a state saved before received names had to keep the rule is
// brought to it; what it gives always passes the check of a received group.
TEST(NameWithinRule, KeepsWhatFitsAndCutsTheRestAtACharacterBoundary) {
    const std::string screen = "\xF0\x9F\x96\xA5";  // four bytes
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* what;
        std::string name;
        std::string kept;
    } cases[] = {
        {"a name that fits, spaces and all", "  Desk  ", "  Desk  "},
        {"48 four-byte characters", times(screen, 48), times(screen, 48)},
        {"49 characters", std::string(49, 'n'), std::string(48, 'n')},
        {"a mebibyte", std::string(1u << 20, 'g'), std::string(48, 'g')},
        {"60 two-byte characters", times("\xC3\xA9", 60), times("\xC3\xA9", 48)},
        {"60 four-byte characters", times(screen, 60), times(screen, 48)},
        {"spaces first count for nothing", std::string(20, ' ') + std::string(50, 'x'), std::string(48, 'x')},
        {"a cut that ends on a space", std::string(47, 'a') + " " + std::string(9, 'b'), std::string(47, 'a')},
        {"blank", "   ", "Blank"},
        {"empty", "", "Blank"},
        {"ideographic spaces", "\u3000\u3000", "Blank"},
    };
    for (const auto& c : cases) {
        const std::string kept = name_within_rule(c.name, "Blank");
        EXPECT_TRUE(kept == c.kept) << c.what << ": " << kept.size() << " bytes";
        EXPECT_TRUE(name_fits(kept)) << c.what;
    }

    // Every name of the state: this computer's, the group's, each member's.
    GroupMember a = member(1);
    GroupMember b = member(2);
    DeviceIdentity self{a.id, std::string(60, 's'), Platform::Linux, a.public_key};
    a.name = self.name;
    b.name = " ";
    GroupPackage saved{GroupState{"g", std::string(1u << 20, 'g'), 4, {a, b}, {}, std::nullopt, {}}, Bytes(32, 7)};
    ASSERT_FALSE(validate_package(saved));
    const BlankNames blank{"This computer", "Quiet Orbit"};
    EXPECT_TRUE(keep_names_within_rule(self, &saved.group, blank));
    EXPECT_EQ(self.name, std::string(48, 's'));
    EXPECT_EQ(saved.group.name, std::string(48, 'g'));
    EXPECT_EQ(saved.group.members[0].name, self.name);
    EXPECT_EQ(saved.group.members[1].name, "This computer");
    EXPECT_EQ(error_of(validate_package(saved)), "");
    EXPECT_FALSE(keep_names_within_rule(self, &saved.group, blank)) << "a second pass changed something";
    saved.group.name = "";
    EXPECT_TRUE(keep_names_within_rule(self, &saved.group, blank));
    EXPECT_EQ(saved.group.name, "Quiet Orbit");
    self.name = "";
    EXPECT_TRUE(keep_names_within_rule(self, nullptr, blank));
    EXPECT_EQ(self.name, "This computer");
}

TEST(SharedContentKey, ExampleGroupSortingAndEscaping) {
    GroupState desk{"g",
                    "Desk",
                    1,
                    {GroupMember{"a1", "Studio", Platform::Linux, "K", false, false, std::nullopt}},
                    {one_cell("a1", 0, 1)},
                    std::nullopt,
                    {}};
    EXPECT_EQ(shared_content_key(desk), R"(["Desk",[["a1",0,4607182418800017408]],[["a1","Studio","K",false]]])");

    // Sizes, displays, revision, tombstones, policy, platform and status do not count.
    GroupState other = desk;
    other.revision = 9;
    other.layout[0].width = 3;
    other.layout[0].displays.clear();
    other.removed = {{"x", 1}};
    other.internet = GroupInternetPolicy{true, true, 5, "z"};
    other.members[0].platform = Platform::Windows;
    other.members[0].online = true;
    other.members[0].last_seen_ms = 4;
    EXPECT_EQ(shared_content_key(other), shared_content_key(desk));

    GroupState sorted{"g",
                      "a\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9",
                      1,
                      {GroupMember{"b", "n", {}, "k", true, false, 0}, GroupMember{"a", "z", {}, "k", true, true, 0},
                       GroupMember{"a", "z", {}, "k", true, false, 0}, GroupMember{"a", "m", {}, "k", true, false, 0}},
                      {one_cell("b", 0, 0), one_cell("a", 2, 0), one_cell("a", 1, 2), one_cell("a", 1, 1)},
                      std::nullopt,
                      {}};
    EXPECT_EQ(
        shared_content_key(sorted),
        "[\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\","
        "[[\"a\",4607182418800017408,4607182418800017408],[\"a\",4607182418800017408,4611686018427387904],"
        "[\"a\",4611686018427387904,0],[\"b\",0,0]],"
        "[[\"a\",\"m\",\"k\",false],[\"a\",\"z\",\"k\",false],[\"a\",\"z\",\"k\",true],[\"b\",\"n\",\"k\",false]]]");

    GroupState negative_zero = desk;
    negative_zero.layout[0].x = -0.0;
    EXPECT_EQ(shared_content_key(negative_zero),
              R"(["Desk",[["a1",9223372036854775808,4607182418800017408]],[["a1","Studio","K",false]]])");
}

TEST(MergeRemoved, EarliestTimeSortedAndTrimmedAroundMemberKeys) {
    auto merged = merge_removed(std::vector<RemovedMember>{{"k", 5000}, {"b", 7}, {"k", 6000}},
                                std::vector<RemovedMember>{{"a", 7}, {"k", 3000}}, {});
    EXPECT_THAT(merged, ElementsAre(RemovedMember{"a", 7}, RemovedMember{"b", 7}, RemovedMember{"k", 3000}));

    std::vector<RemovedMember> many;
    for (int i = 0; i < 300; ++i) many.push_back({fmt::format("key{:03}", i), static_cast<std::uint64_t>(300 - i)});
    // Oldest first: key299 (time 1) ... key000 (time 300).
    auto trimmed = merge_removed({}, many, {});
    ASSERT_EQ(trimmed.size(), 256u);
    EXPECT_EQ(trimmed.front(), (RemovedMember{"key255", 45}));

    auto kept = merge_removed({}, many, {"key299", "key298"});
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_THAT(std::vector(kept.begin(), kept.begin() + 3),
                ElementsAre(RemovedMember{"key299", 1}, RemovedMember{"key298", 2}, RemovedMember{"key253", 47}));

    KeySet all;
    for (const auto& r : many) all.insert(r.public_key);
    EXPECT_EQ(merge_removed({}, many, all).size(), 300u);
}

TEST(InternetPolicy, SeedsNewGroupsEffectiveFlagsAndMirror) {
    struct Case {
        bool fallback, video;
        GroupInternetPolicy seeded;
    } cases[] = {
        {true, true, {true, true, 1, "me"}},
        {true, false, {true, false, 2, "me"}},
        {false, true, {false, false, 3, "me"}},
        {false, false, {false, false, 3, "me"}},
    };
    for (const auto& c : cases) {
        AppSettings s;
        s.internet_fallback_enabled = c.fallback;
        s.internet_video_enabled = c.video;
        EXPECT_EQ(seeded_policy(s, "me"), c.seeded) << c.fallback << c.video;
    }
    EXPECT_EQ(new_group_policy("me"), (GroupInternetPolicy{false, false, 3, "me"}));

    GroupState g;
    EXPECT_EQ(effective_policy(nullptr), (EffectivePolicy{false, false}));
    EXPECT_EQ(effective_policy(&g), (EffectivePolicy{false, false}));
    AppSettings settings;
    settings.internet_fallback_enabled = true;
    settings.internet_video_enabled = true;
    EXPECT_FALSE(mirror_policy_to_settings(&g, settings));
    EXPECT_FALSE(mirror_policy_to_settings(nullptr, settings));
    EXPECT_TRUE(settings.internet_fallback_enabled && settings.internet_video_enabled);

    g.internet = GroupInternetPolicy{false, true, 9, "x"};
    EXPECT_EQ(effective_policy(&g), (EffectivePolicy{false, false}));
    EXPECT_TRUE(mirror_policy_to_settings(&g, settings));
    EXPECT_FALSE(settings.internet_fallback_enabled || settings.internet_video_enabled);
    EXPECT_FALSE(mirror_policy_to_settings(&g, settings));
    g.internet = GroupInternetPolicy{true, true, 9, "x"};
    EXPECT_EQ(effective_policy(&g), (EffectivePolicy{true, true}));
}

namespace {

struct MergeFixture {
    GroupMember self = member(1, "Self");
    GroupMember peer = member(2, "Peer");
    GroupMember third = member(3, "Third");
    GroupState base{"g",          "Desk", 10, {self, peer}, {one_cell(self.id, 2, 2), one_cell(peer.id, 3, 2)},
                    std::nullopt, {}};
};

}  // namespace

TEST(MergeGroupStates, WithALocalGroup) {
    MergeFixture f;
    struct Case {
        const char* what;
        std::function<void(GroupState& local, GroupState& received)> setup;
        std::uint64_t revision;
        bool send_back;
        std::function<void(const GroupState& merged, const GroupState& local, const GroupState& received)> check;
    } cases[] = {
        {"equal revisions, equal keys", [](auto&, auto&) {}, 10, false,
         [](auto& m, auto&, auto& r) { EXPECT_EQ(m, r); }},
        {"equal revisions, local key greater", [](auto& l, auto&) { l.name = "Zeta"; }, 11, true,
         [](auto& m, auto&, auto&) { EXPECT_EQ(m.name, "Zeta"); }},
        {"equal revisions, received key greater", [](auto&, auto& r) { r.name = "Zeta"; }, 10, false,
         [](auto& m, auto&, auto&) { EXPECT_EQ(m.name, "Zeta"); }},
        {"received revision lower",
         [](auto&, auto& r) {
             r.revision = 9;
             r.name = "Old";
         },
         10, true, [](auto& m, auto&, auto&) { EXPECT_EQ(m.name, "Desk"); }},
        {"received revision higher, same content", [](auto&, auto& r) { r.revision = 11; }, 11, false,
         [](auto& m, auto&, auto& r) { EXPECT_EQ(m, r); }},
        {"received -0.0 beats local 0.0",
         [](auto& l, auto& r) {
             l.layout[0] = one_cell(l.members[0].id, 0, 2);
             r.layout[0] = l.layout[0];
             r.layout[0].x = -0.0;
         },
         10, false, [](auto& m, auto&, auto&) { EXPECT_TRUE(std::signbit(m.layout[0].x)); }},
        {"local -0.0 wins the tie",
         [](auto& l, auto& r) {
             r.layout[0] = one_cell(r.members[0].id, 0, 2);
             l.layout[0] = r.layout[0];
             l.layout[0].x = -0.0;
         },
         11, true, [](auto&, auto&, auto&) {}},
        {"tombstone kept at its earliest time",
         [](auto& l, auto& r) {
             l.removed = {{"gone", 5000}};
             r.removed = {{"gone", 3000}};
         },
         10, false,
         [](auto& m, auto&, auto&) {
             EXPECT_THAT(m.removed, ElementsAre(RemovedMember{"gone", 3000}));
         }},
        {"300 tombstones trimmed to 256, member key kept",
         [&](auto&, auto& r) {
             r.removed = {{f.peer.public_key, 1}};
             for (int i = 0; i < 299; ++i)
                 r.removed.push_back({fmt::format("gone{:03}", i), static_cast<std::uint64_t>(i + 2)});
         },
         10, false,
         [&](auto& m, auto&, auto&) {
             ASSERT_EQ(m.removed.size(), 256u);
             EXPECT_EQ(m.removed[0], (RemovedMember{f.peer.public_key, 1}));
             EXPECT_EQ(m.removed[1], (RemovedMember{"gone044", 46}));
             EXPECT_THAT(m.members, ElementsAre(f.self));
             ASSERT_EQ(m.layout.size(), 1u);
         }},
        {"tombstone only local",
         [](auto& l, auto&) {
             l.removed = {{"gone", 1}};
         },
         11, true, [](auto&, auto&, auto&) {}},
        {"policy tie-break: fewer flags at the same time",
         [](auto& l, auto& r) {
             l.internet = {{true, true, 100, "a"}};
             r.internet = {{true, false, 100, "a"}};
         },
         10, false, [](auto& m, auto&, auto& r) { EXPECT_EQ(m.internet, r.internet); }},
        {"policy tie-break: greater author kept locally",
         [](auto& l, auto& r) {
             l.internet = {{true, false, 100, "b"}};
             r.internet = {{true, false, 100, "a"}};
         },
         11, true, [](auto& m, auto& l, auto&) { EXPECT_EQ(m.internet, l.internet); }},
        {"policy: later time wins whatever the revision",
         [](auto& l, auto& r) {
             l.internet = {{false, false, 200, "a"}};
             r.internet = {{true, true, 100, "b"}};
             r.revision = 12;
         },
         13, true, [](auto& m, auto& l, auto&) { EXPECT_EQ(m.internet, l.internet); }},
        {"received video without fallback stored off",
         [](auto&, auto& r) {
             r.internet = {{false, true, 200, "x"}};
         },
         11, true,
         [](auto& m, auto&, auto&) {
             EXPECT_EQ(m.internet, (GroupInternetPolicy{false, false, 200, "x"}));
         }},
        {"member only in the losing group kept after the winner's",
         [&](auto& l, auto& r) {
             l.members.push_back(f.third);
             r.revision = 11;
         },
         12, true,
         [&](auto& m, auto&, auto&) {
             EXPECT_THAT(m.members, ElementsAre(f.self, f.peer, f.third));
             EXPECT_EQ(m.layout.size(), 3u);
         }},
        {"received entry of this computer differs", [](auto&, auto& r) { r.members[0].paused = true; }, 11, true,
         [&](auto& m, auto&, auto&) { EXPECT_EQ(m.members[0], f.self); }},
        {"received group lacks this computer",
         [](auto&, auto& r) {
             r.members.erase(r.members.begin());
             r.revision = 12;
         },
         13, true, [&](auto& m, auto&, auto&) { EXPECT_THAT(m.members, ElementsAre(f.peer, f.self)); }},
        {"own key tombstoned, still kept",
         [&](auto&, auto& r) {
             r.removed = {{f.self.public_key, 1}};
         },
         10, false, [&](auto& m, auto&, auto&) { EXPECT_THAT(m.members, ElementsAre(f.self, f.peer)); }},
        {"bump at 2^53 - 1 saturates",
         [](auto& l, auto& r) {
             l.revision = r.revision = kMaxRevision;
             l.name = "Zeta";
         },
         kMaxRevision, true, [](auto&, auto&, auto&) {}},
        {"empty received displays taken from the local node",
         [](auto&, auto& r) {
             r.layout[1].displays.clear();
             r.revision = 11;
         },
         11, false, [](auto& m, auto& l, auto&) { EXPECT_EQ(m.layout[1], l.layout[1]); }},
        {"invalid received layout replaced by the default one",
         [](auto&, auto& r) {
             r.layout[1] = one_cell(r.members[1].id, 2, 2);
             r.revision = 11;
         },
         11, false,
         [&](auto& m, auto&, auto&) {
             EXPECT_THAT(m.layout, ElementsAre(one_cell(f.self.id, 2, 2), one_cell(f.peer.id, 3, 2)));
         }},
    };
    for (const auto& c : cases) {
        GroupState local = f.base;
        GroupState received = f.base;
        c.setup(local, received);
        auto outcome = merge_group_states(&local, received, f.self, {default_display()});
        EXPECT_EQ(outcome.group.revision, c.revision) << c.what;
        EXPECT_EQ(outcome.send_back, c.send_back) << c.what;
        EXPECT_EQ(outcome.group.id, "g") << c.what;
        EXPECT_TRUE(validate_layout(outcome.group.layout)) << c.what;
        SCOPED_TRACE(c.what);
        c.check(outcome.group, local, received);
    }
}

TEST(MergeGroupStates, WithoutALocalGroup) {
    MergeFixture f;
    GroupState received = f.base;
    received.revision = 3;
    received.members[0].name = "Old name";
    received.members.push_back(f.third);
    received.removed = {{f.third.public_key, 8}, {f.self.public_key, 9}, {f.third.public_key, 4}};
    received.internet = GroupInternetPolicy{false, true, 5, "x"};
    std::vector<DisplayInfo> pair = {display(0, 0, true), display(1, 0)};

    auto outcome = merge_group_states(nullptr, received, f.self, pair);
    EXPECT_FALSE(outcome.send_back);
    EXPECT_EQ(outcome.group.revision, 3u);
    EXPECT_EQ(outcome.group.internet, (GroupInternetPolicy{false, false, 5, "x"}));
    EXPECT_THAT(outcome.group.removed,
                ElementsAre(RemovedMember{f.third.public_key, 4}, RemovedMember{f.self.public_key, 9}));
    EXPECT_THAT(outcome.group.members, ElementsAre(f.self, f.peer));
    // Own displays go into the kept layout; the peer keeps its cell.
    EXPECT_THAT(outcome.group.layout, ElementsAre(node_with(f.self.id, 1, 2, pair), one_cell(f.peer.id, 3, 2)));

    received.members.erase(received.members.begin());
    EXPECT_THAT(merge_group_states(nullptr, received, f.self, {}).group.members, ElementsAre(f.peer));
}

TEST(FinishLayout, RepairsOrRebuildsAndUsesCellsFreedByNewDisplays) {
    std::vector<GroupMember> members;
    for (int i = 0; i < 25; ++i) members.push_back(GroupMember{"m" + std::to_string(i), "", {}, "", true, false, 0});
    // m0 spans two cells; the other cells hold m1..m23, so m24 finds none
    // until m0's new single display frees one.
    std::vector<LayoutNode> full = {node_with("m0", 0, 0, {display(0, 0, true), display(1, 0)})};
    for (int cell = 2, i = 1; cell < 25; ++cell, ++i)
        full.push_back(one_cell("m" + std::to_string(i), cell % 5, cell / 5));
    auto layout = finish_layout(full, members, "m0", {default_display()});
    ASSERT_EQ(layout.size(), 25u);
    EXPECT_EQ(layout[0], one_cell("m0", 0, 0));
    EXPECT_EQ(layout[24], one_cell("m24", 1, 0));
    EXPECT_TRUE(validate_layout(layout));

    // An invalid layout is replaced by the default one with this computer's displays.
    std::vector<DisplayInfo> pair = {display(0, 0, true), display(0, 1)};
    auto rebuilt = finish_layout({one_cell("m1", 2, 2), one_cell("m1", 3, 3)}, std::span(members).first(2), "m1", pair);
    EXPECT_THAT(rebuilt, ElementsAre(one_cell("m0", 2, 2), node_with("m1", 3, 2, pair)));
}

TEST(RemoveMember, TombstoneKeepsTheOlderTimeAndTheNoticeCarriesNoSecret) {
    MergeFixture f;
    GroupState g = f.base;
    g.internet = GroupInternetPolicy{true, false, 3, "x"};
    g.removed = {{f.peer.public_key, 50}, {"other", 70}};
    remove_member_with_tombstone(g, f.peer, 100);
    EXPECT_THAT(g.removed, ElementsAre(RemovedMember{f.peer.public_key, 50}, RemovedMember{"other", 70}));
    EXPECT_THAT(g.members, ElementsAre(f.self));
    EXPECT_THAT(g.layout, ElementsAre(one_cell(f.self.id, 2, 2)));
    EXPECT_EQ(g.revision, 11u);

    remove_member_with_tombstone(g, f.third, 200);
    EXPECT_EQ(g.removed.back(), (RemovedMember{f.third.public_key, 200}));
    EXPECT_EQ(g.revision, 12u);

    auto notice = removal_notice_package(g, f.self, f.peer.public_key);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->secret, Bytes(32, 0));
    EXPECT_EQ(
        notice->group,
        (GroupState{"g", "Desk", 12, {f.self}, {one_cell(f.self.id, 2, 2)}, std::nullopt, {{f.peer.public_key, 50}}}));
    EXPECT_TRUE(validate_package(*notice));

    GroupMember outsider = member(9);
    auto without_node = removal_notice_package(g, outsider, f.third.public_key);
    ASSERT_TRUE(without_node);
    EXPECT_TRUE(without_node->group.layout.empty());
    EXPECT_FALSE(removal_notice_package(g, f.self, "never-removed"));

    EXPECT_TRUE(is_removed(g.removed, f.peer.public_key));
    EXPECT_FALSE(is_removed(g.removed, f.self.public_key));
    EXPECT_EQ(member_from_identity(DeviceIdentity{"id", "Name", Platform::Linux, "key"}),
              (GroupMember{"id", "Name", Platform::Linux, "key", true, false, 0}));
}

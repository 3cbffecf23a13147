#include "core/migrate.hpp"

#include "core/layout.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

using namespace corvane;
using namespace corvane::storage;
using namespace corvane::core;

namespace {

const std::string kSelf = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kPeer = "bbbbbbbbbbbbbbbbbbbbbbbb";

GroupMember member(const std::string& id, const std::string& name) {
    return {id, name, Platform::Linux, "key-" + id, true, false, std::nullopt};
}

// A state that is already current: a group of two with a valid layout that
// holds this computer's displays, a seeded policy and mirrored settings.
PersistedState current_state() {
    PersistedState s;
    s.device.identity = {kSelf, "Desk", Platform::Linux, "key-" + kSelf};
    s.device.private_key = "unused";
    GroupState g{"g1", "Quiet Orbit", 3, {member(kSelf, "Desk"), member(kPeer, "Laptop")}, {}, std::nullopt, {}};
    g.layout = core::default_layout_with_topology(g.members, core::DisplayTopology{kSelf, {default_display()}});
    g.internet = GroupInternetPolicy{false, false, 3, kSelf};
    s.group = PersistedGroup{g, "secret"};
    return s;
}

bool migrate(PersistedState& s) { return migrate_persisted_state(s, {default_display()}); }

}  // namespace

TEST(Migration, CurrentStateIsLeftAlone) {
    PersistedState s = current_state();
    PersistedState copy = s;
    EXPECT_FALSE(migrate(s));
    EXPECT_EQ(s, copy);
    PersistedState no_group;
    no_group.schema_version = 4;
    no_group.device.identity.name = "Desk";
    EXPECT_FALSE(migrate_persisted_state(no_group, {}));
}

TEST(Migration, PolicySeededAndMirrored) {
    PersistedState s = current_state();
    s.group->state.internet.reset();
    s.settings.internet_fallback_enabled = true;
    s.settings.internet_video_enabled = false;
    EXPECT_TRUE(migrate(s));
    EXPECT_EQ(s.group->state.internet, (GroupInternetPolicy{true, false, 2, kSelf}));

    PersistedState t = current_state();
    t.group->state.internet = GroupInternetPolicy{false, true, 99, kPeer};
    t.settings.internet_fallback_enabled = true;
    t.settings.internet_video_enabled = true;
    EXPECT_TRUE(migrate(t));
    EXPECT_FALSE(t.settings.internet_fallback_enabled);
    EXPECT_FALSE(t.settings.internet_video_enabled);
    EXPECT_EQ(t.group->state.internet, (GroupInternetPolicy{false, true, 99, kPeer}));
}

TEST(Migration, RelayAddressMovesOffTheRetiredPath) {
    const std::string host = default_relay_host();
    std::string upper = host;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string url;
        bool moved;
    };
    const Case cases[] = {
        {"wss://" + host + "/v1/connect", true},
        {"wss://" + upper + "/v1/connect", true},
        {"  wss://" + host + ":8443/v1/connect?x=1  ", true},
        {"ws://" + host + "/v1/connect", true},
        {"wss://" + host + "/v1/connect/", false},
        {"wss://" + host + "/v3/connect", false},
        {"wss://relay.example.org/v1/connect", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        PersistedState s;
        s.schema_version = 4;
        s.device.identity.name = "Desk";
        s.settings.relay_url = c.url;
        EXPECT_EQ(migrate_persisted_state(s, {}), c.moved) << c.url;
        EXPECT_EQ(s.settings.relay_url, c.moved ? default_relay_url() : c.url) << c.url;
    }
}

TEST(Migration, SchemaVersionAndOwnEntry) {
    for (std::uint32_t v : {3u, 5u}) {
        PersistedState s = current_state();
        s.schema_version = v;
        EXPECT_TRUE(migrate(s));
        EXPECT_EQ(s.schema_version, 4u);
    }
    PersistedState renamed = current_state();
    renamed.device.identity.name = "Renamed";
    renamed.settings.sharing_paused = true;
    EXPECT_TRUE(migrate(renamed));
    EXPECT_EQ(renamed.group->state.members[0].name, "Renamed");
    EXPECT_TRUE(renamed.group->state.members[0].paused);
    EXPECT_EQ(renamed.group->state.members[1].name, "Laptop");
}

// Names saved before received ones had to keep the rule are brought to it,
// this computer's own entry along with its identity; once they keep it, a
// start changes nothing.
TEST(Migration, NamesComeWithinTheRule) {
    struct Case {
        const char* what;
        std::function<void(PersistedState&)> change;
        std::string self, group, peer;
    } cases[] = {
        {"a group name of a mebibyte", [](PersistedState& s) { s.group->state.name = std::string(1u << 20, 'g'); },
         "Desk", std::string(48, 'g'), "Laptop"},
        {"a member's name of 60 characters",
         [](PersistedState& s) { s.group->state.members[1].name = std::string(60, 'p'); }, "Desk", "Quiet Orbit",
         std::string(48, 'p')},
        {"this computer's name of 60 characters", [](PersistedState& s) { s.device.identity.name = std::string(60, 's'); },
         std::string(48, 's'), "Quiet Orbit", "Laptop"},
        {"a blank member name", [](PersistedState& s) { s.group->state.members[1].name = " "; }, "Desk", "Quiet Orbit",
         "This computer"},
    };
    for (const auto& c : cases) {
        PersistedState s = current_state();
        c.change(s);
        EXPECT_TRUE(migrate(s)) << c.what;
        EXPECT_EQ(s.device.identity.name, c.self) << c.what;
        EXPECT_EQ(s.group->state.members[0].name, c.self) << c.what;
        EXPECT_TRUE(s.group->state.name == c.group) << c.what;
        EXPECT_EQ(s.group->state.members[1].name, c.peer) << c.what;
        EXPECT_FALSE(migrate(s)) << c.what << ": a second start changed something";
    }
}

TEST(Migration, LayoutRepairedOrRebuilt) {
    auto expect_default = [](PersistedState s, const char* what) {
        EXPECT_TRUE(migrate(s)) << what;
        EXPECT_TRUE(core::validate_layout(s.group->state.layout)) << what;
        EXPECT_EQ(s.group->state.layout, core::default_layout_with_topology(
                                             s.group->state.members, core::DisplayTopology{kSelf, {default_display()}}))
            << what;
    };
    PersistedState missing = current_state();
    missing.group->state.layout.pop_back();
    expect_default(missing, "a member without a node");
    PersistedState stranger = current_state();
    stranger.group->state.layout.push_back({"cccccccccccccccccccccccc", 0, 0, 1, 1, {default_display()}});
    expect_default(stranger, "a node of no member");
    PersistedState full = current_state();
    auto& g = full.group->state;
    for (int i = 0; g.members.size() < 26; ++i) g.members.push_back(member(fmt::format("{:024x}", i), "Spare"));
    expect_default(full, "a grid just filled");
    g.layout = core::default_layout_with_topology(g.members, core::DisplayTopology{kSelf, {default_display()}});
    // The user's arrangement of a full grid stays, with no node for the
    // member it has no room for.
    std::swap(g.layout[0].x, g.layout[1].x);
    ASSERT_EQ(g.layout.size(), 25u);
    PersistedState arranged = full;
    EXPECT_FALSE(migrate(arranged));
    EXPECT_EQ(arranged.group->state.layout, g.layout);

    PersistedState invalid = current_state();
    invalid.group->state.layout[1].x = 2.5;
    expect_default(invalid, "invalid geometry");

    // New displays of this computer go into its node.
    PersistedState wide = current_state();
    DisplayInfo second = default_display();
    second.id = "2";
    second.primary = false;
    second.offset_x = 1;
    EXPECT_TRUE(migrate_persisted_state(wide, {default_display(), second}));
    EXPECT_TRUE(core::validate_layout(wide.group->state.layout));
    EXPECT_EQ(wide.group->state.layout[0].width, 2.0);

    // A group that does not list this computer keeps its members; the layout is still checked.
    PersistedState foreign = current_state();
    foreign.group->state.members.erase(foreign.group->state.members.begin());
    auto members = foreign.group->state.members;
    migrate(foreign);
    EXPECT_EQ(foreign.group->state.members, members);
    EXPECT_TRUE(core::validate_layout(foreign.group->state.layout));
    EXPECT_EQ(foreign.group->state.layout.size(), 1u);
}

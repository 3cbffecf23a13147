#include "core/app_core.hpp"
#include "core/tests/core_fixture.hpp"
#include "core/tests/fixtures.hpp"
#include "core/tests/join_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace corvane;
using namespace corvane::core;
using namespace corvane::core::testing;
using ::testing::ElementsAre;

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;

std::vector<std::string> ids_of(const GroupState& g) {
    std::vector<std::string> ids;
    for (const auto& m : g.members) ids.push_back(m.id);
    return ids;
}

}  // namespace

class ApplyTest : public CoreFixture {
public:
    ApplyTest() { fresh_pair(); }

    // A sender and a receiver in one group.
    void fresh_pair() {
        b = make_core("Sender");
        c = make_core("Receiver");
        group_together({b, c});
    }

    // The sender's group as it would send it.
    GroupPackage package() { return b->group_package().value(); }

    // Changes the receiver's saved group and writes it.
    void change_saved(const std::function<void(storage::PersistedState&)>& f) {
        ASSERT_TRUE(c->update_state([&](storage::PersistedState& s) -> Status {
            f(s);
            return {};
        }));
    }

    Result<SyncFollowUp> apply(GroupPackage p, bool is_update = true) {
        return run(c->apply_group_package(std::move(p), is_update));
    }

    CorePtr b;
    CorePtr c;
    JoinLoop loop{*hub};
};

TEST_F(ApplyTest, FollowUpTellsWhoMustHearTheMergedGroup) {
    struct Case {
        const char* name;
        std::function<void(ApplyTest&, GroupPackage&)> change;  // of the package and the receiver
        SyncFollowUp follow_up;
        bool members_changed;
    };
    auto add_member = [](GroupPackage& p) {
        p.group.members.push_back(fixtures::member(40, "Newcomer"));
        p.group.revision = 2;
    };
    auto pause_receiver = [](ApplyTest& t) {
        t.c->state.with([](storage::PersistedState& s) { s.settings.sharing_paused = true; });
    };
    const Case cases[] = {
        {"newer revision, nothing held back",
         [](ApplyTest&, GroupPackage& p) {
             p.group.name = "Night Desk";
             p.group.revision = 2;
         },
         SyncFollowUp::Nothing, false},
        {"lower revision",
         [](ApplyTest& t, GroupPackage& p) {
             t.change_saved([](storage::PersistedState& s) { s.group->state.revision = 5; });
             p.group.name = "Night Desk";
             p.group.revision = 3;
         },
         SyncFollowUp::ReplyToSender, false},
        {"policy missing on both sides",
         [](ApplyTest& t, GroupPackage& p) {
             t.change_saved([](storage::PersistedState& s) { s.group->state.internet.reset(); });
             p.group.internet.reset();
             p.group.revision = 2;
         },
         SyncFollowUp::ReplyToSender, false},
        {"policy changed, sender behind",
         [=](ApplyTest& t, GroupPackage& p) {
             pause_receiver(t);
             p.group.internet = GroupInternetPolicy{true, false, 10'000, t.b->identity().id};
             p.group.revision = 2;
         },
         SyncFollowUp::BroadcastToGroup, false},
        {"member added, sender behind",
         [=](ApplyTest& t, GroupPackage& p) {
             pause_receiver(t);
             add_member(p);
         },
         SyncFollowUp::BroadcastToGroup, true},
        {"member added, sender not behind", [=](ApplyTest&, GroupPackage& p) { add_member(p); }, SyncFollowUp::Nothing,
         true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fresh_pair();
        auto p = package();
        tc.change(*this, p);
        const auto changes = c->group_changes.load();
        const auto snaps = snapshots(*c);
        auto applied = apply(p);
        ASSERT_TRUE(applied) << applied.error().full();
        EXPECT_EQ(*applied, tc.follow_up);
        EXPECT_EQ(c->group_changes.load() > changes, tc.members_changed);
        EXPECT_GT(snapshots(*c), snaps);
        EXPECT_SAVED(c);
    }
}

TEST_F(ApplyTest, MergeResultIsSavedWithTheOldSecret) {
    auto p = package();
    p.group.name = "Night Desk";
    p.group.revision = 2;
    p.group.internet = GroupInternetPolicy{true, true, 10'000, b->identity().id};
    p.secret = Bytes(32, 9);
    const auto secret = in_memory(*c).group->secret;
    ASSERT_TRUE(apply(p));
    auto saved = in_memory(*c);
    EXPECT_EQ(saved.group->state.name, "Night Desk");
    EXPECT_EQ(saved.group->state.revision, 2u);
    EXPECT_EQ(saved.group->secret, secret);  // an update never brings a secret
    EXPECT_TRUE(saved.settings.internet_fallback_enabled);
    EXPECT_TRUE(saved.settings.internet_video_enabled);
    EXPECT_SAVED(c);

    // A lower revision leaves the saved group as it is.
    p.group.name = "Old Name";
    p.group.revision = 1;
    EXPECT_EQ(apply(p).value(), SyncFollowUp::ReplyToSender);
    EXPECT_EQ(in_memory(*c).group->state.name, "Night Desk");
    EXPECT_SAVED(c);
}

TEST_F(ApplyTest, GroupWithoutPolicyIsSeededFromTheSettings) {
    change_saved([](storage::PersistedState& s) {
        s.group->state.internet.reset();
        s.settings.internet_fallback_enabled = true;
        s.settings.internet_video_enabled = true;
    });
    auto p = package();
    p.group.internet.reset();
    p.group.revision = 2;
    // The effective policy went from nothing to everything: all members hear of it.
    EXPECT_EQ(apply(p).value(), SyncFollowUp::BroadcastToGroup);
    auto g = c->group_state().value();
    EXPECT_EQ(g.internet, (GroupInternetPolicy{true, true, 1, c->identity().id}));
    EXPECT_EQ(g.revision, 3u);
    EXPECT_SAVED(c);
}

TEST_F(ApplyTest, TimesFromTheFutureAreBroughtBack) {
    const std::uint64_t now = c->clock.wall_ms();
    const auto stranger = fixtures::member(41);
    const auto self_id = c->identity().id;
    change_saved([&](storage::PersistedState& s) {
        s.group->state.internet = GroupInternetPolicy{true, false, now + 10 * kDayMs, self_id};
    });
    auto p = package();
    p.group.revision = 2;
    p.group.removed.push_back(RemovedMember{stranger.public_key, now + 10 * kDayMs});
    p.group.internet = GroupInternetPolicy{false, false, now + 20 * kDayMs, b->identity().id};
    ASSERT_TRUE(apply(p));
    auto g = c->group_state().value();
    EXPECT_THAT(g.removed, ElementsAre(RemovedMember{stranger.public_key, now}));
    // Both policies count as dated a day ahead; at equal times the one granting less wins.
    EXPECT_EQ(g.internet, (GroupInternetPolicy{false, false, now + kDayMs, b->identity().id}));
    EXPECT_SAVED(c);
}

TEST_F(ApplyTest, MembersThatLeftAreForgottenAndNewcomersOnTheNetworkGreeted) {
    const auto fresh = fixtures::member(42, "Fresh");
    const auto distant = fixtures::member(43, "Distant");
    const auto gone = fixtures::member(44, "Gone");
    change_saved([&](storage::PersistedState& s) { s.group->state.members.push_back(gone); });
    loopback_of(*c).add_link(gone.id, ConnectionPath::Lan);
    PeerEndpoint seen;
    seen.identity = DeviceIdentity{fresh.id, fresh.name, fresh.platform, fresh.public_key};
    seen.address = IpAddress::v4(127, 0, 0, 2);
    c->note_authenticated_peer(seen);
    const auto changes = c->group_changes.load();

    auto p = package();
    p.group.revision = 2;
    p.group.members.push_back(fresh);
    p.group.members.push_back(distant);
    p.group.removed.push_back(RemovedMember{gone.public_key, 1});
    EXPECT_EQ(apply(p).value(), SyncFollowUp::Nothing);

    auto g = c->group_state().value();
    EXPECT_THAT(ids_of(g), ElementsAre(b->identity().id, c->identity().id, fresh.id, distant.id));
    EXPECT_TRUE(validate_layout(g.layout));
    EXPECT_EQ(g.layout.size(), 4u);
    EXPECT_GT(c->group_changes.load(), changes);
    EXPECT_FALSE(loopback_of(*c).has_link(gone.id));
    EXPECT_EQ(record_of(*c).count_calls("show_connection_pulse"), 1u);
    auto calls = record_of(*c).calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), fakes::Call{"show_connection_pulse", fresh.id}), calls.end());
    EXPECT_SAVED(c);
}

TEST_F(ApplyTest, RefusalsLeaveTheStateAsItWas) {
    struct Case {
        const char* name;
        bool grouped;  // the receiver keeps its group
        bool is_update;
        std::function<void(ApplyTest&, GroupPackage&)> change;
        const char* error;  // empty: answered with Nothing
    };
    auto tombstone_receiver = [](ApplyTest& t, GroupPackage& p) {
        p.group.removed.push_back(RemovedMember{t.c->identity().public_key, 1});
    };
    const Case cases[] = {
        {"invalid package", true, true, [](ApplyTest&, GroupPackage& p) { p.secret.resize(31); },
         "received an invalid group key"},
        {"join decision that removes this computer", false, false, tombstone_receiver,
         "received a join decision that removes this computer"},
        {"join decision without this computer", false, false,
         [](ApplyTest& t, GroupPackage& p) {
             std::erase_if(p.group.members, [&](const GroupMember& m) { return m.id == t.c->identity().id; });
         },
         "received a group update that does not include this computer"},
        {"join decision while in a group", true, false, [](ApplyTest&, GroupPackage&) {},
         "this computer is already in a group"},
        {"update without a group", false, true, [](ApplyTest&, GroupPackage&) {},
         "group updates are accepted only from the current group"},
        {"update for another group", true, true, [](ApplyTest&, GroupPackage& p) { p.group.id = "another-group"; },
         "received an update for another group"},
        {"removal from another group", true, true,
         [=](ApplyTest& t, GroupPackage& p) {
             tombstone_receiver(t, p);
             p.group.id = "another-group";
         },
         "received an update for another group"},
        {"removal without a group", false, true, tombstone_receiver, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fresh_pair();
        if (!tc.grouped) change_saved([](storage::PersistedState& s) { s.group.reset(); });
        auto p = package();
        p.group.revision = 2;
        tc.change(*this, p);
        const auto before = in_memory(*c);
        auto applied = apply(p, tc.is_update);
        if (*tc.error) {
            EXPECT_EQ(applied ? std::string() : applied.error().message(), tc.error);
        } else {
            EXPECT_EQ(applied.value(), SyncFollowUp::Nothing);
        }
        EXPECT_EQ(in_memory(*c), before);
        EXPECT_SAVED(c);
    }
}

TEST_F(ApplyTest, RemovalOfThisComputerLeavesTheGroup) {
    const auto old_id = c->identity().id;
    auto p = package();
    p.group.revision = 2;
    p.group.removed.push_back(RemovedMember{c->identity().public_key, 1});
    EXPECT_EQ(apply(p).value(), SyncFollowUp::Nothing);
    EXPECT_FALSE(c->group_state());
    EXPECT_NE(c->identity().id, old_id);
    auto calls = record_of(*c).calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        fakes::Call{"notify", "Removed from group\nThis computer was removed from Quiet Harbour"}),
              calls.end());
    EXPECT_SAVED(c);
}

TEST_F(ApplyTest, TurningInternetVideoOffEndsOnlyAViewOverTheRelay) {
    struct Case {
        const char* name;
        bool over_relay;  // the view's stream runs over the relay; else the peer is on the network
        bool revoked;
    };
    const Case cases[] = {{"over the relay", true, true}, {"on the local network", false, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fresh_pair();
        change_saved([&](storage::PersistedState& s) {
            s.group->state.internet = GroupInternetPolicy{true, true, 10'000, b->identity().id};
        });
        protocol::VideoLease lease{"lease-1", c->identity().id, b->identity().id, "Sender", true, true, 0, {}};
        c->runtime.with([&](RuntimeInternal& r) { r.video_lease = lease; });
        if (tc.over_relay) {
            c->note_relay_video_stream(lease.id);
        } else {
            PeerEndpoint seen;
            seen.identity = b->identity();
            seen.address = IpAddress::v4(127, 0, 0, 2);
            c->note_authenticated_peer(seen);
        }
        auto p = package();
        p.group.revision = 2;
        p.group.internet = GroupInternetPolicy{true, false, 20'000, b->identity().id};
        const auto sends = hub->sent_count();
        ASSERT_TRUE(apply(p));
        auto held = c->runtime.with_read([](const RuntimeInternal& r) { return r.video_lease; });
        EXPECT_EQ(held.has_value(), !tc.revoked);
        auto sent = hub->sent();
        auto revoked = std::find_if(sent.begin() + static_cast<std::ptrdiff_t>(sends), sent.end(), [&](const auto& s) {
            auto* m = std::get_if<protocol::LeaseRevoked>(&s.message);
            return m && m->lease_id == lease.id && m->reason == "Preview over the Internet was turned off";
        });
        EXPECT_EQ(revoked != sent.end(), tc.revoked);
    }
}

// Leaving the group, removing members, removal notices and member-left
// messages, on real cores in one process.

#include "core/tests/members_support.hpp"

#include <gmock/gmock.h>

namespace corvane::core::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MembershipTest : public CoreFixture {
protected:
    void SetUp() override {
        a = make_core("Atlas", 1);
        b = make_core("Birch", 2);
        c = make_core("Cedar", 3);
        group_together({a, b, c});
        hub->set_handler(message_loop);
    }

    template <typename T>
    std::string error_of(Task<Result<T>> task) {
        auto result = run(std::move(task));
        return result ? "" : fmt::format("{}", result.error());
    }
    static bool has_member(const CorePtr& core, const std::string& id) {
        auto group = core->group_state();
        return group && std::any_of(group->members.begin(), group->members.end(),
                                    [&](const GroupMember& m) { return m.id == id; });
    }
    static bool tombstoned(const CorePtr& core, const std::string& key) {
        auto group = core->group_state();
        return group && group::is_removed(group->removed, key);
    }

    CorePtr a, b, c;
};

TEST_F(MembershipTest, LeavingTellsTheOthersForgetsTheGroupAndTakesANewIdentity) {
    const auto old = a->identity();
    const auto group_id = a->group_state()->id;
    a->state.with([](storage::PersistedState& s) { s.needs_group_name = true; });
    a->runtime.with([&](RuntimeInternal& r) {
        r.routes[old.id] = InputRoute{old.id, b->identity().id, "route", true};
    });
    loopback_of(*a).add_link(b->identity().id, ConnectionPath::Lan);
    a->outgoing_joins.with([](OutgoingJoins& j) { j.insert("request", OutgoingJoin{}, UtcTime{}); });
    hold_shift(*a);
    const auto changes = a->group_changes.load();

    ASSERT_EQ(error_of(a->disconnect_group()), "");

    const auto left = hub->sent_of<protocol::MemberLeft>();
    ASSERT_EQ(left.size(), 2u);
    for (const auto& s : left) {
        EXPECT_EQ(std::get<protocol::MemberLeft>(s.message), (protocol::MemberLeft{group_id, old.id}));
        EXPECT_TRUE(s.delivered);
    }
    EXPECT_FALSE(a->group_state());
    EXPECT_FALSE(in_memory(*a).needs_group_name);
    EXPECT_NE(a->identity().id, old.id);
    EXPECT_GT(a->group_changes.load(), changes);
    EXPECT_THAT(a->runtime.with_read([](const RuntimeInternal& r) { return r.routes; }), IsEmpty());
    EXPECT_THAT(loopback_of(*a).link_ids(), IsEmpty());
    EXPECT_THAT(a->outgoing_joins.with([](OutgoingJoins& j) { return j.entries(); }), IsEmpty());
    EXPECT_EQ(shift_releases(*a), 1u);
    EXPECT_GE(calls(*a, "discovery::refresh"), 1u);
    EXPECT_SAVED(a);

    // The others tombstone the leaving key and spread their group.
    for (const auto& other : {b, c}) {
        EXPECT_FALSE(has_member(other, old.id));
        EXPECT_TRUE(tombstoned(other, old.public_key));
        EXPECT_SAVED(other);
    }
    EXPECT_FALSE(hub->sent_of<protocol::GroupSync>().empty());
}

TEST_F(MembershipTest, LeavingAloneSendsNothing) {
    auto solo = make_core("Solo", 4);
    group_together({solo});
    ASSERT_EQ(error_of(solo->disconnect_group()), "");
    EXPECT_EQ(hub->sent_count(), 0u);
    EXPECT_FALSE(solo->group_state());
    EXPECT_SAVED(solo);
}

TEST_F(MembershipTest, LeavingWaitsThreeSecondsForMembersThatDoNotAnswer) {
    Gate silent;
    hub->set_handler([silent](fakes::Delivery) -> Task<Status> {
        co_await silent.pass();
        co_return Status{};
    });
    auto leaving = launch(runtime.executor(), a->disconnect_group());
    ASSERT_TRUE(hub->wait_sent(2));
    advance(3s);
    ASSERT_TRUE(finishes(leaving));
    EXPECT_TRUE(leaving.get());
    EXPECT_FALSE(a->group_state());
    // The messages still on their way were cancelled, not left running.
    EXPECT_EQ(silent.waiting(), 0);
    for (const auto& s : hub->sent()) EXPECT_FALSE(s.delivered);
}

TEST_F(MembershipTest, AGroupWhoseSecretNoLongerDecodesCanStillBeLeft) {
    a->state.with([](storage::PersistedState& s) { s.group->secret = "not base64!"; });
    ASSERT_FALSE(a->group_package());
    ASSERT_EQ(error_of(a->disconnect_group()), "");
    EXPECT_EQ(hub->sent_of<protocol::MemberLeft>().size(), 2u);
    EXPECT_FALSE(a->group_state());
}

TEST_F(MembershipTest, ALeaveWhoseSaveFailsStopsBeforeTheCleanUp) {
    const auto identity = a->identity();
    const auto changes = a->group_changes.load();
    block_saves(*a, true);
    EXPECT_EQ(error_of(a->leave_group_locally()), "could not open temporary Corvane state");
    EXPECT_FALSE(a->group_state());
    EXPECT_EQ(a->identity(), identity);
    EXPECT_EQ(a->group_changes.load(), changes);
    EXPECT_TRUE(saved_on_disk(*a).group);

    // A removal whose save fails is neither forgotten, told nor spread.
    block_saves(*b, true);
    meet(b, c);
    EXPECT_EQ(error_of(b->remove_group_member(c->identity().id)), "could not open temporary Corvane state");
    EXPECT_FALSE(has_member(b, c->identity().id));
    EXPECT_EQ(hub->sent_count(), 0u);
    block_saves(*a, false);
    block_saves(*b, false);
}

TEST_F(MembershipTest, CommandsRefuseInThisOrder) {
    const auto own = a->identity().id;
    const auto stranger = fixed_key(9).id;
    set_ready(false);
    EXPECT_EQ(error_of(a->disconnect_group()), "Complete system permissions before using Corvane");
    EXPECT_EQ(error_of(a->remove_group_member(own)), "Complete system permissions before using Corvane");
    set_ready(true);
    EXPECT_EQ(error_of(a->remove_group_member(stranger)), "That computer is no longer in this group");

    auto alone = make_core("Alone", 5);
    EXPECT_EQ(error_of(alone->disconnect_group()), "This computer is not connected to a group");
    EXPECT_EQ(error_of(alone->remove_group_member(stranger)), "This computer is not connected to a group");
    // Its own id is refused before the group is looked at.
    EXPECT_EQ(error_of(alone->remove_group_member(alone->identity().id)),
              "Use Leave group to disconnect this computer from its group");
    EXPECT_EQ(error_of(a->remove_group_member(own)), "Use Leave group to disconnect this computer from its group");
    EXPECT_EQ(hub->sent_count(), 0u);
}

TEST_F(MembershipTest, RemovalTombstonesSavesNotifiesTheRemovedAndSpreadsTheGroup) {
    const auto removed = b->identity();
    meet(a, b);
    a->runtime.with([&](RuntimeInternal& r) {
        r.video_lease = protocol::VideoLease{"lease", removed.id, c->identity().id, "Cedar", true, true, 0, {}};
    });
    const auto changes = a->group_changes.load();

    ASSERT_EQ(error_of(a->remove_group_member(removed.id)), "");
    const auto group = *a->group_state();
    EXPECT_FALSE(has_member(a, removed.id));
    EXPECT_TRUE(tombstoned(a, removed.public_key));
    EXPECT_TRUE(std::none_of(group.layout.begin(), group.layout.end(),
                             [&](const LayoutNode& n) { return n.device_id == removed.id; }));
    EXPECT_EQ(group.revision, 2u);
    EXPECT_GT(a->group_changes.load(), changes);
    EXPECT_FALSE(a->runtime.with_read([](const RuntimeInternal& r) { return r.video_lease; }));
    EXPECT_SAVED(a);

    // The notice goes once, by a direct connection, and carries no secret.
    ASSERT_TRUE(hub->wait_sent(3));
    settle();
    std::optional<GroupPackage> notice;
    std::vector<std::string> synced;
    for (const auto& s : hub->sent_of<protocol::GroupSync>()) {
        if (s.via == fakes::Via::Once) notice = std::get<protocol::GroupSync>(s.message).package;
        else synced.push_back(s.to_id);
    }
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->secret, Bytes(32, 0));
    EXPECT_EQ(notice->group.id, group.id);
    EXPECT_EQ(notice->group.name, group.name);
    EXPECT_EQ(notice->group.revision, group.revision);
    ASSERT_EQ(notice->group.members.size(), 1u);
    EXPECT_EQ(notice->group.members[0].id, a->identity().id);
    ASSERT_EQ(notice->group.removed.size(), 1u);
    EXPECT_EQ(notice->group.removed[0].public_key, removed.public_key);
    EXPECT_THAT(synced, ElementsAre(c->identity().id));

    EXPECT_EQ(error_of(a->remove_group_member(removed.id)), "That computer is no longer in this group");
}

TEST_F(MembershipTest, AMemberNotSeenLatelyGetsNoNoticeButTheOthersStillHear) {
    meet(a, b);
    advance(16s + 1ms);
    ASSERT_EQ(error_of(a->remove_group_member(b->identity().id)), "");
    settle();
    EXPECT_THAT(hub->recipients_of<protocol::GroupSync>(), ElementsAre(c->identity().id));
}

TEST_F(MembershipTest, ARemovedComputerThatCallsGetsOneNoticePerThirtySeconds) {
    const auto removed = fixed_key(2);
    ASSERT_EQ(error_of(a->remove_group_member(removed.id)), "");
    hub->reset();
    hub->attach(b);

    PeerEndpoint reply;
    reply.tcp_port = b->listening_port;
    a->notice_removed_contact(removed.public_key, reply);
    a->notice_removed_contact(removed.public_key, reply);
    ASSERT_TRUE(hub->wait_sent(1));
    advance(30s);
    a->notice_removed_contact(removed.public_key, reply);
    ASSERT_TRUE(hub->wait_sent(2));
    // A key without a tombstone gets nothing.
    a->notice_removed_contact(fixed_key(3).public_key, reply);
    settle();

    const auto notices = hub->sent_of<protocol::GroupSync>();
    ASSERT_EQ(notices.size(), 2u);
    for (const auto& s : notices) {
        EXPECT_EQ(s.to_id, removed.id);
        EXPECT_TRUE(s.delivered);
        EXPECT_EQ(std::get<protocol::GroupSync>(s.message).package.secret, Bytes(32, 0));
    }
}

TEST_F(MembershipTest, MemberLeftIsTakenOnlyForTheCurrentGroup) {
    auto group_id = a->group_state()->id;
    const auto key = fixed_key(2).public_key;
    EXPECT_EQ(error_of(a->record_member_left({"another-group", b->identity().id}, key)),
              "member-left message is for another group");
    auto alone = make_core("Alone", 5);
    EXPECT_EQ(error_of(alone->record_member_left({group_id, b->identity().id}, key)), "not connected");
    EXPECT_TRUE(has_member(a, b->identity().id));
    EXPECT_EQ(hub->sent_count(), 0u);
}

TEST_F(MembershipTest, AMemberLeftThatRemovesNobodyChangesNothing) {
    const auto gone = b->identity().id;
    loopback_of(*a).add_link(gone, ConnectionPath::Lan);
    const auto saved = saved_on_disk(*a);
    const auto changes = a->group_changes.load();
    const auto emitted = snapshots(*a);
    // The id of a member with another key, and an id that is no member.
    for (const auto& [id, key] : {std::pair{gone, fixed_key(3).public_key}, std::pair{fixed_key(9).id, fixed_key(9).public_key}}) {
        auto removed = run(a->record_member_left({a->group_state()->id, id}, key));
        ASSERT_TRUE(removed) << removed.error().full();
        EXPECT_FALSE(*removed);
    }
    EXPECT_TRUE(has_member(a, gone));
    EXPECT_EQ(saved_on_disk(*a), saved);
    EXPECT_EQ(a->group_changes.load(), changes);
    EXPECT_EQ(snapshots(*a), emitted);
    EXPECT_TRUE(loopback_of(*a).has_link(gone));
    EXPECT_EQ(hub->sent_count(), 0u);
}

TEST_F(MembershipTest, ForgettingAMemberDropsWhatDependsOnIt) {
    const auto gone = b->identity().id;
    const auto stays = c->identity().id;
    loopback_of(*a).add_link(gone, ConnectionPath::Lan);
    loopback_of(*a).add_link(stays, ConnectionPath::Lan);
    a->peer_pauses.with([&](PauseTable& t) {
        t[gone] = PauseReport{true, time->mono()};
        t[stays] = PauseReport{true, time->mono()};
    });
    a->runtime.with([&](RuntimeInternal& r) {
        r.routes["x"] = InputRoute{"x", gone, "1", true};
        r.routes["y"] = InputRoute{"y", stays, "2", true};
        r.video_lease = protocol::VideoLease{"lease", stays, a->identity().id, "Atlas", true, true, 0, {}};
    });

    run(a->forget_member(gone));
    EXPECT_THAT(loopback_of(*a).link_ids(), ElementsAre(stays));
    EXPECT_EQ(a->peer_pauses.with_read([](const PauseTable& t) { return t.size(); }), 1u);
    auto runtime_now = a->runtime.with_read([](const RuntimeInternal& r) { return r; });
    ASSERT_EQ(runtime_now.routes.size(), 1u);
    EXPECT_EQ(runtime_now.routes.begin()->second.target_device_id, stays);
    EXPECT_TRUE(runtime_now.video_lease);  // the lease does not involve it

    run(a->forget_member(stays));
    EXPECT_FALSE(a->runtime.with_read([](const RuntimeInternal& r) { return r.video_lease; }));
    EXPECT_THAT(hub->recipients_of<protocol::LeaseRevoked>(), ElementsAre(gone, stays));
}

}  // namespace
}  // namespace corvane::core::testing

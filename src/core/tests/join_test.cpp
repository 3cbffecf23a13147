#include "base/random.hpp"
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

const UtcTime kNow{1'767'225'600, 0};

template <typename T>
std::string error_of(const Result<T>& s) {
    return s ? std::string() : s.error().message();
}

JoinRequest request_from(const DeviceIdentity& from, std::optional<std::string> group_id, UtcTime now,
                         std::int64_t life_seconds = 60) {
    return JoinRequest{random_uuid_v4(), from, std::move(group_id), std::nullopt, now, now.plus_seconds(life_seconds)};
}

DeviceIdentity identity_of(std::uint8_t seed, std::string name = "Requester") {
    auto m = fixtures::member(seed, std::move(name));
    return DeviceIdentity{m.id, m.name, m.platform, m.public_key};
}

// From its own address, 10.0.0.seed.
PendingJoin pending_from(std::uint8_t seed, UtcTime now, std::int64_t life_seconds = 60) {
    PeerEndpoint reply;
    reply.address = IpAddress::v4(10, 0, 0, seed);
    return PendingJoin{request_from(identity_of(seed), std::nullopt, now, life_seconds), reply};
}

protocol::Key32 key_of(const CorePtr& core) { return group::decode_device_key(core->identity().public_key).value(); }

}  // namespace

// ---------------------------------------------------------------- the tables and checks

TEST(OutgoingJoinsTest, InsertPurgesExpiredEntriesBeforeEvictingTheEarliest) {
    OutgoingJoins table;
    auto entry = [](std::int64_t expires_in) {
        return OutgoingJoin{"b", "key", std::nullopt, kNow.plus_seconds(expires_in)};
    };
    for (int i = 1; i <= 8; ++i) table.insert("r" + std::to_string(i), entry(10 * i), kNow);
    table.insert("r9", entry(90), kNow);
    EXPECT_EQ(table.entries().size(), 8u);
    EXPECT_FALSE(table.entries().contains("r1"));  // the earliest expiry made room

    // At +30 s r2 and r3 have expired (the second exactly now): they go, no live entry does.
    table.insert("r10", entry(100), kNow.plus_seconds(30));
    std::vector<std::string> ids;
    for (const auto& [id, e] : table.entries()) ids.push_back(id);
    EXPECT_THAT(ids, ElementsAre("r10", "r4", "r5", "r6", "r7", "r8", "r9"));
}

TEST(OutgoingJoinsTest, TakeMatchingChecksIdKeyAndExpiry) {
    struct Case {
        const char* name;
        const char* request_id;
        const char* key;
        std::int64_t at;
        const char* error;
        bool stays;
    };
    const Case cases[] = {
        {"unknown id", "other", "right", 0, "join decision does not answer a request from this computer", true},
        {"other computer", "req", "wrong", 0, "join decision came from a different computer", true},
        {"exactly at expiry", "req", "right", 60, "join decision arrived after the request expired", false},
        {"in time", "req", "right", 59, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingJoins table;
        OutgoingJoin sent{"b", "right", std::string("g"), kNow.plus_seconds(60)};
        table.insert("req", sent, kNow);
        auto taken = table.take_matching(c.request_id, c.key, kNow.plus_seconds(c.at));
        EXPECT_EQ(taken ? std::string() : taken.error().message(), c.error);
        if (taken) {
            EXPECT_EQ(*taken, sent);
        }
        EXPECT_EQ(table.entries().contains("req"), c.stays);
        if (taken) {
            auto again = table.take_matching("req", "right", kNow);
            EXPECT_EQ(again.error().message(), "join decision does not answer a request from this computer");
        }
    }
}

TEST(ValidateJoinPackageTest, ChecksPackageGroupMembersAndTombstones) {
    const auto self = fixtures::member(1, "Self");
    const auto approver = fixtures::member(2, "Approver");
    auto package = [&] {
        GroupState g{"g", "Desk", 2, {approver, self}, {}, std::nullopt, {}};
        return GroupPackage{g, Bytes(32, 7)};
    };
    struct Case {
        const char* name;
        std::optional<std::string> requested;
        std::function<void(GroupPackage&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"named group", "g", [](GroupPackage&) {}, ""},
        {"no group named", std::nullopt, [](GroupPackage& p) { p.group.id = "h"; }, ""},
        {"package check first", "h", [](GroupPackage& p) { p.secret.pop_back(); }, "received an invalid group key"},
        {"other group before members", "h", [](GroupPackage& p) { p.group.members.pop_back(); },
         "join decision is for a different group"},
        {"without this computer", "g", [](GroupPackage& p) { p.group.members.pop_back(); },
         "join decision must include this computer and the approving computer"},
        {"without the approver", "g", [](GroupPackage& p) { p.group.members.erase(p.group.members.begin()); },
         "join decision must include this computer and the approving computer"},
        {"tombstones this computer", "g",
         [&](GroupPackage& p) {
             p.group.removed.push_back(RemovedMember{self.public_key, 5});
         },
         "join decision removes this computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = package();
        c.change(p);
        OutgoingJoin entry{approver.id, approver.public_key, c.requested, kNow};
        EXPECT_EQ(error_of(join::validate_join_package(entry, self.id, self.public_key, p)), c.error);
    }
}

TEST(AdmitPendingJoinTest, CapsTheExpiryAndRefusesExpiredRequests) {
    PendingJoins table;
    auto early = pending_from(1, kNow.plus_seconds(-30), 600);
    ASSERT_TRUE(admit_pending_join(table, early, kNow));
    const auto& stored = table.at(early.request.id).request;
    EXPECT_EQ(stored.received_at, kNow);
    EXPECT_EQ(stored.expires_at, kNow.plus_seconds(60));

    auto expired = pending_from(2, kNow.plus_seconds(-60), 60);  // expires exactly now
    EXPECT_EQ(error_of(admit_pending_join(table, expired, kNow)), "connection request already expired");
    EXPECT_EQ(table.size(), 1u);
}

TEST(AdmitPendingJoinTest, HoldsEightRequestsOnePerComputer) {
    PendingJoins table;
    for (std::uint8_t seed = 1; seed <= 8; ++seed) {
        auto admitted = admit_pending_join(table, pending_from(seed, kNow), kNow);
        ASSERT_TRUE(admitted);
        EXPECT_EQ(*admitted, Admitted::New);
    }
    EXPECT_EQ(error_of(admit_pending_join(table, pending_from(9, kNow), kNow)),
              "too many connection requests are waiting");

    // A waiting computer that asks again replaces its older request: it is
    // shown again once (its popup may have been closed), then no more while
    // its place waits. A fresh key from a waiting computer's address takes
    // that computer's place, and is never shown again: keys cost nothing,
    // and one address never holds more than one place.
    struct Step {
        std::uint8_t seed;
        std::uint8_t address;  // the last byte of 10.0.0.x
        Admitted expected;
    };
    const Step steps[] = {
        {3, 3, Admitted::Repeated},    {3, 3, Admitted::Replacement}, {21, 3, Admitted::Replacement},
        {4, 4, Admitted::Repeated},    {20, 4, Admitted::Replacement}, {20, 4, Admitted::Replacement},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << "seed " << int(step.seed) << " at 10.0.0." << int(step.address));
        auto again = pending_from(step.seed, kNow);
        again.reply.address = IpAddress::v4(10, 0, 0, step.address);
        auto admitted = admit_pending_join(table, again, kNow);
        ASSERT_TRUE(admitted);
        EXPECT_EQ(*admitted, step.expected);
        EXPECT_EQ(table.size(), 8u);
        EXPECT_TRUE(table.contains(again.request.id));
    }

    // Expired entries are swept before counting (expiry exactly now counts).
    EXPECT_TRUE(admit_pending_join(table, pending_from(9, kNow.plus_seconds(60)), kNow.plus_seconds(60)));
    EXPECT_EQ(table.size(), 1u);
}

TEST(JoinRefusalTest, RefusesTombstonedKeysAndFullGroups) {
    GroupState group{"g", "Desk", 1, {}, {}, std::nullopt, {}};
    for (std::uint8_t seed = 1; seed <= 64; ++seed) group.members.push_back(fixtures::member(seed));
    auto request = [](std::uint8_t seed) { return request_from(identity_of(seed), "g", kNow); };

    EXPECT_EQ(join_refusal(nullptr, request(70)), std::nullopt);
    EXPECT_EQ(join_refusal(&group, request(70)), "This group already has the maximum of 64 computers.");
    EXPECT_EQ(join_refusal(&group, request(5)), std::nullopt);  // already a member
    group.members.pop_back();
    EXPECT_EQ(join_refusal(&group, request(70)), std::nullopt);
    group.removed.push_back(RemovedMember{identity_of(70).public_key, 1});
    EXPECT_EQ(join_refusal(&group, request(70)),
              "This computer was removed from the group. Update Corvane and ask to join again.");
}

// ---------------------------------------------------------------- cores joining each other

class JoinTest : public CoreFixture {
public:
    // For the set-up steps of the case tables.
    using CoreFixture::group_together;
    using CoreFixture::make_core;

protected:
    // `from` asks `to` for its advertised group (or a new one); the request's id.
    std::string ask(const CorePtr& from, const CorePtr& to) {
        advertise(to, from);
        auto group = to->group_state();
        auto before = hub->sent_count();
        auto sent = run(from->request_join(to->identity().id, group ? std::optional(group->id) : std::nullopt));
        EXPECT_TRUE(sent) << sent.error().full();
        auto all = hub->sent();
        if (all.size() <= before) return {};
        auto* m = std::get_if<protocol::JoinRequestMessage>(&all.back().message);
        return m ? m->request.id : std::string();
    }

    static std::size_t waiting(const CorePtr& core) {
        return core->pending_joins.with([](const PendingJoins& t) { return t.size(); });
    }
    static std::size_t outgoing(const CorePtr& core) {
        return core->outgoing_joins.with([](const OutgoingJoins& t) { return t.entries().size(); });
    }
    static bool called(const CorePtr& core, std::string what, std::string detail) {
        auto calls = record_of(*core).calls();
        return std::find(calls.begin(), calls.end(), fakes::Call{std::move(what), std::move(detail)}) != calls.end();
    }

    JoinLoop loop{*hub};
};

TEST_F(JoinTest, RequestJoinRefusesInOrderAndChangesNothing) {
    enum class Entry { None, Advertised, WrongKey };  // what the asker's peer table holds of the approver
    struct Case {
        const char* name;
        bool ready;
        bool asker_grouped;
        bool approver_grouped;
        Entry entry;
        std::optional<std::string> group_id;
        const char* error;
    };
    const Case cases[] = {
        {"permissions missing", false, false, false, Entry::Advertised, std::nullopt,
         "Complete system permissions before using Corvane"},
        {"in a group, before the peer table", true, true, false, Entry::None, std::nullopt,
         "Disconnect from the current group before joining another one."},
        {"unknown computer", true, false, false, Entry::None, std::nullopt, "That computer is no longer available"},
        {"group not advertised", true, false, false, Entry::Advertised, "some-group",
         "That group is no longer advertised by this computer."},
        {"another group advertised", true, false, true, Entry::Advertised, "some-group",
         "That group is no longer advertised by this computer."},
        {"a new group asked of a grouped computer", true, false, true, Entry::Advertised, std::nullopt,
         "Choose the advertised group instead of forming a new one."},
        {"advertised identity does not match its key", true, false, false, Entry::WrongKey, std::nullopt,
         "That computer is no longer available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = make_core("Asker");
        auto b = make_core("Approver");
        if (c.asker_grouped) group_together({a, make_core("Third")});
        if (c.approver_grouped) group_together({b, make_core("Third")});
        if (c.entry == Entry::Advertised) advertise(b, a);
        if (c.entry == Entry::WrongKey) {
            PeerEndpoint e;
            e.identity = b->identity();
            e.identity.public_key = identity_of(9).public_key;
            a->peers.write()->insert_or_assign(e.identity.id, e);
        }
        set_ready(c.ready);
        auto before = in_memory(*a);
        auto sends = hub->sent_count();
        EXPECT_EQ(error_of(run(a->request_join(b->identity().id, c.group_id))), c.error);
        set_ready(true);
        EXPECT_EQ(in_memory(*a), before);
        EXPECT_EQ(hub->sent_count(), sends);
        EXPECT_EQ(outgoing(a), 0u);
    }
}

TEST_F(JoinTest, RequestJoinRotatesTheKeyThenSendsTheRequest) {
    auto a = make_core("Asker");
    auto b = make_core("Approver");
    group_together({b, make_core("Third")});
    ASSERT_TRUE(a->add_pending_join(request_from(identity_of(9), std::nullopt, UtcTime::from_wall(time->wall())),
                                    PeerEndpoint{}));
    const auto old_identity = a->identity();
    const auto changes = a->group_changes.load();

    ASSERT_FALSE(ask(a, b).empty());

    const auto me = a->identity();
    EXPECT_NE(me.id, old_identity.id);
    EXPECT_NE(me.public_key, old_identity.public_key);
    EXPECT_TRUE(group::identity_matches_key(me.id, me.public_key));
    auto key = a->static_key.with_read([](const auto& k) { return k; });
    EXPECT_EQ(protocol::encode_key(protocol::public_key_of(key->bytes()).value()), me.public_key);
    EXPECT_GT(a->group_changes.load(), changes);
    EXPECT_EQ(waiting(a), 0u);  // requests waiting here were dropped
    EXPECT_SAVED(a);

    auto sent = hub->sent().back();
    auto* m = std::get_if<protocol::JoinRequestMessage>(&sent.message);
    ASSERT_NE(m, nullptr);
    const auto group = b->group_state().value();
    EXPECT_EQ(m->request.from_device, me);
    EXPECT_EQ(m->request.requested_group_id, group.id);
    EXPECT_EQ(m->request.requested_group_name, "Quiet Harbour");
    EXPECT_EQ(m->request.expires_at, m->request.received_at.plus_seconds(60));
    EXPECT_EQ(m->reply_tcp_port, a->listening_port);
    EXPECT_EQ(m->reply_udp_port, a->udp_port);

    auto entries = a->outgoing_joins.with([](const OutgoingJoins& t) { return t.entries(); });
    EXPECT_EQ(entries.at(m->request.id),
              (OutgoingJoin{b->identity().id, b->identity().public_key, group.id, m->request.expires_at}));
    // The approver holds it, from the new identity.
    auto pending = b->pending_joins.with([](const PendingJoins& t) { return t; });
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.begin()->second.request.from_device, me);
}

TEST_F(JoinTest, UnreachableComputerFailsTheRequestAndKeepsTheNewKey) {
    auto a = make_core("Asker");
    auto b = make_core("Approver");
    advertise(b, a);
    hub->set_unreachable(b, true);
    const auto old_id = a->identity().id;
    auto sent = run(a->request_join(b->identity().id, std::nullopt));
    EXPECT_THAT(error_of(sent), ::testing::StartsWith("could not connect to"));
    EXPECT_EQ(outgoing(a), 0u);
    EXPECT_NE(a->identity().id, old_id);
    EXPECT_SAVED(a);
}

TEST_F(JoinTest, KeyRotationIsRefusedOnceInAGroup) {
    // The state a decision applied between the group test and the rotation leaves.
    auto a = make_core("Asker");
    group_together({a, make_core("Other")});
    const auto before = in_memory(*a);
    const auto changes = a->group_changes.load();
    auto rotated = a->rotate_device_key_outside_group();
    ASSERT_TRUE(rotated);
    EXPECT_EQ(*rotated, KeyRotation::InGroup);
    EXPECT_EQ(in_memory(*a), before);
    EXPECT_EQ(a->group_changes.load(), changes);
    EXPECT_SAVED(a);
}

TEST_F(JoinTest, ApprovalFormsAGroupOfTwo) {
    auto a = make_core("Asker");
    auto b = make_core("Approver");
    const auto id = ask(a, b);
    const auto changes_a = a->group_changes.load();
    const auto changes_b = b->group_changes.load();

    EXPECT_EQ(run(b->respond_to_join_command(id, true)), std::nullopt);

    auto saved = in_memory(*b);
    ASSERT_TRUE(saved.group);
    const GroupState& g = saved.group->state;
    std::vector<std::string> ids;
    for (const auto& m : g.members) ids.push_back(m.id);
    EXPECT_THAT(ids, ElementsAre(b->identity().id, a->identity().id));
    EXPECT_EQ(g.revision, 1u);
    EXPECT_NE(g.name.find(' '), std::string::npos);
    EXPECT_EQ(g.internet, group::new_group_policy(b->identity().id));
    EXPECT_TRUE(g.removed.empty());
    EXPECT_EQ(g.layout.size(), 2u);
    EXPECT_TRUE(saved.needs_group_name);
    EXPECT_FALSE(saved.settings.internet_fallback_enabled);
    EXPECT_EQ(base64url_decode(saved.group->secret).value().size(), 32u);
    EXPECT_GT(b->group_changes.load(), changes_b);

    // The requester took the same group and secret.
    auto joined = in_memory(*a);
    ASSERT_TRUE(joined.group);
    EXPECT_EQ(joined.group->state, g);
    EXPECT_EQ(joined.group->secret, saved.group->secret);
    EXPECT_FALSE(joined.needs_group_name);
    EXPECT_GT(a->group_changes.load(), changes_a);
    EXPECT_EQ(outgoing(a), 0u);
    for (const auto& o : loop.outcomes()) EXPECT_EQ(o.error, "") << o.kind;

    EXPECT_EQ(waiting(b), 0u);
    EXPECT_TRUE(called(b, "show_connection_pulse", a->identity().id));
    EXPECT_TRUE(called(b, "hide_approval", ""));
    EXPECT_TRUE(called(b, "show_main", ""));
    EXPECT_EQ(record_of(*b).count_calls("show_approval"), 1u);  // only when the request came
    EXPECT_SAVED(a);
    EXPECT_SAVED(b);
}

TEST_F(JoinTest, ApprovalAdmitsIntoTheExistingGroupAndTellsEveryMember) {
    auto a = make_core("Asker");
    auto b = make_core("Approver");
    auto c = make_core("Third");
    group_together({b, c});
    b->state.with([](storage::PersistedState& s) { s.needs_group_name = true; });
    const auto id = ask(a, b);

    EXPECT_EQ(run(b->respond_to_join_command(id, true)), std::nullopt);

    auto g = b->group_state().value();
    std::vector<std::string> ids;
    for (const auto& m : g.members) ids.push_back(m.id);
    EXPECT_THAT(ids, ElementsAre(b->identity().id, c->identity().id, a->identity().id));
    EXPECT_EQ(g.revision, 2u);
    EXPECT_EQ(g.layout.size(), 3u);
    EXPECT_TRUE(validate_layout(g.layout));
    EXPECT_FALSE(in_memory(*b).needs_group_name);
    EXPECT_FALSE(called(b, "show_main", ""));
    EXPECT_EQ(a->group_state(), g);
    EXPECT_EQ(c->group_state(), g);  // through the group sync
    for (const auto& o : loop.outcomes()) EXPECT_EQ(o.error, "") << o.kind;
    for (const auto& core : {a, b, c}) EXPECT_SAVED(core);
}

TEST_F(JoinTest, DenialNeedsNoPermissionsApprovalDoes) {
    auto a = make_core("Asker");
    auto b = make_core("Approver");
    const auto denied = ask(a, b);
    set_ready(false);
    EXPECT_EQ(run(b->respond_to_join_command(denied, false)), std::nullopt);
    EXPECT_EQ(waiting(b), 0u);
    EXPECT_EQ(outgoing(a), 0u);  // the denial consumed the request
    EXPECT_TRUE(called(a, "notify", "Connection request denied\nConnection denied"));
    auto decision = std::get<protocol::JoinDecision>(hub->sent().back().message);
    EXPECT_EQ(decision.request_id, denied);
    EXPECT_FALSE(decision.approved);
    EXPECT_EQ(decision.package, std::nullopt);

    set_ready(true);
    const auto kept = ask(a, b);
    set_ready(false);
    EXPECT_EQ(run(b->respond_to_join_command(kept, true)), "Complete system permissions before using Corvane");
    EXPECT_EQ(waiting(b), 1u);
    EXPECT_FALSE(b->group_state());
    set_ready(true);
}

TEST_F(JoinTest, ARefusedAnswerLeavesTheApprovalWindowToSayWhy) {
    auto a = make_core("Asker");
    auto b = make_core("Approver");
    const auto id = ask(a, b);
    advance(std::chrono::seconds(61));
    EXPECT_EQ(run(b->respond_to_join_command(id, true)), "This request has expired");
    EXPECT_FALSE(called(b, "hide_approval", "")) << "the window's page shows the refusal";
    EXPECT_FALSE(b->group_state());

    const auto answered = ask(a, b);
    EXPECT_EQ(run(b->respond_to_join_command(answered, false)), std::nullopt);
    EXPECT_TRUE(called(b, "hide_approval", ""));
}

TEST_F(JoinTest, RequestsExpireSixtySecondsAfterAdmission) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds after;
        bool sweep_first;  // a snapshot's expiry runs before the answer
        const char* error;
    };
    const Case cases[] = {
        {"a nanosecond early", std::chrono::seconds(60) - std::chrono::nanoseconds(1), true, ""},
        {"exactly at expiry", std::chrono::seconds(60), false, "This request has expired"},
        {"swept at expiry", std::chrono::seconds(60), true, "This request has expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = make_core("Asker");
        auto b = make_core("Approver");
        const auto id = ask(a, b);
        advance(c.after);
        if (c.sweep_first) b->expire_requests();
        EXPECT_EQ(error_of(run(b->respond_to_join(id, true))), c.error);
        EXPECT_EQ(waiting(b), 0u);
        EXPECT_EQ(b->group_state().has_value(), *c.error == '\0');
    }
}

TEST_F(JoinTest, ApprovalRefusals) {
    struct Case {
        const char* name;
        bool grouped;  // the approver is in a group when the request comes
        bool names_group;
        // Changes the approver after admission.
        std::function<void(JoinTest&, CorePtr, const DeviceIdentity&)> change;
        const char* error;
        bool kept;
    };
    auto pad = [](std::size_t count, bool fill_grid) {
        return [count, fill_grid](JoinTest&, CorePtr b, const DeviceIdentity&) {
            ASSERT_TRUE(b->update_state([&](storage::PersistedState& s) -> Status {
                auto& g = s.group->state;
                for (std::uint8_t seed = 100; g.members.size() < count; ++seed)
                    g.members.push_back(fixtures::member(seed));
                if (fill_grid) g.layout = default_layout_with_topology(g.members, std::nullopt);
                return {};
            }));
        };
    };
    const Case cases[] = {
        {"tombstoned since", true, true,
         [](JoinTest&, CorePtr b, const DeviceIdentity& r) {
             ASSERT_TRUE(b->update_state([&](storage::PersistedState& s) -> Status {
                 s.group->state.removed.push_back(RemovedMember{r.public_key, 1});
                 return {};
             }));
         },
         "Requester was removed from this group. Update Corvane on it and ask to join again.", false},
        {"64 members", true, true, pad(64, false), "This group already has the maximum of 64 computers", false},
        {"grouped since, no group named", false, false,
         [](JoinTest& t, CorePtr b, const DeviceIdentity&) {
             t.group_together({b, t.make_core("Third")});
         },
         "This computer is already in a different group", true},
        {"named group gone", true, true,
         [](JoinTest&, CorePtr b, const DeviceIdentity&) {
             ASSERT_TRUE(b->update_state([&](storage::PersistedState& s) -> Status {
                 s.group.reset();
                 return {};
             }));
         },
         "The requested group is not available on this computer", true},
        {"identity does not match its key", false, false,
         [](JoinTest&, CorePtr b, const DeviceIdentity&) {
             b->pending_joins.with(
                 [](PendingJoins& t) { t.begin()->second.request.from_device.id = identity_of(60).id; });
         },
         "This computer cannot join the group", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = make_core("Approver");
        if (c.grouped) group_together({b, make_core("Third")});
        const auto requester = identity_of(50);
        auto group = b->group_state();
        auto request = request_from(requester, c.names_group ? std::optional(group->id) : std::nullopt,
                                    UtcTime::from_wall(time->wall()));
        ASSERT_TRUE(b->add_pending_join(request, PeerEndpoint{}));
        c.change(*this, b, requester);
        const auto before = in_memory(*b);
        const auto snaps = snapshots(*b);

        EXPECT_EQ(error_of(run(b->respond_to_join(request.id, true))), c.error);
        EXPECT_EQ(waiting(b), c.kept ? 1u : 0u);
        if (!c.kept) {
            EXPECT_GT(snapshots(*b), snaps);
        }
        EXPECT_EQ(in_memory(*b), before);
        if (c.grouped) {
            EXPECT_SAVED(b);
        }
    }
}

TEST_F(JoinTest, AGroupWhoseGridIsFullAdmitsTheNextComputerWithoutANode) {
    auto a = make_core("Asker");
    auto b = make_core("Approver");
    group_together({b, make_core("Third")});
    ASSERT_TRUE(b->update_state([&](storage::PersistedState& s) -> Status {
        auto& g = s.group->state;
        for (std::uint8_t seed = 100; g.members.size() < 25; ++seed) g.members.push_back(fixtures::member(seed));
        g.layout = default_layout_with_topology(g.members, std::nullopt);
        return {};
    }));
    ASSERT_EQ(b->group_state()->layout.size(), 25u);
    const auto id = ask(a, b);
    EXPECT_EQ(run(b->respond_to_join_command(id, true)), std::nullopt);
    const auto g = b->group_state().value();
    EXPECT_EQ(g.members.size(), 26u);
    EXPECT_EQ(find_node(g.layout, a->identity().id), nullptr);
    EXPECT_EQ(g.layout.size(), 25u);
    EXPECT_TRUE(validate_layout(g.layout));
    EXPECT_EQ(a->group_state(), g);
}

TEST_F(JoinTest, ApprovalOfAMemberSendsTheGroupAgain) {
    auto b = make_core("Approver");
    auto c = make_core("Member");
    group_together({b, c});
    b->state.with([](storage::PersistedState& s) { s.needs_group_name = true; });
    const auto group = b->group_state().value();
    const auto changes = b->group_changes.load();
    auto request = request_from(c->identity(), group.id, UtcTime::from_wall(time->wall()));
    PeerEndpoint reply;
    reply.identity = c->identity();
    reply.tcp_port = c->listening_port;
    ASSERT_TRUE(b->add_pending_join(request, reply));

    EXPECT_TRUE(run(b->respond_to_join(request.id, true)));
    EXPECT_EQ(b->group_state(), group);  // no revision step
    EXPECT_FALSE(in_memory(*b).needs_group_name);
    EXPECT_GT(b->group_changes.load(), changes);
    EXPECT_SAVED(b);
    auto decisions = hub->sent();
    auto it = std::find_if(decisions.begin(), decisions.end(),
                           [](const auto& s) { return std::holds_alternative<protocol::JoinDecision>(s.message); });
    ASSERT_NE(it, decisions.end());
    EXPECT_EQ(std::get<protocol::JoinDecision>(it->message).package->group, group);
}

TEST_F(JoinTest, UndeliveredApprovalKeepsTheRequestAndResendsTheSameGroup) {
    auto a = make_core("Asker");
    auto b = make_core("Approver");
    const auto id = ask(a, b);
    hub->set_unreachable(a, true);
    EXPECT_THAT(error_of(run(b->respond_to_join(id, true))), ::testing::StartsWith("could not connect to"));
    auto formed = b->group_state().value();
    EXPECT_EQ(formed.members.size(), 2u);  // saved, though not delivered
    EXPECT_EQ(waiting(b), 1u);
    EXPECT_SAVED(b);

    // The request names no group, and this computer is now in one: it was
    // formed for this requester, so approving again delivers it.
    hub->set_unreachable(a, false);
    EXPECT_TRUE(run(b->respond_to_join(id, true)));
    EXPECT_EQ(b->group_state(), formed);
    EXPECT_TRUE(in_memory(*b).needs_group_name);
    EXPECT_EQ(a->group_state(), formed);
    EXPECT_EQ(waiting(b), 0u);
    EXPECT_SAVED(a);
    EXPECT_SAVED(b);
}

TEST_F(JoinTest, DecisionsAreMatchedToTheRequestAndItsTarget) {
    auto a = make_core("Asker");
    auto b = make_core("Approver");
    auto other = make_core("Other");
    const auto id = ask(a, b);
    auto denial = [&](const CorePtr& from) {
        return protocol::JoinDecision{id, false, "Connection denied", std::nullopt, from->identity(), 1, 2};
    };

    // Another computer's answer leaves the request for the genuine one.
    EXPECT_EQ(error_of(run(a->accept_join_decision(denial(other), key_of(other)))),
              "join decision came from a different computer");
    EXPECT_EQ(outgoing(a), 1u);
    auto no_package = denial(b);
    no_package.approved = true;
    EXPECT_EQ(error_of(run(a->accept_join_decision(no_package, key_of(b)))),
              "approved request did not include the group");
    EXPECT_EQ(outgoing(a), 1u);

    ASSERT_EQ(run(b->respond_to_join_command(id, true)), std::nullopt);
    ASSERT_TRUE(a->group_state());
    EXPECT_EQ(error_of(run(a->accept_join_decision(denial(b), key_of(b)))),
              "join decision does not answer a request from this computer");

    // Late, and after joining a group.
    auto late = make_core("Late");
    const auto late_id = ask(late, other);
    advance(std::chrono::seconds(60));
    auto answer = denial(other);
    answer.request_id = late_id;
    EXPECT_EQ(error_of(run(late->accept_join_decision(answer, key_of(other)))),
              "join decision arrived after the request expired");
    EXPECT_EQ(outgoing(late), 0u);

    auto joined = make_core("Joined");
    const auto joined_id = ask(joined, other);
    group_together({joined, make_core("Elsewhere")});
    auto approval = denial(other);
    approval.request_id = joined_id;
    approval.approved = true;
    approval.package = joined->group_package();
    EXPECT_EQ(error_of(run(joined->accept_join_decision(approval, key_of(other)))),
              "join decision arrived after joining a group");
}

TEST_F(JoinTest, IncomingRequestChecks) {
    struct Case {
        const char* name;
        bool grouped;
        std::function<void(JoinRequest&, const GroupState*)> change;
        const char* error;
    };
    const Case cases[] = {
        {"permissions missing", false, [this](JoinRequest&, const GroupState*) { set_ready(false); },
         "Complete system permissions before using Corvane"},
        {"identity does not match its key", false,
         [](JoinRequest& r, const GroupState*) { r.from_device.id = identity_of(61).id; },
         "connection request has an invalid identity"},
        {"group named, none here", false, [](JoinRequest& r, const GroupState*) { r.requested_group_id = "g"; },
         "requested group is not available"},
        {"no group named", true, [](JoinRequest&, const GroupState*) {}, "requester must join the current group"},
        {"another group named", true, [](JoinRequest& r, const GroupState*) { r.requested_group_id = "g"; },
         "requested group does not match"},
        {"tombstoned", true,
         [](JoinRequest& r, const GroupState* g) {
             r.requested_group_id = g->id;
             r.from_device = identity_of(62);
         },
         "This computer was removed from the group. Update Corvane and ask to join again."},
        {"expired", false, [](JoinRequest& r, const GroupState*) { r.expires_at = r.received_at; },
         "connection request already expired"},
        {"admitted", true, [](JoinRequest& r, const GroupState* g) { r.requested_group_id = g->id; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_ready(true);
        auto b = make_core("Approver");
        if (c.grouped) {
            group_together({b, make_core("Third")});
            b->state.with([](storage::PersistedState& s) {
                s.group->state.removed.push_back(RemovedMember{identity_of(62).public_key, 1});
            });
        }
        auto group = b->group_state();
        auto request = request_from(identity_of(63), std::nullopt, UtcTime::from_wall(time->wall()));
        c.change(request, group ? &*group : nullptr);
        const auto snaps = snapshots(*b);
        EXPECT_EQ(error_of(b->add_pending_join(request, PeerEndpoint{})), c.error);
        const bool admitted = *c.error == '\0';
        EXPECT_EQ(waiting(b), admitted ? 1u : 0u);
        EXPECT_EQ(record_of(*b).count_calls("show_approval"), admitted ? 1u : 0u);
        EXPECT_EQ(snapshots(*b), snaps + (admitted ? 1 : 0));
    }
    set_ready(true);
}

// Local-network presence: the time rules of the peer table, discovery and
// authenticated contact, pause reports, display lists and group pushes.

#include "core/tests/core_fixture.hpp"

#include <gmock/gmock.h>

namespace corvane::core::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(PresenceRules, BackOffDoublesFromFifteenSecondsUpToFiveMinutes) {
    std::vector<std::int64_t> waits;
    for (std::uint32_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 4294967295u}) waits.push_back(lan_backoff(n).count());
    EXPECT_THAT(waits, ElementsAre(15, 30, 60, 120, 240, 300, 300, 300, 300));
}

TEST(PresenceRules, LimiterGrantsAgainOnlyAfterThirtyWholeSeconds) {
    AntiEntropyLimiter limiter;
    MonoTime t0(std::chrono::hours(5));
    EXPECT_TRUE(limiter.try_acquire("peer", t0));
    EXPECT_FALSE(limiter.try_acquire("peer", t0 + 29'999ms));
    EXPECT_TRUE(limiter.try_acquire("other", t0 + 29'999ms));
    EXPECT_TRUE(limiter.try_acquire("peer", t0 + 30s));
    limiter.remove("peer");
    EXPECT_TRUE(limiter.try_acquire("peer", t0 + 30s));
}

using PresenceTest = GroupedPair;

TEST_F(PresenceTest, FreshnessEndsOneNanosecondAfterSixteenSeconds) {
    auto stranger = fixed_key(9);
    EXPECT_FALSE(me->is_lan_fresh(stranger.id));
    me->note_discovered_peer(discovered(stranger, "Stranger"));
    EXPECT_FALSE(me->is_lan_fresh(stranger.id));  // seen, but never in contact
    ASSERT_TRUE(me->mark_peer_alive(stranger.id, 12));
    EXPECT_EQ(entry(stranger.id).latency_ms, 12u);
    advance(16s);
    EXPECT_TRUE(me->is_lan_fresh(stranger.id));
    advance(1ns);
    EXPECT_FALSE(me->is_lan_fresh(stranger.id));
}

TEST_F(PresenceTest, FailuresBackOffUntilAuthenticatedAgain) {
    const auto& id = member_key.id;
    me->note_discovered_peer(discovered(member_key, "Member"));
    me->record_lan_failure(id);
    advance(15s - 1ns);
    EXPECT_TRUE(me->lan_failure_active(id));
    advance(1ns);
    EXPECT_FALSE(me->lan_failure_active(id));  // at the end itself

    me->record_lan_failure(id);  // after an expired back-off: the second step, 30 s
    advance(29s);
    EXPECT_TRUE(me->lan_failure_active(id));
    advance(1s);
    EXPECT_FALSE(me->lan_failure_active(id));

    ASSERT_TRUE(me->mark_lan_authenticated(id, entry(id).main_place(), 4));
    me->record_lan_failure(id);
    advance(15s);
    EXPECT_FALSE(me->lan_failure_active(id));  // counting started over

    // Probes of an unknown computer touch nothing, the failure entry included.
    auto unknown = fixed_key(8).id;
    me->record_lan_failure(unknown);
    EXPECT_FALSE(me->mark_peer_alive(unknown, 1));
    EXPECT_FALSE(me->mark_lan_authenticated(unknown, LanAddress{}, 1));
    EXPECT_TRUE(me->lan_failure_active(unknown));
}

TEST_F(PresenceTest, NearbyHoldsABoundedNumberOfStrangersTheOldestGoingFirstAndMembersStay) {
    me->note_discovered_peer(discovered(member_key, "Member"));
    // Beacons and join requests alike, one stranger a millisecond.
    std::vector<std::string> strangers;
    auto stranger_seen = [&](std::uint8_t seed) {
        advance(1ms);
        const auto peer = discovered(fixed_key(seed), "Stranger");
        if (seed % 2) me->note_discovered_peer(peer);
        else me->note_authenticated_peer(peer);
        return peer.identity.id;
    };
    for (std::uint8_t seed = 10; seed < 10 + kMaxNearbyStrangers + 6; ++seed) strangers.push_back(stranger_seen(seed));
    auto size = [&] { return me->peers.with_read([](const PeerTable& t) { return t.size(); }); };
    EXPECT_EQ(size(), kMaxNearbyStrangers + 1);
    EXPECT_TRUE(me->endpoint(member_key.id)) << "the member, seen before them all, went";
    for (std::size_t i = 0; i < strangers.size(); ++i) EXPECT_EQ(me->endpoint(strangers[i]).has_value(), i >= 6) << i;

    // One seen again is the newest: the next newcomer takes another's place.
    stranger_seen(16);
    stranger_seen(200);
    EXPECT_TRUE(me->endpoint(strangers[6]));
    EXPECT_FALSE(me->endpoint(strangers[7]));
    EXPECT_EQ(size(), kMaxNearbyStrangers + 1);
}

TEST_F(PresenceTest, DiscoveryRefusesThisComputerAndForgedIdentities) {
    auto emitted = snapshots(*me);
    auto own = fixed_key(1);
    me->note_discovered_peer(discovered(own, "Me"));
    auto forged = discovered(fixed_key(9), "Forged");
    forged.identity.id = fixed_key(8).id;
    me->note_discovered_peer(forged);
    EXPECT_FALSE(me->endpoint(own.id));
    EXPECT_FALSE(me->endpoint(forged.identity.id));
    EXPECT_EQ(snapshots(*me), emitted);
}

// A rotation leaves this computer's old advertisement around for a while (a
// beacon in flight, an mDNS answer); taken as a peer, the heartbeat would
// probe this computer itself every pass.
TEST_F(CoreFixture, IdentitiesThatKeyRotationsReplacedAreStillThisComputer) {
    auto core = make_core("Desk", 1);
    auto first = discovered(fixed_key(1), "Desk");
    ASSERT_EQ(core->rotate_device_key_outside_group().value(), KeyRotation::Rotated);
    auto second = first;
    second.identity = core->identity();
    ASSERT_EQ(core->rotate_device_key_outside_group().value(), KeyRotation::Rotated);

    auto emitted = snapshots(*core);
    for (const auto* own : {&first, &second}) {
        SCOPED_TRACE(own->identity.id);
        core->note_discovered_peer(*own);
        core->note_authenticated_peer(*own);
        EXPECT_FALSE(core->endpoint(own->identity.id));
    }
    EXPECT_EQ(snapshots(*core), emitted);
    EXPECT_TRUE(core->snapshot().nearby_devices.empty());

    auto stranger = discovered(fixed_key(9), "Stranger");
    core->note_discovered_peer(stranger);
    EXPECT_TRUE(core->endpoint(stranger.identity.id));
}

TEST_F(PresenceTest, ANonMemberKeepsItsContactOnlyAtTheSamePlace) {
    auto stranger = fixed_key(9);
    auto record = discovered(stranger, "Stranger", IpAddress::v4(192, 168, 1, 20), 40123);
    me->note_discovered_peer(record);
    ASSERT_TRUE(me->mark_peer_alive(stranger.id, 7));
    auto contact = entry(stranger.id).last_lan_contact;

    advance(1s);
    me->note_discovered_peer(record);
    EXPECT_EQ(entry(stranger.id).last_lan_contact, contact);
    EXPECT_EQ(entry(stranger.id).latency_ms, 7u);
    EXPECT_EQ(entry(stranger.id).last_seen, time->mono());

    record.tcp_port = 40124;
    me->note_discovered_peer(record);
    EXPECT_EQ(entry(stranger.id).last_lan_contact, std::nullopt);
    EXPECT_EQ(entry(stranger.id).latency_ms, 7u);
    EXPECT_EQ(entry(stranger.id).tcp_port, 40124);
}

TEST_F(PresenceTest, AMemberIsRecordedFromTheGroupAndMovesOnlyAfterAProbe) {
    auto advertised = discovered(member_key, "Advertised name", IpAddress::v4(10, 0, 0, 5), 41000);
    advertised.group_id = "other-group";
    advertised.group_name = "Other";
    advertised.group_member_count = 3;
    me->note_discovered_peer(advertised);
    auto first = entry(member_key.id);
    EXPECT_EQ(first.identity.name, "Member");
    EXPECT_EQ(first.identity.platform, Platform::Macos);
    EXPECT_EQ(first.group_id, std::nullopt);
    EXPECT_EQ(first.group_member_count, 0u);
    EXPECT_EQ(first.last_lan_contact, std::nullopt);

    auto moved = advertised;
    moved.address = IpAddress::v4(10, 0, 0, 6);
    me->note_discovered_peer(moved);
    auto targets = me->member_probe_targets(member_key.id);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].address, advertised.address);
    EXPECT_EQ(targets[1].address, moved.address);
    EXPECT_EQ(me->member_lan_endpoint(member_key.id)->address, advertised.address);

    me->note_discovered_peer(advertised);  // the main place again clears the other one
    EXPECT_EQ(me->member_probe_targets(member_key.id).size(), 1u);

    me->note_discovered_peer(moved);
    ASSERT_TRUE(me->mark_lan_authenticated(member_key.id, me->member_probe_targets(member_key.id)[1].main_place(), 3));
    targets = me->member_probe_targets(member_key.id);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].address, moved.address);
    EXPECT_EQ(targets[0].identity.public_key, member_key.text);
}

TEST_F(PresenceTest, BecomingFreshGreetsAMemberOnceWithAPulseAndAPush) {
    me->note_discovered_peer(discovered(member_key, "Member"));
    EXPECT_EQ(record_of(*me).count_calls("show_connection_pulse"), 0u);
    auto place = entry(member_key.id).main_place();

    ASSERT_TRUE(me->mark_lan_authenticated(member_key.id, place, 2));
    ASSERT_TRUE(hub->wait_sent(1));
    ASSERT_TRUE(me->mark_lan_authenticated(member_key.id, place, 2));  // stays fresh: nothing new
    settle();
    EXPECT_EQ(record_of(*me).count_calls("show_connection_pulse"), 1u);
    auto sent = hub->sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& sync = std::get<protocol::GroupSync>(sent[0].message);
    EXPECT_EQ(sync.sender, me->identity());
    EXPECT_EQ(sync.reply_tcp_port, me->listening_port);
    EXPECT_EQ(sync.reply_udp_port, me->udp_port);
    EXPECT_EQ(sync.package, *me->group_package());
}

TEST_F(PresenceTest, GroupPushesAreSpacedUnlessOneFails) {
    const auto& id = member_key.id;
    me->request_anti_entropy(id);
    ASSERT_TRUE(hub->wait_sent(1));
    me->request_anti_entropy(id);
    advance(29s);
    me->request_anti_entropy(id);
    settle();
    EXPECT_EQ(hub->sent_count(), 1u);
    advance(1s);
    me->request_anti_entropy(id);
    ASSERT_TRUE(hub->wait_sent(2));

    // A failed push frees the slot at once.
    advance(30s);
    hub->set_unreachable(member, true);
    me->request_anti_entropy(id);
    ASSERT_TRUE(hub->wait_sent(3));
    settle();
    hub->set_unreachable(member, false);
    me->request_anti_entropy(id);
    ASSERT_TRUE(hub->wait_sent(4));
    settle();
    EXPECT_TRUE(hub->sent()[3].delivered);

    // Never to this computer, a non-member, or without a group.
    me->request_anti_entropy(me->identity().id);
    me->request_anti_entropy(fixed_key(9).id);
    auto alone = make_core("Alone", 5);
    alone->request_anti_entropy(id);
    settle();
    EXPECT_EQ(hub->sent_count(), 4u);
}

TEST_F(PresenceTest, AuthenticatedContactRefreshesTheMainPlaceOrNotesAnother) {
    auto record = discovered(member_key, "Member", IpAddress::v4(10, 0, 0, 5), 41000);
    me->note_discovered_peer(record);
    me->note_authenticated_lan_contact(member_key.id, member_key.public_key, record.address);
    ASSERT_TRUE(me->is_lan_fresh(member_key.id));
    auto contact = entry(member_key.id).last_lan_contact;

    advance(1'999ms);
    me->note_authenticated_lan_contact(member_key.id, member_key.public_key, record.address);
    EXPECT_EQ(entry(member_key.id).last_lan_contact, contact);  // within 2 s: no change
    advance(1ms);
    me->note_authenticated_lan_contact(member_key.id, member_key.public_key, record.address);
    EXPECT_EQ(entry(member_key.id).last_lan_contact, time->mono());

    me->note_authenticated_lan_contact(member_key.id, member_key.public_key, IpAddress::v4(10, 0, 0, 9));
    auto noted = entry(member_key.id);
    ASSERT_TRUE(noted.alternate);
    EXPECT_EQ(*noted.alternate, (LanAddress{IpAddress::v4(10, 0, 0, 9), 41000, 41001}));
    EXPECT_EQ(noted.last_lan_contact, time->mono());

    // A key that is not a trusted member's changes nothing.
    auto stranger = fixed_key(9);
    me->note_discovered_peer(discovered(stranger, "Stranger"));
    me->note_authenticated_lan_contact(stranger.id, stranger.public_key, IpAddress::v4(127, 0, 0, 2));
    EXPECT_FALSE(me->is_lan_fresh(stranger.id));
}

TEST_F(PresenceTest, APlaceThatWasReachedReplacesTheEntry) {
    auto record = discovered(member_key, "Member", IpAddress::v4(10, 0, 0, 5), 41000);
    me->note_discovered_peer(record);
    me->note_discovered_peer([&] {
        auto moved = record;
        moved.address = IpAddress::v4(10, 0, 0, 6);
        return moved;
    }());
    ASSERT_TRUE(me->mark_peer_alive(member_key.id, 9));
    me->record_lan_failure(member_key.id);

    auto authenticated = discovered(member_key, "Member", IpAddress::v4(10, 0, 0, 7), 42000);
    me->note_authenticated_peer(authenticated);
    auto now = entry(member_key.id);
    EXPECT_EQ(now.address, IpAddress::v4(10, 0, 0, 7));
    EXPECT_EQ(now.latency_ms, 9u);
    EXPECT_EQ(now.alternate, std::nullopt);
    EXPECT_EQ(now.last_lan_contact, time->mono());
    EXPECT_FALSE(me->lan_failure_active(member_key.id));

    me->note_authenticated_peer(discovered(fixed_key(1), "Me"));  // this computer: dropped
    EXPECT_FALSE(me->endpoint(fixed_key(1).id));
}

// A member tells where it listens in its own messages (reply ports); a
// place that never answers, or a port of 0, must not cut it off. What a
// computer that is not a member tells replaces its entry at once.
TEST_F(PresenceTest, APlaceAMemberToldIsTakenOnlyOnceItAnswers) {
    auto record = discovered(member_key, "Member", IpAddress::v4(10, 0, 0, 5), 41000);
    me->note_discovered_peer(record);
    ASSERT_TRUE(me->mark_lan_authenticated(member_key.id, record.main_place(), 9));
    me->record_lan_failure(member_key.id);
    const auto at = [&](std::uint8_t last, std::uint16_t port) {
        return discovered(member_key, "Member", IpAddress::v4(10, 0, 0, last), port);
    };
    auto places = [&] {
        std::vector<std::string> out;
        for (const auto& t : me->member_probe_targets(member_key.id))
            out.push_back(fmt::format("{}:{}", t.address.to_string(), t.tcp_port));
        return out;
    };

    // A told place is probed at once, at most once a heartbeat period.
    EXPECT_TRUE(me->note_authenticated_peer(at(7, 42000), PlaceProof::Told)) << "not probed at once";
    EXPECT_THAT(places(), ElementsAre("10.0.0.5:41000", "10.0.0.7:42000")) << "the place that answers stays first";
    EXPECT_EQ(entry(member_key.id).latency_ms, 9u);
    EXPECT_EQ(entry(member_key.id).last_lan_contact, time->mono());
    EXPECT_FALSE(me->lan_failure_active(member_key.id));
    EXPECT_FALSE(me->note_authenticated_peer(at(7, 0), PlaceProof::Told));
    EXPECT_THAT(places(), ElementsAre("10.0.0.5:41000", "10.0.0.7:42000")) << "a port of 0 is no place";
    EXPECT_FALSE(me->note_authenticated_peer(at(7, 1), PlaceProof::Told)) << "probed twice within 4 s";
    advance(4s);
    EXPECT_TRUE(me->note_authenticated_peer(at(7, 42000), PlaceProof::Told));
    ASSERT_TRUE(me->mark_lan_authenticated(member_key.id, at(7, 42000).main_place(), std::nullopt));
    EXPECT_THAT(places(), ElementsAre("10.0.0.7:42000")) << "the new place answered";
    EXPECT_EQ(entry(member_key.id).latency_ms, 9u) << "a connection without a latency changed it";
    advance(4s);
    EXPECT_FALSE(me->note_authenticated_peer(at(7, 42000), PlaceProof::Told)) << "the place it answers at probed";

    advance(17s);  // the place it was known at no longer answers
    EXPECT_FALSE(me->note_authenticated_peer(at(8, 43000), PlaceProof::Told));
    EXPECT_THAT(places(), ElementsAre("10.0.0.8:43000"));
    advance(17s);
    me->note_authenticated_peer(at(9, 0), PlaceProof::Told);
    EXPECT_THAT(places(), ElementsAre("10.0.0.8:43000"));

    auto stranger = fixed_key(9);
    me->note_discovered_peer(discovered(stranger, "Stranger", IpAddress::v4(10, 0, 0, 5), 41000));
    ASSERT_TRUE(me->mark_peer_alive(stranger.id, 2));
    me->note_authenticated_peer(discovered(stranger, "Stranger", IpAddress::v4(10, 0, 0, 7), 42000), PlaceProof::Told);
    EXPECT_EQ(entry(stranger.id).tcp_port, 42000);
}

TEST_F(PresenceTest, PauseReportsOfMembersEmitOnlyWhenTheFlagChanges) {
    auto emitted = snapshots(*me);
    me->note_authenticated_pause(member_key.id, std::nullopt);
    me->note_authenticated_pause(fixed_key(9).id, true);
    EXPECT_EQ(snapshots(*me), emitted);
    EXPECT_TRUE(me->peer_pauses.with_read([](auto& t) { return t.empty(); }));

    me->note_authenticated_pause(member_key.id, true);
    advance(3s);
    me->note_authenticated_pause(member_key.id, true);
    EXPECT_EQ(snapshots(*me), emitted + 1);
    EXPECT_EQ(me->peer_pauses.with_read([&](auto& t) { return t.at(member_key.id).received; }), time->mono());
    me->note_authenticated_pause(member_key.id, false);
    EXPECT_EQ(snapshots(*me), emitted + 2);
}

TEST_F(PresenceTest, AHeartbeatPutsAMembersDisplaysIntoTheSavedLayout) {
    auto layout = [&] { return me->group_state()->layout; };
    auto before = layout();
    me->apply_authenticated_heartbeat(member_key.id, false, {});
    EXPECT_EQ(layout(), before);
    EXPECT_TRUE(me->peer_pauses.with_read([&](auto& t) { return t.contains(member_key.id); }));

    std::vector<DisplayInfo> two{{"1", "Left", 0, 0, 2560, 1440, true}, {"2", "Right", 1, 0, 1920, 1080, false}};
    me->apply_authenticated_heartbeat(member_key.id, std::nullopt, two);
    auto after = layout();
    auto it =
        std::find_if(after.begin(), after.end(), [&](const LayoutNode& n) { return n.device_id == member_key.id; });
    ASSERT_NE(it, after.end());
    EXPECT_EQ(it->displays, two);
    EXPECT_EQ(it->width, 2);
    EXPECT_EQ(me->store.load_or_create()->group->state.layout, after);  // saved

    auto stranger = fixed_key(9);
    EXPECT_EQ(me->apply_display_topology(stranger.id, two).value(), false);
}

}  // namespace
}  // namespace corvane::core::testing

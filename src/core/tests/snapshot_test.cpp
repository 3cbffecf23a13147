// The view state: its compact JSON for a fixed core state, and the rules by
// which the peer table, the pause reports and the relay fill it.

#include "core/tests/core_fixture.hpp"


#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

namespace corvane::core::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using SnapshotTest = CoreFixture;

std::string expected_text(std::uint16_t listening_port) {
    const char* root = std::getenv("CORVANE_TEST_SOURCE_DIR");
    std::ifstream in(std::filesystem::path(root ? root : ".") / "src/core/tests/snapshot_expected.json");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::string slot = "\"{listeningPort}\"";
    if (auto at = text.find(slot); at != std::string::npos)
        text.replace(at, slot.size(), std::to_string(listening_port));
    return text;
}

// True when white space appears outside the JSON text's strings.
bool whitespace_between_tokens(std::string_view json) {
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            return true;
        }
    }
    return false;
}

const GroupMember& member_named(const AppSnapshot& s, std::string_view name) {
    for (const auto& m : s.group->members)
        if (m.name == name) return m;
    throw std::runtime_error("no such member");
}

TEST_F(SnapshotTest, AFixedStateIsWrittenExactlyAsExpected) {
    auto me = make_core("Studio", 1);
    auto attic = make_core("Attic", 2);
    auto kitchen = make_core("Kitchen", 3);
    group_together({me, attic, kitchen});
    fakes::permissions_of(*me).set_local_network(CapabilityStatus::Ready);

    auto attic_entry = discovered(fixed_key(2), "Attic", IpAddress::v4(192, 168, 1, 20), 40123);
    me->note_authenticated_peer(attic_entry);
    ASSERT_TRUE(me->mark_peer_alive(fixed_key(2).id, 7));
    me->note_authenticated_pause(fixed_key(2).id, true);
    relay_of(*me).note_presence(fixed_key(3).id, true);

    auto bravo = discovered(fixed_key(9), "bravo", IpAddress::v4(192, 168, 1, 30), 40200);
    bravo.group_id = "2c9d5e60-1111-4222-8333-944455556666";
    bravo.group_name = "Bravo Group";
    bravo.group_member_count = 2;
    bravo.paused = true;
    me->note_discovered_peer(bravo);
    auto alpha = discovered(fixed_key(10), "Alpha", *IpAddress::parse("fe80::1"), 40300);
    alpha.group_id = bravo.group_id;
    alpha.group_name = "Bravo Group (renamed)";
    me->note_discovered_peer(alpha);
    advance(1500ms);

    auto requester = fixed_key(11);
    auto now = UtcTime::from_wall(time->wall());
    JoinRequest request{"5b0f1c8e-7a6d-4c3b-9e2f-1a0b9c8d7e6f",
                        DeviceIdentity{requester.id, "Guest", Platform::Windows, requester.text},
                        std::string("9a3e2b71-4c5d-4e6f-8a9b-0c1d2e3f4a5b"),
                        std::string("Quiet Harbour"),
                        now,
                        now.plus_seconds(60)};
    me->pending_joins.with([&](PendingJoins& t) { t.emplace(request.id, PendingJoin{request, {}}); });

    me->runtime.with([&](RuntimeInternal& r) {
        r.routes[fixed_key(1).id] =
            InputRoute{fixed_key(1).id, fixed_key(2).id, "0e5d4c3b-2a19-4876-9543-210fedcba987", true};
        r.video_lease = protocol::VideoLease{
            "7f3e2d1c-0b9a-4876-8543-210fedcba987", fixed_key(1).id, fixed_key(2).id, "Attic", true, true, 24.5, 31};
    });
    me->set_error("Remote view stopped: the video connection ended");
    me->input_events_sent = 12;
    me->input_events_received = 3;
    me->pointer_events_injected = 2;
    me->video_frames_received = 40;
    me->last_video_frame_at_ms = 1'767'225'601'000;
    me->discovery_active = true;

    auto json = codec::to_json(me->snapshot());
    EXPECT_EQ(json, expected_text(me->listening_port));
}

TEST_F(SnapshotTest, WithNothingAroundEveryKeyIsStillWritten) {
    auto core = make_core("Alone", 4);
    auto json = codec::to_json(core->snapshot());
    for (const char* part : {"\"group\":null", "\"nearbyDevices\":[]", "\"nearbyGroups\":[]", "\"pendingRequests\":[]",
                             "\"connectedPeerIds\":[]", "\"activeRoutes\":[]", "\"videoLease\":null",
                             "\"lastError\":null", "\"lastVideoFrameAtMs\":null", "\"relayStatus\":\"disabled\"",
                             "\"relayError\":null", "\"peerConnectionPaths\":{}", "\"needsGroupName\":false"}) {
        EXPECT_NE(json.find(part), std::string::npos) << part;
    }
    EXPECT_FALSE(whitespace_between_tokens(json));
}

TEST_F(SnapshotTest, NearbyComputersAgeOutAfterSixteenSecondsAndSortWithoutCase) {
    auto core = make_core("Me", 1);
    auto add = [&](std::uint8_t seed, std::string name, std::optional<std::string> group,
                   std::optional<std::string> group_name, std::uint64_t count) {
        auto e = discovered(fixed_key(seed), std::move(name));
        e.group_id = std::move(group);
        e.group_name = std::move(group_name);
        e.group_member_count = count;
        core->note_discovered_peer(e);
    };
    add(10, "charlie", "g-1", "One", 2);
    add(11, "Bravo", "g-1", "One", 4);
    add(12, "alpha", "g-1", "One", 0);
    add(13, "delta", "g-2", std::nullopt, 5);  // a group id without a name: no group entry
    add(14, "Echo", "g-0", "Zero", 0);

    auto snap = core->snapshot();
    std::vector<std::string> names;
    for (const auto& d : snap.nearby_devices) names.push_back(d.name);
    EXPECT_THAT(names, ElementsAre("alpha", "Bravo", "charlie", "delta", "Echo"));
    ASSERT_EQ(snap.nearby_groups.size(), 2u);
    EXPECT_EQ(snap.nearby_groups[0], (NearbyGroup{"g-0", "Zero", 1, 1, fixed_key(14).id, {"Echo"}}));
    EXPECT_EQ(snap.nearby_groups[1].online_members, 3u);
    EXPECT_EQ(snap.nearby_groups[1].total_members, 4u);
    EXPECT_EQ(snap.nearby_groups[1].member_names.size(), 3u);

    advance(16s);
    snap = core->snapshot();
    EXPECT_TRUE(snap.nearby_devices[0].online);
    EXPECT_EQ(snap.nearby_devices[0].last_seen_ms, 16000u);
    EXPECT_EQ(snap.nearby_groups.size(), 2u);
    advance(1ms);
    snap = core->snapshot();
    EXPECT_FALSE(snap.nearby_devices[0].online);
    EXPECT_EQ(snap.nearby_devices[0].last_seen_ms, 16001u);
    EXPECT_THAT(snap.nearby_groups, IsEmpty());
}

// A beacon, a heartbeat pass or a prune asks for an emission whether or not
// anything changed: the windows get a snapshot only when it differs from the
// last one sent, ages aside, and at once when it does.
TEST_F(SnapshotTest, OnlyASnapshotThatDiffersFromTheLastSentIsEmitted) {
    auto core = make_core("Me", 1);
    auto last_sent = [&] {
        std::string payload;
        for (const auto& e : record_of(*core).events())
            if (e.name == kSnapshotEvent) payload = e.payload;
        return payload;
    };
    core->note_discovered_peer(discovered(fixed_key(10), "Attic"));
    core->emit_snapshot();
    const auto sent = snapshots(*core);
    ASSERT_NE(last_sent().find(R"("online":true)"), std::string::npos) << last_sent();

    core->emit_snapshot();
    advance(5s);  // the age moves, nothing else
    core->emit_snapshot();
    core->note_discovered_peer(discovered(fixed_key(10), "Attic"));  // seen again, as a beacon tells
    core->emit_snapshot();
    // Input and frames go by: their counters are shown nowhere, and a page
    // that got each beacon's snapshot while they move would redraw itself.
    core->input_events_received.fetch_add(125);
    core->pointer_events_injected.fetch_add(120);
    core->input_events_sent.fetch_add(3);
    core->video_frames_sent.fetch_add(8);
    core->emit_snapshot();
    EXPECT_EQ(snapshots(*core), sent);

    advance(17s);  // no longer online: the next emission shows it
    core->emit_snapshot();
    EXPECT_EQ(snapshots(*core), sent + 1);
    EXPECT_NE(last_sent().find(R"("online":false,"lastSeenMs":17000)"), std::string::npos) << last_sent();

    core->set_route(fixed_key(10).id);
    EXPECT_EQ(snapshots(*core), sent + 2);
    EXPECT_NE(last_sent().find(fixed_key(10).id + R"(","routeId")"), std::string::npos) << last_sent();
    core->emit_snapshot();
    EXPECT_EQ(snapshots(*core), sent + 2);
}

TEST_F(SnapshotTest, AComputerSeenWithANewIdentityIsListedOnceUnderIt) {
    auto core = make_core("Me", 1);
    const auto place = IpAddress::v4(10, 77, 0, 5);
    auto old_identity = discovered(fixed_key(20), "Guest", place, 40100);
    old_identity.group_id = "g-1";
    old_identity.group_name = "Left Behind";
    core->note_discovered_peer(old_identity);
    // Another program on the same computer, on its own port.
    core->note_discovered_peer(discovered(fixed_key(22), "Second", place, 40200));
    advance(1s);
    // The computer asks to join under its new key, from the same place.
    core->note_authenticated_peer(discovered(fixed_key(21), "Guest", place, 40100));

    auto snap = core->snapshot();
    std::vector<std::string> ids;
    for (const auto& d : snap.nearby_devices) ids.push_back(d.id);
    EXPECT_THAT(ids, ElementsAre(fixed_key(21).id, fixed_key(22).id));
    EXPECT_THAT(snap.nearby_groups, IsEmpty()) << "the old identity's group went with it";
    EXPECT_TRUE(core->endpoint(fixed_key(20).id)) << "the table keeps it until it is pruned";
}

TEST_F(SnapshotTest, MembersTakeTheirStatusFromMatchingEntriesReportsAndTheRelay) {
    auto me = make_core("Me", 1);
    auto lan = make_core("Lan", 2);
    auto relayed = make_core("Relayed", 3);
    auto impostor = make_core("Impostor", 4);
    group_together({me, lan, relayed, impostor});
    me->state.with([](storage::PersistedState& s) {
        s.settings.sharing_paused = true;
        s.group->state.members[0].name = "Old name";
        s.group->state.members[2].paused = false;
    });

    auto lan_entry = discovered(fixed_key(2), "Lan");
    lan_entry.paused = true;
    me->note_authenticated_peer(lan_entry);
    me->note_authenticated_pause(fixed_key(2).id, false);
    auto relayed_entry = discovered(fixed_key(3), "Relayed");
    relayed_entry.paused = true;
    me->note_authenticated_peer(relayed_entry);
    relay_of(*me).note_presence(fixed_key(3).id, true);
    // An entry under the impostor member's id but with another key does not count.
    me->peers.with([&](PeerTable& t) {
        auto e = discovered(fixed_key(9), "Impostor");
        e.identity.id = fixed_key(4).id;
        e.last_lan_contact = time->mono();
        t[fixed_key(4).id] = e;
    });

    advance(20s);
    ASSERT_TRUE(me->mark_peer_alive(fixed_key(2).id, 1));
    advance(10s);
    auto snap = me->snapshot();
    auto self = member_named(snap, "Me");
    EXPECT_TRUE(self.online);
    EXPECT_TRUE(self.paused);
    EXPECT_EQ(self.last_seen_ms, 0u);

    auto at_lan = member_named(snap, "Lan");
    EXPECT_TRUE(at_lan.online);
    EXPECT_TRUE(at_lan.paused);  // the report is 30 s old: the advertised flag
    EXPECT_EQ(at_lan.last_seen_ms, 10000u);

    auto at_relay = member_named(snap, "Relayed");
    EXPECT_TRUE(at_relay.online);
    EXPECT_FALSE(at_relay.paused);  // not on the LAN: the group record
    EXPECT_EQ(at_relay.last_seen_ms, 30000u);

    auto forged = member_named(snap, "Impostor");
    EXPECT_FALSE(forged.online);
    EXPECT_EQ(forged.last_seen_ms, std::nullopt);

    EXPECT_THAT(snap.runtime.connected_peer_ids, ElementsAre(fixed_key(2).id, fixed_key(3).id));
    EXPECT_EQ(snap.runtime.peer_connection_paths.paths,
              (std::map<std::string, ConnectionPath>{{fixed_key(2).id, ConnectionPath::Lan},
                                                     {fixed_key(3).id, ConnectionPath::Relay},
                                                     {fixed_key(4).id, ConnectionPath::Offline}}));
    EXPECT_EQ(me->group_state()->members[0].name, "Old name");  // the stored group is not changed

    me->note_authenticated_pause(fixed_key(2).id, false);
    EXPECT_FALSE(member_named(me->snapshot(), "Lan").paused);  // a fresh report wins
}

TEST_F(SnapshotTest, RoutesAndWaitingRequestsFollowTheCore) {
    auto core = make_core("Me", 1);
    core->set_route(fixed_key(2).id);
    auto first = core->snapshot().runtime.active_routes;
    core->set_route(fixed_key(2).id);
    auto second = core->snapshot().runtime.active_routes;
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].source_device_id, core->identity().id);
    EXPECT_EQ(second[0].target_device_id, fixed_key(2).id);
    EXPECT_NE(first[0].route_id, second[0].route_id);
    core->set_route(core->identity().id);
    EXPECT_THAT(core->snapshot().runtime.active_routes, IsEmpty());

    auto now = UtcTime::from_wall(time->wall());
    JoinRequest request{"r-1", core->identity(), std::nullopt, std::nullopt, now, now.plus_seconds(5)};
    core->pending_joins.with([&](PendingJoins& t) { t.emplace("r-1", PendingJoin{request, {}}); });
    EXPECT_EQ(core->snapshot().pending_requests.size(), 1u);
    advance(5s);
    EXPECT_THAT(core->snapshot().pending_requests, IsEmpty());
    EXPECT_TRUE(core->pending_joins.with([](PendingJoins& t) { return t.empty(); }));
}

TEST_F(SnapshotTest, CapabilitiesFollowTheLocalNetworkCheck) {
    auto core = make_core("Me", 1);
    for (auto status : {CapabilityStatus::Checking, CapabilityStatus::Ready, CapabilityStatus::PermissionNeeded,
                        CapabilityStatus::Unavailable}) {
        fakes::permissions_of(*core).set_local_network(status);
        auto caps = core->snapshot().capabilities;
        ASSERT_EQ(caps.size(), 6u);
        EXPECT_EQ(caps[0].status, status) << int(status);
        EXPECT_EQ(caps[5].status, CapabilityStatus::Checking);
    }
    set_ready(false);
    auto snap = core->snapshot();
    EXPECT_FALSE(snap.permissions_ready);
    EXPECT_EQ(snap.capabilities[1].status, CapabilityStatus::PermissionNeeded);
}

}  // namespace
}  // namespace corvane::core::testing

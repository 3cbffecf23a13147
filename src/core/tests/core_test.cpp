// The core object: creation, the error slot, key rotation, the accessors
// and trust rules, and the answers the core gives the relay client.

#include "core/tests/core_fixture.hpp"

#include "core/sockets.hpp"


#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

namespace corvane::core::testing {
namespace {

using ::testing::ElementsAre;
using ConnectPurpose = ConnectPurpose;

using CoreTest = CoreFixture;
using GroupedCoreTest = GroupedPair;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(CoreTest, CreationBindsFreshPortsAndDrawsANewSessionEachStart) {
    auto dir = fresh_dir();
    auto first = create(dir);
    ASSERT_TRUE(first) << first.error().full();
    auto second = create(dir);
    ASSERT_TRUE(second) << second.error().full();

    EXPECT_NE(first->core->session_id, second->core->session_id);
    EXPECT_EQ(first->core->next_sequence.load(), 1u);
    EXPECT_EQ(first->core->identity(), second->core->identity());
    for (auto* created : {&*first, &*second}) {
        auto local = created->listener->acceptor.local_endpoint();
        EXPECT_EQ(local.address(), asio::ip::address(asio::ip::address_v4::any()));
        EXPECT_EQ(local.port(), created->core->listening_port);
        EXPECT_NE(created->core->listening_port, 0);
        EXPECT_EQ(created->core->udp->socket.local_endpoint().address(), asio::ip::address(asio::ip::address_v4::any()));
        EXPECT_NE(created->core->udp_port, 0);
    }
    EXPECT_NE(first->core->listening_port, second->core->listening_port);
}

TEST_F(CoreTest, OnlyAStateThatNeedsMigrationIsWrittenAtStart) {
    auto dir = fresh_dir();
    ASSERT_TRUE(create(dir));
    auto path = dir / "state.json";
    auto written = std::filesystem::last_write_time(path);
    auto before = read_file(path);
    ASSERT_TRUE(create(dir));
    EXPECT_EQ(std::filesystem::last_write_time(path), written);
    EXPECT_EQ(read_file(path), before);

    auto old = codec::from_json<storage::PersistedState>(before).value();
    old.schema_version = 1;
    ASSERT_TRUE(storage::StateStore::in_directory(dir)->save(old));
    auto created = create(dir);
    ASSERT_TRUE(created);
    auto on_disk = codec::from_json<storage::PersistedState>(read_file(path)).value();
    EXPECT_EQ(on_disk.schema_version, storage::kSchemaVersion);
}

// A state saved before received names had to keep the rule may hold longer
// ones (a member's package once named the group with a mebibyte): loaded, its
// names are cut to the rule and saved, and its package is one that every
// other member takes.
TEST_F(GroupedCoreTest, AStateWithLongNamesLoadsAsOneEveryMemberTakes) {
    auto old = in_memory(*me);
    old.group->state.name = std::string(1u << 20, 'g');
    old.group->state.members[1].name = std::string(60, 'm');
    old.group->state.revision += 1;
    ASSERT_TRUE(me->store.save(old));
    auto loaded = create(me->store.path().parent_path());
    ASSERT_TRUE(loaded) << loaded.error().full();
    auto package = loaded->core->group_package();
    ASSERT_TRUE(package);
    EXPECT_TRUE(group::validate_package(*package)) << group::validate_package(*package).error().full();
    EXPECT_SAVED(loaded->core);

    auto applied = run(member->apply_group_package(*package, true));
    ASSERT_TRUE(applied) << applied.error().full();
    EXPECT_EQ(member->group_state()->name, std::string(48, 'g'));
}

TEST_F(CoreTest, ErrorSlotIsSetEachTimeAndClearedOnlyByItsPrefix) {
    auto core = make_core("Desk");
    auto emitted = snapshots(*core);
    core->set_error("Input returned to this computer: the link failed");
    core->set_error(std::string_view("Input returned to this computer: the link failed"));
    EXPECT_EQ(snapshots(*core), emitted + 1) << "the same text again changes nothing shown";
    EXPECT_EQ(core->snapshot().runtime.last_error, "Input returned to this computer: the link failed");

    emitted = snapshots(*core);
    core->clear_error_prefix("Keyboard and mouse sharing could not start:");
    EXPECT_EQ(snapshots(*core), emitted);
    EXPECT_TRUE(core->snapshot().runtime.last_error.has_value());

    core->clear_error_prefix("Input returned to this computer:");
    EXPECT_EQ(snapshots(*core), emitted + 1);
    EXPECT_FALSE(core->snapshot().runtime.last_error.has_value());

    core->clear_error_prefix("Input returned to this computer:");
    EXPECT_EQ(snapshots(*core), emitted + 1);
}

TEST_F(CoreTest, KeyRotationReplacesIdentityKeyAndFileTogether) {
    auto core = make_core("Desk", 7);
    auto before = core->identity();
    auto changes = core->group_changes.load();

    ASSERT_TRUE(core->rotate_device_key());
    auto after = core->identity();
    EXPECT_NE(after.id, before.id);
    EXPECT_EQ(after.name, "Desk");
    EXPECT_TRUE(group::identity_matches_key(after.id, after.public_key));
    auto credentials = core->device_credentials();
    EXPECT_EQ(credentials.identity, after);
    EXPECT_EQ(protocol::encode_key(protocol::public_key_of(credentials.private_key->bytes()).value()),
              after.public_key);
    EXPECT_EQ(core->group_changes.load(), changes + 1);
    auto on_disk = core->store.load_or_create().value();
    EXPECT_EQ(on_disk.device.identity, after);

    // A save that cannot happen changes nothing: a directory blocks the temporary file.
    std::filesystem::create_directory(core->store.path().parent_path() / "state.json.tmp");
    auto key = core->device_credentials().private_key;
    EXPECT_FALSE(core->rotate_device_key());
    EXPECT_EQ(core->identity(), after);
    EXPECT_EQ(core->device_credentials().private_key, key);
    EXPECT_EQ(core->group_changes.load(), changes + 1);
}

TEST_F(GroupedCoreTest, TrustSkipsThisComputerTombstonesForeignIdsAndRepeatedKeys) {
    auto& other = member;
    auto removed = fixed_key(3);
    auto twin = fixed_key(2);  // same key as `other`, under a wrong id
    me->state.with([&](storage::PersistedState& s) {
        auto& g = s.group->state;
        g.members.push_back({removed.id, "Removed", Platform::Linux, removed.text, true, false, 0});
        g.removed.push_back({removed.text, 5});
        g.members.push_back({"0123456789abcdef01234567", "Twin", Platform::Linux, twin.text, true, false, 0});
        g.members.push_back(g.members[1]);  // the same member listed twice
    });

    EXPECT_FALSE(me->trusted_member(me->identity().id));
    EXPECT_FALSE(me->trusted_member(removed.id));
    EXPECT_FALSE(me->trusted_member("0123456789abcdef01234567"));
    ASSERT_TRUE(me->trusted_member(other->identity().id));
    EXPECT_TRUE(me->is_trusted_member_key(other->identity().id, twin.public_key));
    EXPECT_FALSE(me->is_trusted_member_key(other->identity().id, removed.public_key));
    EXPECT_THAT(me->trusted_peers(), ElementsAre(TrustedPeer{other->identity().id, twin.text}));
    EXPECT_THAT(me->group_member_ids(),
                ElementsAre(other->identity().id, removed.id, "0123456789abcdef01234567", other->identity().id));
}

TEST_F(GroupedCoreTest, AGroupWhoseSecretDoesNotDecodeHasNoPackageButStaysVisible) {
    auto& other = member;
    ASSERT_TRUE(me->group_package());
    EXPECT_EQ(me->group_secret(), Bytes(32, 0x42));

    me->state.with([](storage::PersistedState& s) { s.group->secret = "not=base64"; });
    EXPECT_FALSE(me->group_package());
    EXPECT_FALSE(me->group_secret());
    ASSERT_TRUE(me->group_state());
    EXPECT_EQ(me->group_state()->id, "9a3e2b71-4c5d-4e6f-8a9b-0c1d2e3f4a5b");
    EXPECT_THAT(me->group_member_ids(), ElementsAre(other->identity().id));
    EXPECT_TRUE(me->trusted_member(other->identity().id));
}

TEST_F(CoreTest, SettingsAndLocalMemberReadPausedWhilePermissionsAreMissing) {
    auto core = make_core("Desk", 4);
    EXPECT_FALSE(core->settings().sharing_paused);
    EXPECT_FALSE(core->local_member().paused);
    set_ready(false);
    EXPECT_TRUE(core->settings().sharing_paused);
    auto me = core->local_member();
    EXPECT_TRUE(me.paused);
    EXPECT_TRUE(me.online);
    EXPECT_EQ(me.last_seen_ms, 0u);
    EXPECT_EQ(me.id, core->identity().id);
    EXPECT_FALSE(core->snapshot().settings.sharing_paused);  // stored value
}

TEST_F(CoreTest, PolicyAndRelayHoldDecideWhatTheRelayMayCarry) {
    auto core = make_core("Desk", 1);
    auto other = make_core("Other", 2);
    auto set_policy = [&](std::optional<GroupInternetPolicy> p) {
        core->state.with([&](storage::PersistedState& s) { s.group->state.internet = p; });
    };
    auto allowed = [&] {
        return std::array{core->relay_wanted(), core->relay_allowed_for(ConnectPurpose::Control),
                          core->relay_allowed_for(ConnectPurpose::Realtime),
                          core->relay_allowed_for(ConnectPurpose::Video)};
    };
    using A = std::array<bool, 4>;
    EXPECT_EQ(allowed(), (A{false, false, false, false}));  // no group

    auto hold = time->mono() + std::chrono::seconds(5);
    core->relay_hold.with([&](auto& h) { h = hold; });
    EXPECT_EQ(allowed(), (A{true, true, false, false}));
    group_together({core, other});
    EXPECT_EQ(allowed(), (A{true, true, false, false}));
    advance(std::chrono::seconds(5));
    EXPECT_EQ(allowed(), (A{false, false, false, false}));  // at the hold instant itself

    set_policy(GroupInternetPolicy{true, false, 1, "x"});
    EXPECT_EQ(allowed(), (A{true, true, true, false}));
    set_policy(GroupInternetPolicy{false, true, 1, "x"});
    EXPECT_EQ(core->internet_policy(), (group::EffectivePolicy{false, false}));
    set_policy(GroupInternetPolicy{true, true, 1, "x"});
    EXPECT_EQ(allowed(), (A{true, true, true, true}));

    core->clear_relay_hold(hold + std::chrono::nanoseconds(1));
    EXPECT_TRUE(core->relay_hold.with([](auto& h) { return h.has_value(); }));
    core->clear_relay_hold(hold);
    EXPECT_FALSE(core->relay_hold.with([](auto& h) { return h.has_value(); }));
}

TEST_F(CoreTest, RelayUrlPrefersTheEnvironmentEvenWhenEmpty) {
    auto core = make_core("Desk");
    core->state.with([](storage::PersistedState& s) { s.settings.relay_url = "wss://relay.example/v2/connect"; });
    ::unsetenv("CORVANE_RELAY_URL");
    EXPECT_EQ(core->relay_url(), "wss://relay.example/v2/connect");
    ::setenv("CORVANE_RELAY_URL", "", 1);
    EXPECT_EQ(core->relay_url(), "");
    ::setenv("CORVANE_RELAY_URL", " wss://other.example/v2/connect", 1);
    EXPECT_EQ(core->relay_url(), " wss://other.example/v2/connect");
    ::setenv("CORVANE_RELAY_URL", "wss://\xff", 1);
    EXPECT_EQ(core->relay_url(), "wss://relay.example/v2/connect");
    ::unsetenv("CORVANE_RELAY_URL");
}

TEST_F(GroupedCoreTest, ConnectionPathNeedsMembershipAndPrefersTheLocalNetwork) {
    auto stranger = fixed_key(3);
    me->note_authenticated_peer(discovered(member_key, "Member"));
    me->note_authenticated_peer(discovered(stranger, "Stranger"));
    relay_of(*me).note_presence(member_key.id, true);

    EXPECT_EQ(me->connection_path(stranger.id), ConnectionPath::Offline);
    EXPECT_EQ(me->connection_path(member_key.id), ConnectionPath::Lan);
    advance(std::chrono::seconds(17));
    EXPECT_EQ(me->connection_path(member_key.id), ConnectionPath::Relay);
    relay_of(*me).note_presence(member_key.id, false);
    EXPECT_EQ(me->connection_path(member_key.id), ConnectionPath::Offline);
}

TEST_F(GroupedCoreTest, PauseOfAPeerComesFromItsReportThenItsAdvertisementThenTheGroup) {
    const auto& key = member_key;
    me->state.with([&](storage::PersistedState& s) { s.group->state.members[1].paused = true; });
    auto advertised = discovered(key, "Member");
    advertised.paused = false;
    me->note_authenticated_peer(advertised);

    EXPECT_FALSE(me->is_sharing_paused(key.id));  // advertised while LAN-fresh
    me->note_authenticated_pause(key.id, true);
    advance(std::chrono::milliseconds(15'900));
    EXPECT_TRUE(me->is_sharing_paused(key.id));  // the report decides
    me->mark_peer_alive(key.id, 3);
    advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(me->is_sharing_paused(key.id));  // 16 s old: the advertisement again
    advance(std::chrono::seconds(17));
    EXPECT_TRUE(me->is_sharing_paused(key.id));  // not fresh: the group record

    EXPECT_FALSE(me->is_sharing_paused(me->identity().id));
    set_ready(false);
    EXPECT_TRUE(me->is_sharing_paused(me->identity().id));
    EXPECT_TRUE(me->is_sharing_paused("anyone"));
}

TEST_F(GroupedCoreTest, NetworkChangesResetBackOffAndDropTheLinksOfTheLostPath) {
    using Path = std::optional<ConnectionPath>;
    struct Case {
        NetworkChange change;
        bool still_fresh;
        Path lan_link;  // the channel of a link on the local network afterwards
        Path relay_link;
        std::size_t held;  // connections with injected input still held
    };
    const Case cases[] = {
        {NetworkChange{.lost_address = false}, true, ConnectionPath::Lan, ConnectionPath::Relay, 1},
        {NetworkChange{.lost_address = true}, false, std::nullopt, ConnectionPath::Relay, 1},
        {NetworkChange{.resumed = true}, false, std::nullopt, std::nullopt, 0},
    };
    auto channel = [&](const std::string& id) -> Path {
        return loopback_of(*me).channel_path(id);
    };
    for (const auto& c : cases) {
        me->note_authenticated_peer(discovered(member_key, "Member"));
        me->record_lan_failure(member_key.id);
        loopback_of(*me).add_link("lan-member", ConnectionPath::Lan);
        loopback_of(*me).add_link("relay-member", ConnectionPath::Relay);
        me->receiving.held_input.with([](input::HeldInputTable& held) {
            held["member"] = input::SenderHeldInput{"c7", {protocol::Key(protocol::KeyName::ShiftLeft)}};
        });
        (void)heartbeat_woken();

        me->relay_network_changed(c.change);
        EXPECT_FALSE(me->lan_failure_active(member_key.id));
        EXPECT_TRUE(heartbeat_woken());
        EXPECT_EQ(me->is_lan_fresh(member_key.id), c.still_fresh);
        EXPECT_EQ(channel("lan-member"), c.lan_link);
        EXPECT_EQ(channel("relay-member"), c.relay_link);
        EXPECT_EQ(me->receiving.held_input.with([](input::HeldInputTable& held) { return held.size(); }), c.held);
        if (c.held == 0) {
            // The held key went up through injection.
            auto released = record_of(*me).calls();
            EXPECT_TRUE(std::any_of(released.begin(), released.end(), [](const auto& call) {
                return call.what == "input::queue_injected_input" && call.detail.find("ShiftLeft") != std::string::npos;
            }));
        }
    }
}

TEST_F(GroupedCoreTest, RelayPresenceDropsOnlyRelayedChannelsAndWakesTheHeartbeatForFreshMembers) {
    const auto& key = member_key;

    loopback_of(*me).add_link("relayed", ConnectionPath::Relay);
    loopback_of(*me).add_link("local", ConnectionPath::Lan);
    auto emitted = snapshots(*me);
    me->relay_presence_changed("relayed", false);
    me->relay_presence_changed("local", false);
    EXPECT_EQ(loopback_of(*me).channel_path("relayed"), std::nullopt);
    EXPECT_EQ(loopback_of(*me).channel_path("local"), ConnectionPath::Lan);

    me->relay_presence_changed(key.id, true);
    EXPECT_FALSE(heartbeat_woken());
    me->note_authenticated_peer(discovered(key, "Member"));
    me->relay_presence_changed(key.id, true);
    EXPECT_TRUE(heartbeat_woken());
    // Of four presence reports and one contact, the member shown present on
    // the relay and then on the LAN change what is shown.
    EXPECT_EQ(snapshots(*me), emitted + 2);
}

TEST_F(GroupedCoreTest, ARelaySessionBringsAGroupPushAndOneHeartbeat) {
    auto id = member->identity().id;
    me->relay_session_ready(id);
    ASSERT_TRUE(hub->wait_sent(1));
    settle();
    auto sent = hub->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to_id, id);
    EXPECT_TRUE(std::holds_alternative<protocol::GroupSync>(sent[0].message));
    EXPECT_THAT(hub->relay_heartbeats(), ElementsAre(id));
}

TEST_F(CoreTest, StartRunsDiscoveryAndEmitsTheFirstSnapshot) {
    auto dir = fresh_dir();
    auto created = create(dir);
    ASSERT_TRUE(created);
    auto core = created->core;
    EXPECT_FALSE(core->snapshot().runtime.discovery_active);
    ASSERT_TRUE(core->start(std::move(created->listener)));
    EXPECT_TRUE(core->snapshot().runtime.discovery_active);
    auto calls = record_of(*core).calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "discovery::start");
    EXPECT_EQ(calls[1].what, "discovery::refresh");
    EXPECT_EQ(snapshots(*core), 1u);
}

TEST_F(CoreTest, TheCoordinatorIsTheSmallestOnlineId) {
    auto a = make_core("A", 1);
    auto b = make_core("B", 2);
    auto c = make_core("C", 3);
    EXPECT_EQ(a->coordinator_id(), std::nullopt);
    group_together({a, b, c});
    auto ids = std::vector<std::string>{a->identity().id, b->identity().id, c->identity().id};
    EXPECT_EQ(a->coordinator_id(), ids[0]);  // only this computer is online

    std::vector<std::string> others{ids[1], ids[2]};
    std::sort(others.begin(), others.end());
    relay_of(*a).note_presence(others[1], true);
    EXPECT_EQ(a->coordinator_id(), std::min(ids[0], others[1]));
    relay_of(*a).note_presence(others[0], true);
    EXPECT_EQ(a->coordinator_id(), *std::min_element(ids.begin(), ids.end()));
}

}  // namespace
}  // namespace corvane::core::testing

// The rename, layout, settings and group-settings commands on real cores.

#include "core/tests/members_support.hpp"

#include <gmock/gmock.h>

namespace corvane::core::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kNoPermissions = "Complete system permissions before using Corvane";

class CommandsTest : public CoreFixture {
protected:
    void SetUp() override {
        a = make_core("Atlas", 1);
        b = make_core("Birch", 2);
        group_together({a, b});
        hub->set_handler(message_loop);
    }

    template <typename T>
    static std::string describe(const Result<T>& result) {
        return result ? "" : fmt::format("{}", result.error());
    }
    std::string error_of(Task<Status> task) { return describe(run(std::move(task))); }
    GroupState group() { return a->group_state().value(); }
    AppSettings stored_settings() { return in_memory(*a).settings; }
    static codec::JsonValue json(std::string_view text) { return codec::parse_json(text).value(); }
    void set_policy(std::optional<GroupInternetPolicy> policy) {
        a->state.with([&](storage::PersistedState& s) {
            s.group->state.internet = policy;
            group::mirror_policy_to_settings(&s.group->state, s.settings);
        });
    }
    void hold_lease(const std::string& viewer, const std::string& target) {
        a->runtime.with([&](RuntimeInternal& r) {
            r.video_lease = protocol::VideoLease{"lease", viewer, target, "Birch", true, true, 0, {}};
        });
    }
    bool has_lease() {
        return a->runtime.with_read([](const RuntimeInternal& r) { return r.video_lease.has_value(); });
    }

    CorePtr a, b;
};

TEST_F(CommandsTest, GroupNamesAreTrimmedAndCountedInCharacters) {
    struct Case {
        std::string name;
        std::string stored;  // empty: refused
    };
    const std::string e_acute = "\xC3\xA9";
    std::string forty_eight;
    for (int i = 0; i < 48; ++i) forty_eight += e_acute;
    const std::vector<Case> cases = {
        {"  Desk  ", "Desk"},
        {"\t\xC2\xA0Studio\n", "Studio"},  // a no-break space is white space too
        {"Two  words", "Two  words"},
        {forty_eight, forty_eight},  // 96 bytes
        {"   ", ""},
        {"", ""},
        {std::string(49, 'x'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = group();
        const auto error = error_of(a->rename_group(c.name));
        if (c.stored.empty()) {
            EXPECT_EQ(error, "Group names must contain 1 to 48 characters");
            EXPECT_EQ(group(), before);
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(group().name, c.stored);
            EXPECT_EQ(group().revision, before.revision + 1);
        }
        EXPECT_SAVED(a);
    }
}

TEST_F(CommandsTest, RenamingTheGroupSendsItEvenUnderTheSameNameAndClearsTheNamingFlag) {
    a->state.with([](storage::PersistedState& s) { s.needs_group_name = true; });
    const auto name = group().name;
    const auto snapshots_before = snapshots(*a);
    ASSERT_EQ(error_of(a->rename_group(name)), "");
    EXPECT_EQ(group().revision, 2u);
    EXPECT_FALSE(in_memory(*a).needs_group_name);
    EXPECT_THAT(hub->recipients_of<protocol::GroupSync>(), ElementsAre(b->identity().id));
    EXPECT_EQ(std::get<protocol::GroupSync>(hub->sent_of<protocol::GroupSync>()[0].message).package.group, group());
    EXPECT_EQ(calls(*a, "discovery::refresh"), 1u);
    EXPECT_EQ(snapshots(*a), snapshots_before + 1);
    EXPECT_SAVED(a);
}

TEST_F(CommandsTest, TheRevisionStopsAtItsCeiling) {
    a->state.with([](storage::PersistedState& s) { s.group->state.revision = kMaxRevision; });
    ASSERT_EQ(error_of(a->rename_group("Desk")), "");
    ASSERT_EQ(error_of(a->update_layout(group().layout)), "");
    ASSERT_EQ(error_of(a->rename_device("Atlas two")), "");
    EXPECT_EQ(group().revision, kMaxRevision);
}

TEST_F(CommandsTest, RenamingThisComputerRenamesItsMemberEntry) {
    ASSERT_EQ(error_of(a->rename_device("  Front desk ")), "");
    const auto saved = in_memory(*a);
    EXPECT_EQ(saved.device.identity.name, "Front desk");
    EXPECT_TRUE(saved.device.custom_name);
    EXPECT_EQ(group().members[0].name, "Front desk");
    EXPECT_EQ(group().revision, 2u);
    EXPECT_THAT(hub->recipients_of<protocol::GroupSync>(), ElementsAre(b->identity().id));
    EXPECT_SAVED(a);

    EXPECT_EQ(error_of(a->rename_device(std::string(49, 'x'))), "Computer names must contain 1 to 48 characters");
    EXPECT_EQ(in_memory(*a), saved);
}

TEST_F(CommandsTest, RenamingThisComputerOutsideAGroupSendsNothing) {
    auto alone = make_core("Alone", 5);
    alone->state.with([](storage::PersistedState& s) { s.device.custom_name = false; });
    ASSERT_EQ(error_of(alone->rename_device("Lab")), "");
    EXPECT_EQ(alone->identity().name, "Lab");
    EXPECT_TRUE(in_memory(*alone).device.custom_name);
    EXPECT_EQ(calls(*alone, "discovery::refresh"), 1u);
    EXPECT_EQ(hub->sent_count(), 0u);
    EXPECT_SAVED(alone);
}

TEST_F(CommandsTest, GroupCommandsRefuseWithoutPermissionsOrGroup) {
    set_ready(false);
    EXPECT_EQ(error_of(a->rename_group("")), kNoPermissions);
    EXPECT_EQ(error_of(a->rename_device("")), kNoPermissions);
    EXPECT_EQ(error_of(a->update_layout({})), kNoPermissions);
    EXPECT_EQ(error_of(a->update_settings(json("[]"))), kNoPermissions);
    EXPECT_EQ(error_of(a->update_group_settings({true, true})), kNoPermissions);
    set_ready(true);

    auto alone = make_core("Alone", 5);
    EXPECT_EQ(error_of(alone->rename_group("Desk")), "This computer is not connected to a group");
    EXPECT_EQ(error_of(alone->update_layout(group().layout)), "This computer is not connected to a group");
    EXPECT_EQ(error_of(alone->update_group_settings({true, std::nullopt})),
              "This computer is not connected to a group");
    // The layout is checked before the group is looked at.
    EXPECT_EQ(error_of(alone->update_layout({})), "A group layout cannot be empty");
    EXPECT_EQ(hub->sent_count(), 0u);
}

TEST_F(CommandsTest, TheLayoutMustPlaceExactlyTheMembers) {
    const auto before = group();
    auto layout = before.layout;
    ASSERT_EQ(layout.size(), 2u);
    auto stranger = layout[1];
    stranger.device_id = fixed_key(9).id;

    struct Case {
        std::string what;
        std::vector<LayoutNode> layout;
        std::string error;
    };
    auto geometry = layout;
    geometry[0].x = 2.5;
    const std::vector<Case> cases = {
        {"member left out", {layout[0]}, "The layout must include every group computer exactly once"},
        {"non-member", {layout[0], stranger}, "The layout must include every group computer exactly once"},
        {"listed twice", {layout[0], layout[0]}, "A computer appears more than once in the layout"},
        {"off the grid cell", geometry, "Layout geometry is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(a->update_layout(c.layout)), c.error);
        EXPECT_EQ(group(), before);
    }
    EXPECT_EQ(hub->sent_count(), 0u);

    // Both computers swap places; the layout is stored as given.
    std::swap(layout[0].x, layout[1].x);
    ASSERT_EQ(error_of(a->update_layout(layout)), "");
    EXPECT_EQ(group().layout, layout);
    EXPECT_EQ(group().revision, before.revision + 1);
    EXPECT_THAT(hub->recipients_of<protocol::GroupSync>(), ElementsAre(b->identity().id));
    EXPECT_EQ(calls(*a, "discovery::refresh"), 0u);
    EXPECT_SAVED(a);
}

// A group of 26 on a grid of 25 cells: the member a full grid leaves out
// needs no node, so the layout can still be rearranged; a layout that leaves
// out a member it has room for is still refused.
TEST_F(CommandsTest, AFullGridCanStillBeRearranged) {
    a->state.with([](storage::PersistedState& s) {
        auto& g = s.group->state;
        for (int i = 0; g.members.size() < 26; ++i)
            g.members.push_back({fmt::format("{:024x}", i), fmt::format("Spare {}", i), Platform::Linux, "", false,
                                 false, std::nullopt});
        g.layout = default_layout_with_topology(g.members, std::nullopt);
    });
    auto layout = group().layout;
    ASSERT_EQ(layout.size(), 25u);
    std::swap(layout[0].x, layout[1].x);
    ASSERT_EQ(error_of(a->update_layout(layout)), "");
    EXPECT_EQ(group().layout, layout);

    const auto before = group();
    layout.pop_back();  // a free cell and two members without a node
    EXPECT_EQ(error_of(a->update_layout(layout)), "The layout must include every group computer exactly once");
    EXPECT_EQ(group(), before);
}

TEST_F(CommandsTest, PausingIsAnnouncedOnceAndReleasesInputEveryTime) {
    const auto me = a->identity().id;
    hold_lease(b->identity().id, me);  // another member watches this screen
    hold_shift(*a);
    ASSERT_EQ(error_of(a->update_settings(json(R"({"sharingPaused": true})"))), "");
    EXPECT_TRUE(stored_settings().sharing_paused);
    EXPECT_TRUE(group().members[0].paused);
    EXPECT_EQ(group().revision, 2u);
    EXPECT_FALSE(has_lease());
    const auto revoked = hub->sent_of<protocol::LeaseRevoked>();
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(std::get<protocol::LeaseRevoked>(revoked[0].message).reason, "Remote view was turned off");
    EXPECT_THAT(hub->recipients_of<protocol::GroupSync>(), ElementsAre(b->identity().id));
    EXPECT_EQ(shift_releases(*a), 1u);
    EXPECT_EQ(calls(*a, "discovery::refresh"), 1u);
    EXPECT_SAVED(a);

    hold_lease(b->identity().id, me);
    hold_shift(*a);
    hub->reset();
    hub->attach(b);
    ASSERT_EQ(error_of(a->update_settings(json(R"({"sharingPaused": true})"))), "");
    EXPECT_EQ(group().revision, 2u);
    EXPECT_FALSE(has_lease());
    EXPECT_THAT(hub->recipients_of<protocol::GroupSync>(), IsEmpty());
    EXPECT_THAT(hub->recipients_of<protocol::LeaseRevoked>(), ElementsAre(b->identity().id));
    EXPECT_EQ(shift_releases(*a), 2u);
    EXPECT_EQ(calls(*a, "discovery::refresh"), 1u);
}

TEST_F(CommandsTest, SettingsPatchesMergeIntoTheSavedSettings) {
    struct Case {
        std::string patch;
        std::string error;  // a part of the error text; empty: accepted
    };
    const std::vector<Case> cases = {
        {R"({"inputEnabled": false, "launchMinimized": false, "clipboardEnabled": false})", ""},
        {R"({"internetFallbackEnabled": true, "internetVideoEnabled": true})", ""},
        {R"({"videoQuality": "sharp", "showClipboardPulse": false, "somethingNew": 1})", ""},
        {R"({})", ""},
        {R"({"videoQuality": "ultra"})", "ultra"},
        {R"({"sharingPaused": null})", "null"},
        {R"({"runAtStartup": "yes"})", "yes"},
        {R"([{"sharingPaused": true}])", "settings patch must be an object"},
        {R"("sharingPaused")", "settings patch must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        const auto before = in_memory(*a);
        const auto error = error_of(a->update_settings(json(c.patch)));
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_THAT(error, HasSubstr(c.error));
            EXPECT_EQ(in_memory(*a), before);
        }
        EXPECT_SAVED(a);
    }
    const auto settings = stored_settings();
    EXPECT_TRUE(settings.input_enabled);
    EXPECT_TRUE(settings.clipboard_enabled);
    EXPECT_TRUE(settings.launch_minimized);
    EXPECT_FALSE(settings.internet_fallback_enabled);
    EXPECT_FALSE(settings.internet_video_enabled);
    EXPECT_EQ(settings.video_quality, VideoQuality::Sharp);
    EXPECT_FALSE(settings.show_clipboard_pulse);
    // The login item follows runAtStartup on every accepted patch.
    EXPECT_EQ(calls(*a, "enable_login_item"), 4u);
    ASSERT_EQ(error_of(a->update_settings(json(R"({"runAtStartup": false})"))), "");
    EXPECT_EQ(calls(*a, "disable_login_item"), 1u);
    EXPECT_EQ(hub->sent_count(), 0u);
}

TEST_F(CommandsTest, TurningRemoteViewOffEndsOnlyTheViewThisComputerWatches) {
    const auto me = a->identity().id;
    const auto other = b->identity().id;
    ASSERT_EQ(error_of(a->update_settings(json(R"({"remoteViewEnabled": true})"))), "");
    hold_lease(other, me);
    ASSERT_EQ(error_of(a->update_settings(json(R"({"remoteViewEnabled": false})"))), "");
    EXPECT_TRUE(has_lease());
    hold_lease(me, other);
    ASSERT_EQ(error_of(a->update_settings(json(R"({"remoteViewEnabled": false})"))), "");
    EXPECT_FALSE(has_lease());
    EXPECT_EQ(calls(*a, "hide_pip"), 1u);
}

// Every command and received package that saves, with the save failing: what
// its change leaves in memory, and that nothing after the save happens.
TEST_F(CommandsTest, AFailedSaveKeepsOrDropsTheChangeAndStopsWhatFollows) {
    using Changed = std::function<bool(const storage::PersistedState& before, const storage::PersistedState& now)>;
    struct Case {
        const char* name;
        std::function<void()> prepare;  // may be null
        std::function<std::string()> command;
        // What stays in memory; null: the change is dropped (or there was none).
        Changed kept;
    };
    auto group_of = [](const storage::PersistedState& s) { return s.group ? s.group->state : GroupState{}; };
    auto lacks_b = [&](const storage::PersistedState&, const storage::PersistedState& now) {
        return now.group && !group::find_member(group_of(now).members, b->identity().id);
    };
    const auto guest = fixed_key(9);
    const auto guest_identity = DeviceIdentity{guest.id, "Guest", Platform::Macos, guest.text};
    auto asks = [&](const DeviceIdentity& who) {
        return [&, who] {
            const auto now = UtcTime::from_wall(time->wall());
            EXPECT_TRUE(a->add_pending_join({"r-1", who, group().id, std::nullopt, now, now.plus_seconds(60)}, {}));
        };
    };
    auto approve = [&] { return error_of(a->respond_to_join("r-1", true)); };
    const std::vector<DisplayInfo> wide{{"1", "Wide", 0, 0, 3440, 1440, true}};
    const std::vector<Case> cases = {
        {"rename the group", nullptr, [&] { return error_of(a->rename_group("Desk")); },
         [&](auto&, auto& now) { return group_of(now).name == "Desk" && group_of(now).revision == 2; }},
        {"rename the computer", nullptr, [&] { return error_of(a->rename_device("Aster")); },
         [&](auto&, auto& now) {
             return now.device.identity.name == "Aster" &&
                    group::find_member(group_of(now).members, now.device.identity.id)->name == "Aster";
         }},
        {"layout", nullptr,
         [&] {
             auto layout = group().layout;
             std::swap(layout[0].device_id, layout[1].device_id);
             return error_of(a->update_layout(layout));
         },
         [&](auto& before, auto& now) { return group_of(now).layout[0] != group_of(before).layout[0]; }},
        {"settings", nullptr, [&] { return error_of(a->update_settings(json(R"({"sharingPaused": true})"))); },
         [&](auto&, auto& now) {
             return now.settings.sharing_paused &&
                    group::find_member(group_of(now).members, now.device.identity.id)->paused;
         }},
        // Saved though nothing changes.
        {"empty settings patch", nullptr, [&] { return error_of(a->update_settings(json("{}"))); }, nullptr},
        {"group settings", [&] { set_policy(GroupInternetPolicy{true, false, 1, "someone"}); },
         [&] { return error_of(a->update_group_settings({false, std::nullopt})); }, nullptr},
        {"approve a new computer", asks(guest_identity), approve,
         [&](auto&, auto& now) { return group::find_member(group_of(now).members, guest.id) != nullptr; }},
        // Sent the group again, and saved though nothing changes.
        {"approve a member", [&] { asks(b->identity())(); }, approve, nullptr},
        {"apply a group package", nullptr,
         [&] {
             auto package = a->group_package().value();
             // A copy: the removal erases the member it is given from the list.
             const GroupMember gone = *group::find_member(package.group.members, b->identity().id);
             group::remove_member_with_tombstone(package.group, gone, 1);
             return describe(run(a->apply_group_package(std::move(package), true)));
         },
         lacks_b},
        {"remove a member", nullptr, [&] { return error_of(a->remove_group_member(b->identity().id)); },
         lacks_b},
        {"leave", nullptr, [&] { return error_of(a->leave_group_locally()); },
         [](auto&, auto& now) { return !now.group; }},
        {"display topology", nullptr,
         [&] { return describe(a->apply_display_topology(b->identity().id, wide)); },
         [&](auto&, auto& now) { return find_node(group_of(now).layout, b->identity().id)->displays == wide; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a = make_core("Atlas");
        b = make_core("Birch");
        group_together({a, b});
        meet_all({a, b});
        if (c.prepare) c.prepare();
        const auto on_disk = saved_on_disk(*a);
        const auto emitted = snapshots(*a);
        const auto sent = hub->sent_count();
        const auto changes = a->group_changes.load();
        const auto login_items = calls(*a, "enable_login_item") + calls(*a, "disable_login_item");
        block_saves(*a, true);
        const auto before = in_memory(*a);
        EXPECT_EQ(c.command(), "could not open temporary Corvane state");
        const auto now = in_memory(*a);
        if (c.kept) {
            EXPECT_TRUE(c.kept(before, now));
        } else {
            EXPECT_EQ(now, before);
        }
        EXPECT_EQ(now.device.identity.public_key, before.device.identity.public_key);  // a failed leave keeps the key
        EXPECT_EQ(saved_on_disk(*a), on_disk);
        EXPECT_EQ(snapshots(*a), emitted);
        EXPECT_EQ(hub->sent_count(), sent);
        EXPECT_EQ(a->group_changes.load(), changes);
        EXPECT_EQ(calls(*a, "enable_login_item") + calls(*a, "disable_login_item"), login_items);
        EXPECT_FALSE(a->relay_hold.with([](std::optional<MonoTime> h) { return h; }));
        // A request whose approval was not saved is still waiting.
        EXPECT_EQ(a->pending_joins.with([](const PendingJoins& t) { return t.size(); }),
                  std::string_view(c.name).starts_with("approve") ? 1u : 0u);

        // What stayed reaches the disk with the next save, even one that changes nothing.
        block_saves(*a, false);
        ASSERT_EQ(error_of(a->update_settings(json("{}"))), "");
        EXPECT_SAVED(a);
    }
}

TEST_F(CommandsTest, GroupSettingsFollowTheFallbackRule) {
    struct Case {
        GroupSettingsPatch patch;
        std::string error;
        bool fallback;
        bool video;
    };
    // Starting from both off, one after the other.
    const std::vector<Case> cases = {
        {{std::nullopt, true}, "Turn on Internet fallback before allowing preview over the Internet", false, false},
        {{false, true}, "Turn on Internet fallback before allowing preview over the Internet", false, false},
        {{true, true}, "", true, true},
        {{std::nullopt, false}, "", true, false},
        {{std::nullopt, true}, "", true, true},
        {{false, std::nullopt}, "", false, false},  // video goes with fallback
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.patch.internet_fallback_enabled) + " " +
                     ::testing::PrintToString(c.patch.internet_video_enabled));
        time->advance(1s);
        EXPECT_EQ(error_of(a->update_group_settings(c.patch)), c.error);
        const auto policy = group().internet.value();
        EXPECT_EQ(policy.fallback_enabled, c.fallback);
        EXPECT_EQ(policy.video_enabled, c.video);
        EXPECT_EQ(stored_settings().internet_fallback_enabled, c.fallback);
        EXPECT_EQ(stored_settings().internet_video_enabled, c.video);
        if (c.error.empty()) {
            EXPECT_EQ(policy.updated_by, a->identity().id);
            EXPECT_EQ(policy.updated_at_ms, Clock(time).wall_ms());
        }
        EXPECT_SAVED(a);
    }
    EXPECT_EQ(group().revision, 1u);  // policies are merged by their own time
}

TEST_F(CommandsTest, AnUnchangedPolicyReturnsAtOnce) {
    set_policy(GroupInternetPolicy{true, false, 1234, "someone"});
    const auto emitted = snapshots(*a);
    for (GroupSettingsPatch patch :
         {GroupSettingsPatch{}, GroupSettingsPatch{true, false}, GroupSettingsPatch{true, std::nullopt}}) {
        EXPECT_EQ(error_of(a->update_group_settings(patch)), "");
    }
    EXPECT_EQ(group().internet->updated_at_ms, 1234u);
    EXPECT_EQ(snapshots(*a), emitted);
    EXPECT_EQ(hub->sent_count(), 0u);
}

TEST_F(CommandsTest, APolicyTimeFarAheadCountsAsOneDayAhead) {
    const auto now = Clock(time).wall_ms();
    set_policy(GroupInternetPolicy{false, false, now + 2 * 86'400'000, "someone"});
    ASSERT_EQ(error_of(a->update_group_settings({true, std::nullopt})), "");
    EXPECT_EQ(group().internet->updated_at_ms, now + 86'400'000 + 1);
}

TEST_F(CommandsTest, TheRelayLooksAgainWhenTheSavedStateChangesOrQuittingBegins) {
    const std::vector<DisplayInfo> wide{{"1", "Wide", 0, 0, 3440, 1440, true}};
    struct Case {
        const char* name;
        std::function<std::string()> act;
        bool wakes;
    };
    const Case cases[] = {
        {"fallback turned on", [&] { return error_of(a->update_group_settings({true, std::nullopt})); }, true},
        {"a settings patch that changes nothing", [&] { return error_of(a->update_settings(json("{}"))); }, false},
        {"a member's new displays", [&] { return describe(a->apply_display_topology(b->identity().id, wide)); },
         true},
        {"quitting",
         [&] {
             a->quit();
             return std::string();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = relay_of(*a).wakes();
        ASSERT_EQ(c.act(), "");
        EXPECT_EQ(relay_of(*a).wakes() > before, c.wakes);
    }
}

TEST_F(CommandsTest, TurningFallbackOffHoldsTheRelayWhileItIsAnnounced) {
    set_policy(GroupInternetPolicy{true, true, 1, "someone"});
    std::vector<bool> held_during;
    hub->set_handler([&](fakes::Delivery d) -> Task<Status> {
        held_during.push_back(
            d.from->relay_hold.with([&](std::optional<MonoTime> h) { return h && *h == time->mono() + 5s; }));
        co_return Status{};
    });
    const auto emitted = snapshots(*a);
    ASSERT_EQ(error_of(a->update_group_settings({false, std::nullopt})), "");
    EXPECT_THAT(held_during, ElementsAre(true));
    EXPECT_FALSE(a->relay_hold.with([](std::optional<MonoTime> h) { return h; }));
    EXPECT_FALSE(group().internet->video_enabled);
    // The hold's end shows nothing new.
    EXPECT_EQ(snapshots(*a), emitted + 1);
    EXPECT_SAVED(a);
}

TEST_F(CommandsTest, AnAnnouncementThatHangsIsAbandonedWhenTheHoldEnds) {
    set_policy(GroupInternetPolicy{true, false, 1, "someone"});
    Gate silent;
    hub->set_handler([silent](fakes::Delivery) -> Task<Status> {
        co_await silent.pass();
        co_return Status{};
    });
    auto command = launch(runtime.executor(), a->update_group_settings({false, std::nullopt}));
    ASSERT_TRUE(hub->wait_sent(1));
    EXPECT_TRUE(a->relay_hold.with([](std::optional<MonoTime> h) { return h.has_value(); }));
    advance(5s);
    ASSERT_TRUE(finishes(command));
    EXPECT_TRUE(command.get());
    EXPECT_FALSE(a->relay_hold.with([](std::optional<MonoTime> h) { return h; }));
    // The broadcast was cancelled with the hold, not left running.
    EXPECT_EQ(silent.waiting(), 0);
    EXPECT_FALSE(hub->sent()[0].delivered);
}

TEST(GroupSettingsPatchReading, TakesTheTwoKeysOrAPairAndNothingElse) {
    struct Case {
        std::string text;
        std::optional<GroupSettingsPatch> patch;  // none: refused
        std::string error = {};
    };
    const std::vector<Case> cases = {
        {R"({"internetFallbackEnabled": true})", GroupSettingsPatch{true, std::nullopt}},
        {R"({"internetVideoEnabled": null})", GroupSettingsPatch{}},
        {R"({})", GroupSettingsPatch{}},
        {R"([false, true])", GroupSettingsPatch{false, true}},
        {R"([null, null])", GroupSettingsPatch{}},
        {R"({"relayUrl": "wss://example.org"})", std::nullopt,
         "unknown field `relayUrl`, expected `internetFallbackEnabled` or `internetVideoEnabled`"},
        {R"([true])", std::nullopt},
        {R"([true, false, true])", std::nullopt},
        {R"({"internetFallbackEnabled": "on"})", std::nullopt},
        {R"(true)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = AppCore::read_group_settings_patch(codec::parse_json(c.text).value());
        if (c.patch) {
            ASSERT_TRUE(read) << read.error().full();
            EXPECT_EQ(*read, *c.patch);
        } else {
            ASSERT_FALSE(read);
            if (!c.error.empty()) {
                EXPECT_EQ(fmt::format("{}", read.error()), c.error);
            }
        }
    }
}

}  // namespace
}  // namespace corvane::core::testing

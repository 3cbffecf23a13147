// Remote-view leases on real cores: the coordinator's grant, proposals from
// the other members, refusals, revocation and the remote-view window.

#include "core/tests/members_support.hpp"

#include <gmock/gmock.h>

namespace corvane::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class LeasesTest : public CoreFixture {
protected:
    void SetUp() override {
        std::vector<CorePtr> all = {make_core("Atlas", 1), make_core("Birch", 2), make_core("Cedar", 3)};
        group_together(all);
        meet_all(all);
        std::sort(all.begin(), all.end(),
                  [](const CorePtr& x, const CorePtr& y) { return x->identity().id < y->identity().id; });
        coordinator = all[0];
        viewer = all[1];
        target = all[2];
        enable_remote_view(viewer);
        hub->set_handler(message_loop);
    }

    static void enable_remote_view(const CorePtr& core, bool on = true) {
        core->state.with([&](storage::PersistedState& s) { s.settings.remote_view_enabled = on; });
    }
    static void pause(const CorePtr& core) {
        core->state.with([](storage::PersistedState& s) { s.settings.sharing_paused = true; });
    }
    static std::optional<protocol::VideoLease> lease_of(const CorePtr& core) {
        return core->runtime.with_read([](const RuntimeInternal& r) { return r.video_lease; });
    }
    static void hold(const CorePtr& core, const protocol::VideoLease& lease) {
        core->runtime.with([&](RuntimeInternal& r) { r.video_lease = lease; });
    }
    protocol::VideoLease a_lease(std::string id = "lease-1") const {
        return {std::move(id), viewer->identity().id, target->identity().id, "Cedar", true, true, 0, std::nullopt};
    }
    std::vector<std::string> revocation_reasons() {
        std::vector<std::string> out;
        for (const auto& s : hub->sent_of<protocol::LeaseRevoked>())
            out.push_back(std::get<protocol::LeaseRevoked>(s.message).reason);
        return out;
    }

public:
    CorePtr coordinator, viewer, target;
};

TEST_F(LeasesTest, TheCoordinatorGrantsToEveryMemberAndEachOpensOrClosesItsWindow) {
    ASSERT_EQ(coordinator->coordinator_id(), coordinator->identity().id);
    ASSERT_EQ(viewer->coordinator_id(), coordinator->identity().id);

    run(coordinator->grant_video("lease-1", viewer->identity().id, target->identity().id));

    EXPECT_THAT(hub->recipients_of<protocol::LeaseGranted>(),
                UnorderedElementsAre(viewer->identity().id, target->identity().id));
    const auto granted = lease_of(coordinator);
    ASSERT_TRUE(granted);
    EXPECT_EQ(*granted, (protocol::VideoLease{"lease-1", viewer->identity().id, target->identity().id,
                                              target->identity().name, true, true, 0.0, std::nullopt}));
    EXPECT_EQ(lease_of(viewer), granted);
    EXPECT_EQ(lease_of(target), granted);

    EXPECT_EQ(calls(*viewer, "video::start_viewer"), 1u);
    EXPECT_THAT(record_of(*viewer).calls(), ::testing::Contains(fakes::Call{"show_pip", "fullscreen"}));
    for (const auto& other : {coordinator, target}) {
        EXPECT_EQ(calls(*other, "show_pip"), 0u);
        EXPECT_EQ(calls(*other, "hide_pip"), 1u);
    }
    EXPECT_EQ(viewer->snapshot().runtime.video_lease, granted);
}

TEST_F(LeasesTest, AComputerThatIsNotTheCoordinatorGrantsNothing) {
    run(viewer->grant_video("lease-1", viewer->identity().id, target->identity().id));
    EXPECT_EQ(hub->sent_count(), 0u);
    EXPECT_FALSE(lease_of(viewer));
}

TEST_F(LeasesTest, ATargetOutsideTheGroupIsARemoteComputer) {
    run(coordinator->grant_video("lease-1", viewer->identity().id, fixed_key(9).id));
    EXPECT_EQ(lease_of(coordinator)->target_name, "Remote computer");
}

TEST_F(LeasesTest, ANewGrantReplacesTheLeaseWithoutRevokingIt) {
    enable_remote_view(target);
    run(coordinator->grant_video("lease-1", viewer->identity().id, target->identity().id));
    run(coordinator->grant_video("lease-2", target->identity().id, viewer->identity().id));
    for (const auto& core : {coordinator, viewer, target}) EXPECT_EQ(lease_of(core)->id, "lease-2");
    EXPECT_THAT(hub->sent_of<protocol::LeaseRevoked>(), IsEmpty());
}

TEST_F(LeasesTest, AComputerThatCannotTakePartRevokesTheLease) {
    struct Case {
        std::string what;
        std::function<void(LeasesTest&)> setup;
        bool on_viewer;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"paused viewer", [](LeasesTest& t) { pause(t.viewer); }, true, "Sharing is paused on this computer"},
        {"paused target", [](LeasesTest& t) { pause(t.target); }, false, "Sharing is paused on this computer"},
        {"viewer without remote view", [](LeasesTest& t) { enable_remote_view(t.viewer, false); }, true,
         "Remote view is not enabled on the viewing computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup(*this);
        auto& refusing = c.on_viewer ? viewer : target;
        // Each case its own lease, so that a late message of the one before cannot end it.
        refusing->apply_video_lease(a_lease(c.what));
        ASSERT_TRUE(hub->wait_sent(2));
        EXPECT_THAT(revocation_reasons(), ElementsAre(c.reason, c.reason));
        EXPECT_FALSE(lease_of(refusing));
        EXPECT_EQ(calls(*refusing, "show_pip"), 0u);
        EXPECT_EQ(calls(*refusing, "video::start_viewer"), 0u);

        hub->reset();
        for (const auto& core : {coordinator, viewer, target}) {
            hub->attach(core);
            core->state.with([](storage::PersistedState& s) {
                s.settings.sharing_paused = false;
                s.settings.remote_view_enabled = true;
            });
        }
        hub->set_handler(message_loop);
    }
}

TEST_F(LeasesTest, StoppingTheViewTellsEveryMemberEvenWithoutPermissions) {
    const auto emitted = snapshots(*viewer);
    run(viewer->stop_video_lease());
    EXPECT_EQ(snapshots(*viewer), emitted);
    EXPECT_EQ(hub->sent_count(), 0u);

    for (const auto& core : {coordinator, viewer, target}) hold(core, a_lease());
    set_ready(false);
    run(viewer->stop_video_lease());
    set_ready(true);

    EXPECT_THAT(revocation_reasons(), ElementsAre("Remote preview was closed", "Remote preview was closed"));
    EXPECT_THAT(hub->recipients_of<protocol::LeaseRevoked>(),
                UnorderedElementsAre(coordinator->identity().id, target->identity().id));
    for (const auto& core : {coordinator, viewer, target}) {
        EXPECT_FALSE(lease_of(core));
        EXPECT_EQ(calls(*core, "hide_pip"), 1u);
    }
    EXPECT_EQ(snapshots(*viewer), emitted + 1);
}

TEST_F(LeasesTest, ARevocationByABystanderEndsTheLeaseOnlyThere) {
    // The coordinator watches the viewer's screen; the third computer only looks on.
    const protocol::VideoLease lease{
        "lease-1", coordinator->identity().id, viewer->identity().id, "Birch", true, true, 0, std::nullopt};
    for (const auto& core : {coordinator, viewer, target}) hold(core, lease);
    run(target->revoke_video("Physical input occurred on the streamed computer"));
    EXPECT_EQ(hub->sent_of<protocol::LeaseRevoked>().size(), 2u);
    EXPECT_FALSE(lease_of(target));
    EXPECT_TRUE(lease_of(coordinator));
    EXPECT_TRUE(lease_of(viewer));
}

TEST_F(LeasesTest, RevocationClearsTheRelayStreamRecordOnlyForItsOwnLease) {
    hold(viewer, a_lease());
    viewer->note_relay_video_stream("lease-1");
    run(viewer->revoke_video("The video connection ended"));
    EXPECT_FALSE(viewer->relay_video_lease.with([](std::optional<std::string> id) { return id; }));

    hold(viewer, a_lease("lease-2"));
    viewer->note_relay_video_stream("lease-other");
    run(viewer->revoke_video("The video connection ended"));
    EXPECT_EQ(viewer->relay_video_lease.with([](std::optional<std::string> id) { return id; }), "lease-other");
}

TEST_F(LeasesTest, ARevocationOfAnotherLeaseLeavesTheCurrentOne) {
    hold(viewer, a_lease());
    viewer->note_relay_video_stream("lease-1");
    const auto emitted = snapshots(*viewer);
    viewer->apply_video_revocation("lease-9");
    EXPECT_TRUE(lease_of(viewer));
    EXPECT_EQ(calls(*viewer, "hide_pip"), 0u);
    EXPECT_EQ(snapshots(*viewer), emitted);

    viewer->apply_video_revocation("lease-1");
    EXPECT_FALSE(lease_of(viewer));
    EXPECT_FALSE(viewer->relay_video_lease.with([](std::optional<std::string> id) { return id; }));
    EXPECT_EQ(calls(*viewer, "hide_pip"), 1u);
    EXPECT_EQ(snapshots(*viewer), emitted + 1);
}

TEST_F(LeasesTest, FullscreenFollowsTheWindowAndIsAlwaysPublished) {
    const auto emitted = snapshots(*viewer);
    viewer->set_video_fullscreen(false);
    EXPECT_EQ(snapshots(*viewer), emitted + 1);
    hold(viewer, a_lease());
    viewer->set_video_fullscreen(false);
    EXPECT_FALSE(lease_of(viewer)->fullscreen);
    EXPECT_EQ(snapshots(*viewer), emitted + 2);
}

TEST_F(LeasesTest, AProposalIsForwardedToTheCoordinatorWhichGrantsIt) {
    run(viewer->propose_video(target->identity().id));
    const auto proposals = hub->sent_of<protocol::LeaseProposal>();
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].to_id, coordinator->identity().id);
    const auto& proposal = std::get<protocol::LeaseProposal>(proposals[0].message);
    EXPECT_EQ(proposal.viewer_device_id, viewer->identity().id);
    EXPECT_EQ(proposal.target_device_id, target->identity().id);
    EXPECT_EQ(proposal.started_at_ms, Clock(time).wall_ms());
    for (const auto& core : {coordinator, viewer, target}) {
        ASSERT_TRUE(lease_of(core));
        EXPECT_EQ(lease_of(core)->id, proposal.proposal_id);
    }
    EXPECT_EQ(calls(*viewer, "video::start_viewer"), 1u);
}

TEST_F(LeasesTest, TheCoordinatorGrantsItsOwnProposalAndNoOneProposesWithoutRemoteView) {
    run(target->propose_video(viewer->identity().id));  // remote view off there
    run(viewer->propose_video(viewer->identity().id));  // not another computer
    EXPECT_EQ(hub->sent_count(), 0u);

    enable_remote_view(coordinator);
    run(coordinator->propose_video(target->identity().id));
    EXPECT_THAT(hub->sent_of<protocol::LeaseProposal>(), IsEmpty());
    ASSERT_TRUE(lease_of(coordinator));
    EXPECT_EQ(lease_of(coordinator)->viewer_device_id, coordinator->identity().id);
    EXPECT_THAT(hub->recipients_of<protocol::LeaseGranted>(),
                UnorderedElementsAre(viewer->identity().id, target->identity().id));
}

}  // namespace
}  // namespace corvane::core::testing

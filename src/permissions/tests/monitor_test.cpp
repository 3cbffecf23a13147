// The permission monitor pass by pass, with forced system answers and a
// manual clock; the capability requests and the readiness formula.

#include "permissions/monitor.hpp"
#include "permissions/linux.hpp"
#include "permissions/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace corvane::permissions {
namespace {

class ForcedChecks : public Checks {
public:
    bool capture_ok = true;
    bool control_ok = true;
    bool screen_ok = true;
    std::deque<std::uint8_t> probes;  // the next probe results; kVerified once they run out
    int probe_count = 0;

    bool capture() override { return capture_ok; }
    bool control() override { return control_ok; }
    bool screen() override { return screen_ok; }
    std::uint8_t probe_network() override {
        ++probe_count;
        if (probes.empty()) return kVerified;
        auto r = probes.front();
        probes.pop_front();
        return r;
    }
};

class RecordingHost : public MonitorHost {
public:
    std::vector<std::string> calls;
    bool quitting = false;

    bool is_quitting() override { return quitting; }
    void start_input() override { calls.push_back("start_input"); }
    void start_clipboard() override { calls.push_back("start_clipboard"); }
    void release_all_injected() override { calls.push_back("release_all_injected"); }
    void revoke_video(std::string reason) override { calls.push_back("revoke_video(" + reason + ")"); }
    void hide_main() override { calls.push_back("hide_main"); }
    void show_main() override { calls.push_back("show_main"); }
    void hide_approval() override { calls.push_back("hide_approval"); }
    void refresh_discovery() override { calls.push_back("refresh_discovery"); }
    void readiness_changed() override { calls.push_back("readiness_changed"); }
    void emit_snapshot() override { calls.push_back("emit_snapshot"); }
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

class MonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    ForcedChecks checks;
    RecordingHost host;

    void SetUp() override { reset_flags(); }
    void TearDown() override { reset_flags(); }
    static void reset_flags() {
        READY.store(false);
        RECHECK.store(true);
        NETWORK.store(kNotChecked);
        NETWORK_VERIFIED.store(false);
    }
    Monitor make(bool minimized = false) { return Monitor(host, checks, Clock(time), minimized); }
    // One pass, then the second that the loop sleeps.
    void pass(Monitor& m) {
        ASSERT_TRUE(m.pass());
        time->advance(Monitor::kPeriod);
    }
};

TEST_F(MonitorTest, EverythingGrantedAtLaunchStartsSharingOnceAndPublishes) {
    for (bool minimized : {false, true}) {
        reset_flags();
        auto monitor = make(minimized);
        pass(monitor);
        EXPECT_TRUE(READY.load());
        EXPECT_EQ(NETWORK.load(), kVerified);
        Calls expected = {"start_input", "start_clipboard"};
        if (minimized) expected.push_back("hide_main");
        expected.insert(expected.end(), {"readiness_changed", "refresh_discovery", "emit_snapshot"});
        EXPECT_EQ(host.take(), expected) << "minimized " << minimized;
        pass(monitor);
        EXPECT_TRUE(host.take().empty()) << "no change, nothing done";
    }
}

TEST_F(MonitorTest, LosingAPermissionStopsActingForOthersAndGainingItAgainOnlyPublishes) {
    auto monitor = make();
    pass(monitor);
    host.take();
    checks.screen_ok = false;
    pass(monitor);
    EXPECT_FALSE(READY.load());
    EXPECT_EQ(host.take(), (Calls{"readiness_changed", "release_all_injected",
                                  "revoke_video(System permissions are required)",
                                  "show_main", "hide_approval", "refresh_discovery", "emit_snapshot"}));
    pass(monitor);
    EXPECT_TRUE(host.take().empty());
    checks.screen_ok = true;
    pass(monitor);
    EXPECT_TRUE(READY.load());
    EXPECT_EQ(host.take(), (Calls{"readiness_changed", "refresh_discovery", "emit_snapshot"}))
        << "sharing is not started twice";
}

TEST_F(MonitorTest, EachMissingCheckKeepsReadinessFalse) {
    struct Case {
        std::string_view what;
        bool capture = true;
        bool control = true;
        bool screen = true;
        std::uint8_t probe = kVerified;
    };
    for (const auto& c : {Case{.what = "capture", .capture = false}, Case{.what = "control", .control = false},
                          Case{.what = "screen", .screen = false}, Case{.what = "network denied", .probe = kDenied},
                          Case{.what = "network inconclusive", .probe = kUnverified}}) {
        reset_flags();
        checks.capture_ok = c.capture;
        checks.control_ok = c.control;
        checks.screen_ok = c.screen;
        checks.probes = {c.probe};
        auto monitor = make(true);
        pass(monitor);
        EXPECT_FALSE(READY.load()) << c.what;
        EXPECT_EQ(NETWORK.load(), c.probe) << c.what;
        EXPECT_EQ(host.take(), Calls{"show_main"}) << c.what << ": a first pass without readiness shows the window";
    }
}

TEST_F(MonitorTest, AnInconclusiveProbeKeepsTheLastConclusiveVerdict) {
    struct Step {
        std::uint8_t probe;
        bool ready;
    };
    // Before any conclusive probe, after a granted one, after a denied one.
    const Step steps[] = {{kUnverified, false}, {kVerified, true},    {kUnverified, true}, {kUnverified, true},
                          {kDenied, false},     {kUnverified, false}, {kVerified, true}};
    auto monitor = make();
    for (const auto& step : steps) {
        checks.probes = {step.probe};
        RECHECK.store(true);
        pass(monitor);
        EXPECT_EQ(READY.load(), step.ready) << "after probe " << int(step.probe);
    }
}

TEST_F(MonitorTest, TheProbeRunsEveryFiveSecondsWhileNotReadyEveryThirtyWhileReadyAndOnRequest) {
    checks.probes = {kUnverified};
    auto monitor = make();
    pass(monitor);  // the first pass always probes
    EXPECT_EQ(checks.probe_count, 1);
    EXPECT_FALSE(RECHECK.load());
    for (int i = 0; i < 4; ++i) pass(monitor);
    EXPECT_EQ(checks.probe_count, 1) << "four seconds after the probe";
    pass(monitor);
    EXPECT_EQ(checks.probe_count, 2) << "five seconds after, not ready";
    ASSERT_TRUE(READY.load());
    for (int i = 0; i < 29; ++i) pass(monitor);
    EXPECT_EQ(checks.probe_count, 2) << "29 seconds after, ready";
    pass(monitor);
    EXPECT_EQ(checks.probe_count, 3) << "30 seconds after, ready";
    RECHECK.store(true);
    pass(monitor);
    EXPECT_EQ(checks.probe_count, 4) << "a recheck probes at once";
}

TEST_F(MonitorTest, MinimizedHidesTheMainWindowOnlyWhenTheFirstPassIsReady) {
    checks.probes = {kUnverified, kVerified};
    auto monitor = make(true);
    pass(monitor);
    EXPECT_EQ(host.take(), Calls{"show_main"}) << "a launch that starts hidden shows its window when one is missing";
    RECHECK.store(true);
    pass(monitor);
    EXPECT_EQ(host.take(),
              (Calls{"start_input", "start_clipboard", "readiness_changed", "refresh_discovery", "emit_snapshot"}))
        << "the window shown since the launch stays";
    checks.capture_ok = false;
    pass(monitor);
    host.take();
    checks.capture_ok = true;
    pass(monitor);
    EXPECT_EQ(host.take(), (Calls{"readiness_changed", "refresh_discovery", "emit_snapshot"}));
}

TEST_F(MonitorTest, TheQuittingFlagEndsTheLoopBeforeAnyCheck) {
    host.quitting = true;
    auto monitor = make();
    int sleeps = 0;
    monitor.run([&](std::chrono::nanoseconds) { ++sleeps; });
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(checks.probe_count, 0);
    EXPECT_TRUE(RECHECK.load()) << "nothing of the pass ran";
}

TEST(CapabilityRequests, KnownIdentifiersSucceedAndOthersAreUnknown) {
    for (std::string_view id : {"inputCapture", "inputInjection", "screenCapture", "network", "notifications"})
        EXPECT_TRUE(request(id)) << id;
    for (std::string_view id : {"InputCapture", "inputcapture", "clipboard", "", "network "}) {
        auto r = request(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message(), fmt::format("Unknown capability: {}", id));
    }
}

}  // namespace
}  // namespace corvane::permissions

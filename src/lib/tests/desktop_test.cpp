// The core bound to the permission monitor: the snapshot's capabilities are
// asked of this platform's checks each time and carry this platform's texts.
// The program's host over the wired core: its exit leaves nothing of the core.

#include "lib/desktop.hpp"
#include "base/async/async.hpp"
#include "core/app_core.hpp"
#include "discovery/core_discovery.hpp"
#include "discovery/tests/scripted_responder.hpp"
#include "permissions/permissions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace corvane::lib {
namespace {

using core::CapabilityStatus;

class Forced final : public permissions::Checks {
public:
    std::atomic<bool> capture_ok{false}, control_ok{false}, screen_ok{false};
    bool capture() override { return capture_ok; }
    bool control() override { return control_ok; }
    bool screen() override { return screen_ok; }
    std::uint8_t probe_network() override { return permissions::kUnverified; }
};

struct Expected {
    const char* id;
    CapabilityStatus status;
    const char* detail;
};

TEST(DesktopPermissions, TheSnapshotAsksTheChecksAndShowsThisPlatformsTexts) {
    auto dir = std::filesystem::temp_directory_path() / ("corvane-desktop-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    auto checks = std::make_shared<Forced>();
    lib::Setup setup{.data_dir = dir, .bind_address = IpAddress::parse("127.0.0.1")};
    setup.neighbours.permissions =
        monitored_permissions(setup.neighbours, checks, std::make_shared<shell::ShellSlot>(), {}, false);
    Runtime runtime(1);
    auto app = block_on(runtime.executor(), create(runtime.executor(), std::move(setup)));
    ASSERT_TRUE(app) << app.error().full();

    const struct {
        bool capture, control, screen;
        std::uint8_t network;
        std::vector<Expected> shown;
    } cases[] = {
        {.capture = true,
         .control = false,
         .screen = true,
         .network = permissions::kVerified,
         .shown = {{"network", CapabilityStatus::Ready, "Discoverable on this network"},
                   {"inputCapture", CapabilityStatus::Ready, "Keyboard and mouse capture is active"},
                   {"inputInjection", CapabilityStatus::PermissionNeeded,
                    "Corvane needs the X server's XTEST extension to control this computer"},
                   {"clipboard", CapabilityStatus::Ready, "Text, HTML, RTF, and images"},
                   {"screenCapture", CapabilityStatus::Ready, "Screen preview is available"},
                   {"notifications", CapabilityStatus::Checking,
                    "Optional. Manage connection notifications in your desktop's notification settings; "
                    "notification delivery is not verified here."}}},
        {.capture = false,
         .control = true,
         .screen = false,
         .network = permissions::kUnverified,
         .shown = {{"network", CapabilityStatus::Unavailable,
                    "Corvane needs a network connection that is up, with an IPv4 address and multicast: connect "
                    "to a local network"},
                   {"inputCapture", CapabilityStatus::PermissionNeeded,
                    "Corvane needs an X display with the XInput 2 extension to share this keyboard and mouse"},
                   {"inputInjection", CapabilityStatus::Ready, "Remote input injection is active"},
                   {"screenCapture", CapabilityStatus::PermissionNeeded,
                    "Corvane needs an X display whose screen it can read (MIT-SHM or XGetImage)"}}},
    };
    for (const auto& c : cases) {
        checks->capture_ok = c.capture;
        checks->control_ok = c.control;
        checks->screen_ok = c.screen;
        permissions::NETWORK.store(c.network);
        auto capabilities = app->core->snapshot().capabilities;
        ASSERT_EQ(capabilities.size(), 6u);
        for (const auto& want : c.shown) {
            auto it = std::find_if(capabilities.begin(), capabilities.end(),
                                   [&](const core::Capability& seen) { return seen.id == want.id; });
            ASSERT_NE(it, capabilities.end()) << want.id;
            EXPECT_EQ(it->status, want.status) << want.id;
            EXPECT_EQ(it->detail, want.detail) << want.id;
        }
    }
    permissions::NETWORK.store(permissions::kNotChecked);
    app->core->quit();
    runtime.stop();
    std::filesystem::remove_all(dir);
}

// The desktop shell's services without windows.
class NoWindows final : public shell::Shell {
public:
    void show_main() override {}
    void hide_main() override {}
    void show_approval() override {}
    void hide_approval() override {}
    void show_pip(bool) override {}
    void hide_pip() override {}
    Result<bool> toggle_pip_fullscreen() override { return false; }
    void notify(std::string, std::string) override {}
    void show_edge_pulse(std::string, std::string, core::Direction, std::chrono::milliseconds) override {}
    Status emit(std::string, std::string) override { return {}; }
    void mark_edge_pulse_ready() override {}
    Status set_login_item(bool) override { return {}; }
    void* web_view(std::string_view) override { return nullptr; }
};

// Input sharing that counts its stops, and the display it reports.
class CountedStops final : public core::Input {
public:
    explicit CountedStops(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
    std::vector<DisplayInfo> display_topology() const override { return {default_display()}; }
    void queue_injected_input(const protocol::RemoteInput&) override {}
    void stop() override { stops_->fetch_add(1); }

private:
    std::shared_ptr<std::atomic<int>> stops_;
};

// The program quits as the shell's final exit does while its tasks wait:
// discovery's heartbeat on the core's wake-up, the relay client on its
// commands, the accept loop on the listener. Once the program has ended,
// nothing they waited on keeps the core, or its clock, any longer, and
// input sharing has stopped: its threads would otherwise run on, and could
// end the core on their own, while the program exits.
TEST(DesktopApp, TheCoreAndItsClockGoWhenTheProgramEnds) {
    ::setenv("CORVANE_RELAY_URL", "ws://127.0.0.1:9/v2/connect", 0);
    auto dir = std::filesystem::temp_directory_path() / ("corvane-desktop-end-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    auto time = std::make_shared<ManualTime>();
    auto responder = std::make_shared<discovery::testing::ScriptedResponder::Shared>();
    discovery::Options options;
    options.beacons = false;
    // A network of its own, with nobody on it to probe.
    options.interfaces = [] {
        return Result<std::vector<discovery::InterfaceAddress>>(
            {{IpAddress::parse("10.77.0.1").value(), IpAddress::parse("255.255.255.0").value()}});
    };
    options.responder = discovery::testing::scripted_responder(responder);
    auto found = std::make_shared<discovery::CoreDiscovery>(std::move(options));
    lib::Setup setup{.clock = Clock(time), .data_dir = dir, .bind_address = IpAddress::parse("127.0.0.1")};
    setup.neighbours.discovery = found;
    auto stops = std::make_shared<std::atomic<int>>(0);
    setup.neighbours.input = std::make_shared<CountedStops>(stops);
    setup.neighbours.attach.push_back([found](const std::shared_ptr<core::AppCore>& c) { found->bind(c); });
    found.reset();

    std::weak_ptr<core::AppCore> core;
    const std::weak_ptr<ManualTime> clock = time;
    {
        char name[] = "corvane";
        char* argv[] = {name, nullptr};
        DesktopApp app(1, argv, std::move(setup), std::make_shared<Forced>());
        NoWindows windows;
        auto commands = app.create(windows);
        ASSERT_TRUE(commands) << commands.error().full();
        ASSERT_TRUE(app.start());
        core = app.core();
        ASSERT_TRUE(discovery::testing::eventually([&] { return responder->count() > 0; }, "discovery runs"));
        ASSERT_TRUE(discovery::testing::eventually([&] { return time->sleepers() >= 2; }, "its tasks wait"));
        app.set_quitting();
        app.release_all_injected();
        app.shutdown_discovery();
        app.set_pointer_visible(true);
        EXPECT_EQ(stops->load(), 0);
        app.end();
        EXPECT_EQ(stops->load(), 1) << "the program ended with input sharing running";
    }
    time.reset();
    EXPECT_TRUE(core.expired());
    EXPECT_TRUE(clock.expired());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::lib

// The core bound to the permission monitor: the snapshot's capabilities are
// asked of this platform's checks each time and carry this platform's texts.

#include "lib/desktop.hpp"
#include "base/async/async.hpp"
#include "core/app_core.hpp"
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
        monitored_permissions(setup.neighbours, checks, std::make_shared<ShellSlot>(), {}, false);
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
                   {"screenCapture", CapabilityStatus::Ready, "Screen preview is available"}}},
        {.capture = false,
         .control = true,
         .screen = false,
         .network = permissions::kUnverified,
         .shown = {{"network", CapabilityStatus::Unavailable,
                    "Corvane checks the local network through the Avahi daemon: start avahi-daemon and connect to "
                    "a local network to verify it"},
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
    app->core->quitting.store(true);
    runtime.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::lib

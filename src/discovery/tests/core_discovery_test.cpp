// Discovery bound to a real core (the application wiring of src/lib) over a
// scripted responder, beacons off: what discovery reports reaches the core's
// tables and snapshot, the core's changes reach the advertisement, and the
// core's clock drives the pruning. The peer it finds lies outside this
// computer's networks, so nothing is ever probed from this test.

#include "discovery/core_discovery.hpp"

#include "base/random.hpp"
#include "core/app_core.hpp"
#include "discovery/tests/identities.hpp"
#include "discovery/tests/scripted_responder.hpp"
#include "lib/app.hpp"
#include "permissions/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::discovery {
namespace {

using ::testing::Contains;
using testing::eventually;
using ::testing::Pair;
using testing::ScriptedResponder;

IpAddress ip(std::string_view text) { return IpAddress::parse(text).value(); }

struct BoundDiscovery : ::testing::Test {
    Runtime runtime{2};
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("corvane-discovery-" + random_uuid_v4());
    std::shared_ptr<ScriptedResponder::Shared> responder = std::make_shared<ScriptedResponder::Shared>();
    std::shared_ptr<core::AppCore> core;

    void SetUp() override {
        permissions::READY.store(true);
        Options options;
        options.beacons = false;
        options.interfaces = [] {
            return Result<std::vector<InterfaceAddress>>({{ip("10.77.0.1"), ip("255.255.255.0")}});
        };
        options.responder = testing::scripted_responder(responder);
        auto discovery = std::make_shared<CoreDiscovery>(std::move(options));
        lib::Setup setup{Clock(time), dir, IpAddress::v4(127, 0, 0, 1)};
        setup.neighbours.discovery = discovery;
        setup.neighbours.attach.push_back([discovery](const std::shared_ptr<core::AppCore>& c) { discovery->bind(c); });
        auto app = block_on(runtime.executor(), lib::create(runtime.executor(), std::move(setup)));
        ASSERT_TRUE(app) << app.error().full();
        core = app->core;
        auto started = app->start();
        ASSERT_TRUE(started) << started.error().full();
    }
    void TearDown() override {
        if (core) {
            core->discovery().shutdown();
            core->quitting.store(true);
            core->heartbeat_wake.notify();
        }
        runtime.stop();
        core.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::optional<Advertisement> last_publication() {
        std::lock_guard l(responder->m);
        if (responder->published.empty()) return std::nullopt;
        return responder->published.back();
    }
    void browse(BrowseEvent event) {
        std::lock_guard l(responder->m);
        responder->events.push_back(std::move(event));
    }
};

TEST_F(BoundDiscovery, ReportsReachTheCoreAndTheCoreReachesTheAdvertisement) {
    ASSERT_TRUE(eventually([&] { return last_publication().has_value(); }, "the first publication"));
    EXPECT_TRUE(core->snapshot().runtime.discovery_active);
    auto first = *last_publication();
    EXPECT_EQ(first.port, core->listening_port);
    EXPECT_THAT(first.txt, Contains(Pair("id", core->identity().id)));
    EXPECT_THAT(first.txt, Contains(Pair("udp", std::to_string(core->udp_port))));

    // A renamed computer advertises its new name.
    ASSERT_TRUE(block_on(runtime.executor(), core->rename_device("Studio")));
    ASSERT_TRUE(eventually([&] { return last_publication()->instance.starts_with("Studio ("); }, "the new name"));

    // A computer found by the browse enters the core's table and snapshot.
    const auto other = testing::identity(2, "Peer2");
    BrowseEvent found;
    found.service.full_name = "Peer2 (x)._corvane._tcp.local.";
    found.service.port = 5000;
    found.service.addresses = {ip("192.0.2.9")};
    found.service.txt = {{"id", other.id},      {"name", "Peer2"},   {"pk", other.public_key}, {"udp", "5001"},
                         {"platform", "linux"}, {"group_id", "g-9"}, {"group_name", "Den"},    {"group_count", "3"}};
    browse(found);
    ASSERT_TRUE(eventually([&] { return core->endpoint(other.id).has_value(); }, "the found computer"));
    EXPECT_EQ(core->endpoint(other.id)->address, ip("192.0.2.9"));
    auto view = core->snapshot();
    ASSERT_EQ(view.nearby_groups.size(), 1u);
    EXPECT_EQ(view.nearby_groups[0].id, "g-9");

    // Silent for 90 s by the core's clock: the prune thread removes it.
    time->advance(std::chrono::seconds(100));
    EXPECT_TRUE(eventually([&] { return !core->endpoint(other.id).has_value(); }, "the silent computer pruned"));
}

// Unbound, it refuses to start instead of running without a core.
TEST(CoreDiscoveryAlone, StartWithoutACoreFails) {
    CoreDiscovery discovery;
    auto started = discovery.start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().full(), ::testing::HasSubstr("could not start local discovery"));
    discovery.refresh();  // nothing runs: both do nothing
    discovery.shutdown();
}

}  // namespace
}  // namespace corvane::discovery

// Discovery over an in-memory host: the heartbeat pass, its loop and the
// pruning on a manual clock, and the publication and browse handling over a
// scripted responder. The real responder and beacons run in simulated
// computers (multihost_test).

#include "discovery/lan.hpp"

#include "base/tests/without_threads.hpp"

#include "discovery/tests/identities.hpp"
#include "discovery/tests/memory_host.hpp"
#include "discovery/tests/scripted_responder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace corvane::discovery {
namespace {

using ::testing::Contains;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using testing::MemoryHost;
using ::testing::Not;
using testing::ScriptedResponder;

IpAddress ip(std::string_view text) { return IpAddress::parse(text).value(); }

DisplayInfo display(std::string id) {
    DisplayInfo d;
    d.id = std::move(id);
    return d;
}

GroupState group(std::size_t members) {
    GroupState g;
    g.id = "g-1";
    g.name = "Desk";
    g.members.resize(members);
    return g;
}

struct Fixture : ::testing::Test {
    Runtime runtime{2};
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>(testing::identity(1, "Me"), protocol::PrivateKey{},
                                                                    runtime.executor(), Clock(time));
    const LocalNetworks home = {{ip("10.77.0.1"), ip("255.255.255.0")}};

    ~Fixture() override {
        host->quit = true;
        host->wakeup.notify();
        runtime.stop();
    }

    PeerEndpoint peer(std::uint8_t seed, std::string_view address) {
        PeerEndpoint e;
        e.identity = testing::identity(seed, "Peer" + std::to_string(seed));
        e.address = ip(address);
        e.tcp_port = 5000;
        e.udp_port = 5001;
        return e;
    }
    void add_member(const PeerEndpoint& e) {
        std::lock_guard l(host->mutex);
        if (!host->saved_group) host->saved_group = group(0);
        GroupMember m;
        m.id = e.identity.id;
        m.public_key = e.identity.public_key;
        host->saved_group->members.push_back(m);
    }
    void run_pass() { block_on(runtime.executor(), heartbeat_pass(host, home, plain)); }
    PlainProbes plain;
};

// Answers a ping for the addresses in `answering`, fails for the others.
MemoryHost::PingFn answer_from(std::set<std::string> answering) {
    return [answering](PeerEndpoint e, std::vector<DisplayInfo>,
                       std::optional<bool>) -> Task<Result<protocol::Heartbeat>> {
        if (!answering.contains(e.address.to_string())) co_return fail("peer heartbeat timed out");
        co_return protocol::Heartbeat{.displays = {display("d")}, .latency_ms = 7, .sharing_paused = true};
    };
}

TEST_F(Fixture, AnEmptyTableCostsNothing) {
    run_pass();
    EXPECT_TRUE(host->calls_copy().empty());
    EXPECT_EQ(host->snapshots, 0);
}

TEST_F(Fixture, OnePassTreatsEachKindOfPeer) {
    auto two_targets = peer(2, "10.77.0.2");  // member: the first target fails, the second answers
    auto gone_fresh = peer(3, "10.77.0.3");   // member, fresh on the LAN, on the relay: every probe fails
    auto gone_stale = peer(4, "10.77.0.4");   // member, not fresh, on the relay: fails
    auto stranger = peer(5, "10.77.0.5");     // not a member, answers
    auto elsewhere = peer(6, "192.0.2.9");    // not a member, outside this computer's networks
    for (const auto& e : {two_targets, gone_fresh, gone_stale, stranger, elsewhere}) host->note_discovered_peer(e);
    for (const auto& e : {two_targets, gone_fresh, gone_stale}) add_member(e);
    auto second = two_targets;
    second.address = ip("10.77.0.22");
    host->probe_targets[two_targets.identity.id] = {two_targets, second};
    host->fresh = {gone_fresh.identity.id, two_targets.identity.id};
    host->relay_online = {gone_fresh.identity.id, two_targets.identity.id, gone_stale.identity.id};
    host->fallback = true;
    host->displays = {display("a"), display("b")};
    host->paused = true;
    host->ping_fn = answer_from({"10.77.0.22", "10.77.0.5"});

    run_pass();
    auto calls = host->calls_copy();
    const auto& m = two_targets.identity.id;
    EXPECT_THAT(calls, IsSupersetOf({
                           "topology " + host->identity().id + " 2",
                           "ping " + m + " 10.77.0.2 displays=2 paused=1",
                           "ping " + m + " 10.77.0.22 displays=2 paused=1",
                           "authenticated " + m + " 10.77.0.22 7",
                           "heartbeat " + m + " paused=1 displays=1",
                           "ping " + stranger.identity.id + " 10.77.0.5 displays=0 paused=-",
                           "alive " + stranger.identity.id + " 7",
                           "lan-failure " + gone_fresh.identity.id,
                           "drop-lan " + gone_fresh.identity.id,
                       }));
    EXPECT_THAT(calls, Not(Contains("lan-failure " + m)));
    EXPECT_THAT(calls, Not(Contains(HasSubstr("lan-failure " + gone_stale.identity.id))));
    EXPECT_THAT(calls, Not(Contains(HasSubstr("drop-lan " + gone_stale.identity.id))));
    EXPECT_THAT(calls, Not(Contains(HasSubstr("ping " + elsewhere.identity.id))));
    EXPECT_EQ(host->snapshots, 5 + 1);  // five discoveries, one pass

    // With the Internet fallback off only the failure is recorded.
    host->fallback = false;
    host->calls.clear();
    run_pass();
    EXPECT_THAT(host->calls_copy(), Contains("lan-failure " + gone_fresh.identity.id));
    EXPECT_THAT(host->calls_copy(), Not(Contains(HasSubstr("drop-lan"))));
}

TEST_F(Fixture, ComputersThatNeverAnsweredAreNotProbedEveryPass) {
    // Forged beacons for many made-up computers: one pass probes a few, and
    // none of them again before its back-off; members are probed each pass.
    auto member = peer(2, "10.77.0.2");
    host->note_discovered_peer(member);
    add_member(member);
    host->probe_targets[member.identity.id] = {member};
    for (std::uint8_t seed = 10; seed < 40; ++seed)
        host->note_discovered_peer(peer(seed, "10.77.0." + std::to_string(seed)));
    host->ping_fn = answer_from({"10.77.0.2"});
    auto pings = [&](bool of_member) {
        auto calls = host->calls_copy();
        return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
            return c.starts_with("ping ") && (c.find(member.identity.id) != std::string::npos) == of_member;
        });
    };
    for (int pass = 0; pass < 4; ++pass) {
        run_pass();
        time->advance(std::chrono::seconds(4));
    }
    EXPECT_EQ(pings(true), 4);
    EXPECT_EQ(pings(false), 30) << "each of the 30 once, at most eight a pass";
    host->calls.clear();
    run_pass();
    EXPECT_EQ(pings(false), 0);
}

TEST_F(Fixture, HeartbeatTicksEveryFourSecondsWakesAtOnceAndEndsOnQuit) {
    host->note_discovered_peer(peer(5, "10.77.0.5"));
    host->ping_fn = answer_from({"10.77.0.5"});
    auto passes = [&] {
        auto calls = host->calls_copy();
        return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("alive"); });
    };
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(runtime.executor(), run_heartbeat(host, [&] { return Result<std::vector<InterfaceAddress>>(home); }),
                   [done](std::exception_ptr) { *done = true; });
    ASSERT_TRUE(eventually([&] { return passes() == 1; }, "the first pass at once"));
    time->advance(std::chrono::seconds(3));
    host->wakeup.notify();
    ASSERT_TRUE(eventually([&] { return passes() == 2; }, "a pass on the wake-up"));
    time->advance(std::chrono::seconds(1));  // the 4 s tick keeps its grid
    ASSERT_TRUE(eventually([&] { return passes() == 3; }, "a pass on the tick"));
    host->quit = true;
    time->advance(std::chrono::seconds(4));
    ASSERT_TRUE(eventually([&] { return done->load(); }, "the task ends after quitting"));
    EXPECT_EQ(passes(), 3);
}

TEST_F(Fixture, PruningRemovesWhatWasSilentFor90Seconds) {
    host->note_discovered_peer(peer(2, "10.77.0.2"));
    time->advance(std::chrono::seconds(1));
    host->note_discovered_peer(peer(3, "10.77.0.3"));
    time->advance(std::chrono::milliseconds(89'999));  // 2 is 90.999 s old, 3 is 89.999 s
    prune_stale_peers(*host);
    EXPECT_FALSE(host->peer(testing::identity(2).id));
    EXPECT_TRUE(host->peer(testing::identity(3).id));
}

// The browse thread sleeps until an answer comes or a check is due, not on
// a short poll.
TEST(BrowseWait, LastsUntilTheNextInterfaceCheckOrRenewal) {
    using std::chrono::milliseconds, std::chrono::seconds;
    const MonoTime t0{};
    struct Case {
        const char* what;
        MonoTime::duration now, last_check, last_browse;
        milliseconds wait;
    };
    const Case cases[] = {
        {"just started: the first interface check", seconds(0), seconds(0), seconds(0), milliseconds(2000)},
        {"half-way to the check", milliseconds(1500), seconds(0), seconds(0), milliseconds(500)},
        {"the renewal comes before the check", milliseconds(9500), seconds(9), seconds(0), milliseconds(500)},
        {"a renewal that failed is tried a second later", seconds(12), seconds(11), seconds(0), milliseconds(1000)},
        {"an overdue check runs at once", seconds(3), seconds(0), seconds(0), milliseconds(1)},
        {"part of a millisecond left rounds up", milliseconds(1999) + std::chrono::microseconds(500), seconds(0),
         seconds(0), milliseconds(1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(browse_wait(t0 + c.now, t0 + c.last_check, t0 + c.last_browse), c.wait) << c.what;
}

// ---------------------------------------------------------------- publication and browse

struct Publication : Fixture {
    std::shared_ptr<ScriptedResponder::Shared> responder = std::make_shared<ScriptedResponder::Shared>();
    std::mutex ifs_mutex;
    Result<std::vector<InterfaceAddress>> ifs =
        std::vector<InterfaceAddress>{{ip("127.0.0.1"), ip("255.0.0.0")}, {ip("10.77.0.1"), ip("255.255.255.0")}};
    std::unique_ptr<Discovery> discovery;

    void set_interfaces(Result<std::vector<InterfaceAddress>> v) {
        std::lock_guard l(ifs_mutex);
        ifs = std::move(v);
    }
    void start() {
        Options options;
        options.beacons = false;
        options.interfaces = [this] {
            std::lock_guard l(ifs_mutex);
            return ifs;
        };
        options.responder = testing::scripted_responder(responder);
        auto started = Discovery::start(host, std::move(options));
        ASSERT_TRUE(started) << started.error().full();
        discovery = std::move(*started);
    }
    ~Publication() override {
        host->quit = true;
        discovery.reset();
    }
};

TEST_F(Publication, FirstPublicationCarriesTheAdvertisementAndTheAddresses) {
    host->saved_group = group(2);
    start();
    ASSERT_TRUE(eventually([&] { return responder->count() == 1; }, "the first publication"));
    EXPECT_TRUE(host->active);
    std::lock_guard l(responder->m);
    const auto& ad = responder->published[0];
    EXPECT_EQ(ad.instance, instance_name("Me", host->identity().id));
    EXPECT_EQ(ad.port, 4100);
    EXPECT_THAT(ad.txt, Contains(std::pair<std::string, std::string>("group_count", "2")));
    EXPECT_EQ(responder->addresses[0], std::vector<IpAddress>{ip("10.77.0.1")});
}

// A thread that the system cannot start fails the start with the system's
// message: no exception ends the program, and the threads already started
// end with the discovery.
TEST_F(Publication, AThreadThatCannotStartIsTheSystemsError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start the test as a user who may start no thread";
    const int status = corvane::testing::exit_status_without_threads([&] {
        Options options;
        options.beacons = false;
        options.interfaces = [] { return Result<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{}); };
        options.responder = testing::scripted_responder(responder);
        auto started = Discovery::start(host, std::move(options));
        return started ? 1 : started.error().message() == corvane::testing::thread_refused_message() ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "1: it started; 2: another error than the system's; 4: it threw";
}

TEST_F(Publication, FailuresReachTheErrorSlotAndASuccessClearsThem) {
    struct Case {
        std::string what;
        Result<std::vector<InterfaceAddress>> interfaces;
        Result<PublishState> answer = PublishState::Registered;
        std::string error;
        bool reaches_responder = true;
    };
    const std::vector<InterfaceAddress> usable = {{ip("10.77.0.1"), ip("255.255.255.0")}};
    const std::vector<Case> cases = {
        {.what = "interfaces unreadable",
         .interfaces = fail("no netlink"),
         .error = "Local network addresses could not be read: no netlink",
         .reaches_responder = false},
        {.what = "loopback only",
         .interfaces = std::vector<InterfaceAddress>{{ip("127.0.0.1"), ip("255.0.0.0")}},
         .error = "No usable local network address is available",
         .reaches_responder = false},
        {.what = "refused",
         .interfaces = usable,
         .answer = fail("Invalid host name"),
         .error = "Local discovery advertisement failed: Invalid host name"},
        {.what = "no daemon",
         .interfaces = usable,
         .answer = PublishState::WaitingForDaemon,
         .error = std::string(kDaemonMissing)},
    };
    start();
    ASSERT_TRUE(eventually([&] { return responder->count() == 1; }, "the first publication"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = responder->count();
        set_interfaces(c.interfaces);
        {
            std::lock_guard l(responder->m);
            responder->answer = c.answer;
        }
        discovery->refresh();
        ASSERT_TRUE(eventually([&] { return host->error_copy() == c.error; }, "the error"));
        EXPECT_EQ(responder->count(), before + (c.reaches_responder ? 1 : 0));
        // The daemon's acknowledgement clears what the publication caused.
        responder->callbacks.published("x");
        EXPECT_EQ(host->error_copy(), std::nullopt);
    }
    // An error of another part stays.
    host->set_error("Relay unavailable");
    responder->callbacks.published("x");
    EXPECT_EQ(host->error_copy(), "Relay unavailable");
}

TEST_F(Publication, RetriesWhileUnpublishedAndWhenTheInterfacesChange) {
    start();
    ASSERT_TRUE(eventually([&] { return responder->count() == 1; }, "the first publication"));
    time->advance(std::chrono::seconds(11));
    ASSERT_TRUE(eventually([&] { return responder->count() == 2; }, "a retry while unpublished"));
    {
        std::lock_guard l(responder->m);
        responder->established = true;
    }
    time->advance(std::chrono::seconds(11));
    set_interfaces(std::vector<InterfaceAddress>{{ip("10.77.0.9"), ip("255.255.255.0")}});
    time->advance(std::chrono::seconds(3));
    ASSERT_TRUE(eventually([&] { return responder->count() == 3; }, "a publication for the new address"));
    std::lock_guard l(responder->m);
    EXPECT_EQ(responder->addresses.back(), std::vector<IpAddress>{ip("10.77.0.9")});
}

TEST_F(Publication, AMissingDaemonIsToldOnceUntilItIsBackNotAtEveryRetry) {
    responder->answer = PublishState::WaitingForDaemon;
    start();
    ASSERT_TRUE(eventually([&] { return responder->count() == 1; }, "the first publication"));
    // The responder reports the absence too, as the real one does at start.
    responder->callbacks.daemon_missing();
    for (std::size_t retry = 2; retry <= 4; ++retry) {
        time->advance(std::chrono::seconds(11));
        ASSERT_TRUE(eventually([&] { return responder->count() == retry; }, "a retry while unpublished"));
    }
    EXPECT_EQ(host->errors_set_copy(), std::vector<std::string>{std::string(kDaemonMissing)});

    // Back, published, and gone again: told once more.
    {
        std::lock_guard l(responder->m);
        responder->answer = PublishState::Registered;
    }
    responder->callbacks.daemon_running();
    ASSERT_TRUE(eventually([&] { return responder->count() == 5; }, "the publication once the daemon is back"));
    responder->callbacks.published("x");
    EXPECT_EQ(host->error_copy(), std::nullopt);
    responder->callbacks.daemon_missing();
    responder->callbacks.daemon_missing();
    EXPECT_EQ(host->errors_set_copy(), std::vector<std::string>(2, std::string(kDaemonMissing)));
}

// The names of this process's threads that discovery starts.
std::multiset<std::string> discovery_threads() {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "corvane-mdns" || name == "corvane-publish" || name == "corvane-prune") names.insert(name);
    }
    return names;
}

// Once shut down, no thread of discovery holds the host: the program's end
// may take the core, and what it runs on, away right after.
TEST_F(Publication, ShutdownWithdrawsOnceEndsItsThreadsAndLaterRefreshesDoNothing) {
    start();
    ASSERT_TRUE(eventually([&] { return responder->count() == 1; }, "the first publication"));
    ASSERT_TRUE(eventually([] { return discovery_threads().size() == 3; }, "its three threads run"));
    discovery->shutdown();
    // Joined; a joined thread's entry may linger in /proc a moment longer.
    EXPECT_TRUE(eventually([] { return discovery_threads().empty(); }, "its threads end"));
    discovery->shutdown();
    discovery->refresh();
    EXPECT_EQ(discovery->registered_name(), std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a stray job would show by now
    std::lock_guard l(responder->m);
    EXPECT_EQ(responder->published.size(), 1u);
    EXPECT_EQ(responder->unpublished, 1);
    EXPECT_TRUE(responder->shut);
}

TEST_F(Publication, ShutdownWaitsForABrowseRenewalUnderWay) {
    {
        std::lock_guard l(responder->m);
        responder->hold_renewal = true;
    }
    start();
    time->advance(std::chrono::seconds(11));
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard l(responder->m);
            return responder->renewing;
        },
        "a browse renewal"));
    {
        std::lock_guard l(responder->m);
        responder->shutting = true;
    }
    responder->changed.notify_all();
    discovery->shutdown();
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard l(responder->m);
            return !responder->renewing;
        },
        "the end of the renewal"));
    std::lock_guard l(responder->m);
    EXPECT_TRUE(responder->shut);
    EXPECT_FALSE(responder->renewed_while_shut);  // the real responder frees what the renewal uses
}

TEST_F(Publication, ResolvedInstancesReachThePeerTableAndRemovalsOnlyTheNameMap) {
    start();
    auto other = peer(2, "10.77.0.2");
    BrowseEvent found;
    found.service.full_name = "Peer2 (x)._corvane._tcp.local.";
    found.service.port = 5000;
    found.service.addresses = {ip("fd00::2"), ip("10.77.0.2")};
    found.service.txt = {{"id", other.identity.id},
                         {"name", "Peer2"},
                         {"pk", other.identity.public_key},
                         {"udp", "5001"},
                         {"platform", "linux"}};
    BrowseEvent broken = found;
    broken.service.full_name = "Broken._corvane._tcp.local.";
    broken.service.txt.erase("pk");
    // Told again from the daemon's cache: no sign that the computer is there.
    auto gone = peer(3, "10.77.0.3");
    BrowseEvent repeated = found;
    repeated.repeated = true;
    repeated.service.full_name = "Peer3 (x)._corvane._tcp.local.";
    repeated.service.txt["id"] = gone.identity.id;
    repeated.service.txt["pk"] = gone.identity.public_key;
    {
        std::lock_guard l(responder->m);
        responder->events = {repeated, found, broken};
    }
    ASSERT_TRUE(eventually([&] { return host->peer(other.identity.id).has_value(); }, "the resolved peer"));
    EXPECT_EQ(host->peer(other.identity.id)->address, ip("10.77.0.2"));
    EXPECT_EQ(host->peer(other.identity.id)->tcp_port, 5000);
    EXPECT_FALSE(host->peer(gone.identity.id).has_value());
    ASSERT_TRUE(eventually([&] { return discovery->resolved_names().size() == 2; }, "the name map"));
    EXPECT_EQ(discovery->resolved_names().at(found.service.full_name), other.identity.id);
    EXPECT_EQ(discovery->resolved_names().at(repeated.service.full_name), gone.identity.id);

    BrowseEvent removed;
    removed.kind = BrowseEvent::Kind::Removed;
    removed.service.full_name = found.service.full_name;
    BrowseEvent removed_too = removed;
    removed_too.service.full_name = repeated.service.full_name;
    {
        std::lock_guard l(responder->m);
        responder->events = {removed, removed_too};
    }
    ASSERT_TRUE(eventually([&] { return discovery->resolved_names().empty(); }, "the name removed"));
    EXPECT_TRUE(host->peer(other.identity.id).has_value());
}

TEST_F(Publication, ThePruneThreadRunsEveryTwentySeconds) {
    start();
    host->note_discovered_peer(peer(2, "10.77.0.2"));
    // A prune runs at the time it wakes to, so the clock stops short of 90 s
    // until one has run (each emits a snapshot).
    const int before = host->snapshots_copy();
    time->advance(std::chrono::seconds(70));
    ASSERT_TRUE(eventually([&] { return host->snapshots_copy() > before; }, "a prune"));
    ASSERT_TRUE(host->peer(testing::identity(2).id));
    time->advance(std::chrono::seconds(20));
    ASSERT_TRUE(eventually([&] { return !host->peer(testing::identity(2).id); }, "the stale entry pruned"));
}

}  // namespace
}  // namespace corvane::discovery

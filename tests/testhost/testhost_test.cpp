// The simulated computers themselves: hosts reach each other, a cut link
// leaves a third host reachable, the per-host services answer, and nothing
// stays behind after teardown, also when the test is killed.

#include "testhost.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <thread>

namespace corvane::testhost {
namespace {

#define SKIP_WITHOUT_HOSTS()                                \
    do {                                                    \
        if (auto why = unavailable()) GTEST_SKIP() << *why; \
    } while (0)

std::string namespaces() {
    auto out = run_tool({"ip", "netns", "list"});
    return out ? out->text : std::string();
}

bool pings(Hosts& hosts, const std::string& from, const std::string& to) {
    auto out = hosts.run(from, {"ping", "-c", "1", "-W", "1", hosts.address(to)});
    return out && out->status == 0;
}

// Waits (bounded) until no namespace of the run is left.
::testing::AssertionResult gone(const std::string& run, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (namespaces().find("cvth-" + run + "-") != std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << "namespaces of run " << run << " still present: " << namespaces();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionSuccess();
}

TEST(Testhost, HostsReachEachOtherAndACutSparesTheThird) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = Hosts::start({.hosts = {"a", "b", "c"}, .without_avahi = {"c"}});
    ASSERT_TRUE(hosts) << hosts.error().full();
    auto& h = **hosts;
    EXPECT_EQ(h.address("a"), "10.77.0.1");

    // Nothing of the run is in the root namespace, and a host has no route
    // but its subnet and multicast on the bridge: no packet can leave.
    auto root_links = run_tool({"ip", "-o", "link", "show"});
    ASSERT_TRUE(root_links);
    EXPECT_EQ(root_links->text.find("br0"), std::string::npos) << root_links->text;
    EXPECT_EQ(root_links->text.find(" p1@"), std::string::npos) << root_links->text;
    auto routes = h.run("a", {"ip", "-4", "route", "show", "table", "all"});
    ASSERT_TRUE(routes);
    std::istringstream lines(routes->text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.find(" dev lo ") != std::string::npos || line.starts_with("local ") ||
            line.starts_with("broadcast "))
            continue;
        EXPECT_TRUE(line.starts_with("10.77.0.0/24 dev eth0") || line.starts_with("224.0.0.0/4 dev eth0")) << line;
    }
    EXPECT_TRUE(pings(h, "a", "b"));
    EXPECT_TRUE(pings(h, "b", "a"));

    // Each host has its own avahi under its own name; c has none.
    auto resolved = h.run("a", {"avahi-resolve", "-4", "-n", "b.local"});
    ASSERT_TRUE(resolved) << resolved.error().full();
    EXPECT_NE(resolved->text.find("10.77.0.2"), std::string::npos) << resolved->text;
    auto none = h.run("c", {"avahi-browse", "-at", "-p"});
    ASSERT_TRUE(none);
    EXPECT_NE(none->status, 0) << none->text;

    ASSERT_TRUE(h.cut("a", "b"));
    EXPECT_FALSE(pings(h, "a", "b"));
    EXPECT_FALSE(pings(h, "b", "a"));
    EXPECT_TRUE(pings(h, "a", "c"));
    EXPECT_TRUE(pings(h, "b", "c"));
    ASSERT_TRUE(h.restore("a", "b"));
    EXPECT_TRUE(pings(h, "a", "b"));

    // Code of the test run inside a host: a listener it opens there is
    // reached from another host, and the calling thread stays where it was.
    auto bound_to = [](const std::string& address) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    };
    const std::string c_address = h.address("c");
    int listener = -1;
    ASSERT_TRUE(h.in_network("c", [&] { listener = bound_to(c_address); }));
    ASSERT_GE(listener, 0) << "no listener at " << c_address << " inside c";
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size);
    auto reached = h.run("a", {"bash", "-c", fmt::format("exec 3<>/dev/tcp/{}/{}", c_address, ntohs(local.sin_port))});
    EXPECT_TRUE(reached && reached->status == 0) << (reached ? reached->text : reached.error().full());
    ::close(listener);
    const int here = bound_to(c_address);
    EXPECT_LT(here, 0) << "the test's own thread was left inside c";
    if (here >= 0) ::close(here);
    EXPECT_FALSE(h.in_network("nosuchhost", [] {}));

    // The daemon can be stopped and started again.
    ASSERT_TRUE(h.avahi("b", false));
    ASSERT_TRUE(h.avahi("b", true));

    auto run = h.run_id();
    h.down();
    EXPECT_EQ(namespaces().find("cvth-" + run), std::string::npos) << namespaces();
}

TEST(Testhost, XvfbWithTwoMonitorsAndASessionBus) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = Hosts::start(
        {.hosts = {"x"}, .without_avahi = {"x"}, .xvfb = "1280x720", .two_monitors = true, .session_bus = true});
    ASSERT_TRUE(hosts) << hosts.error().full();
    auto monitors = (*hosts)->run("x", {"xrandr", "--listmonitors"});
    ASSERT_TRUE(monitors) << monitors.error().full();
    EXPECT_NE(monitors->text.find("Monitors: 2"), std::string::npos) << monitors->text;
    EXPECT_NE(monitors->text.find("640/"), std::string::npos) << monitors->text;
    auto bus = (*hosts)->run("x", {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                   "org.freedesktop.DBus.ListNames"});
    ASSERT_TRUE(bus) << bus.error().full();
    EXPECT_EQ(bus->status, 0) << bus->text;
}

// Hosts' X servers take the same display numbers, and each compiles its
// keymap to a file named by its number: every host keeps those files apart
// from the others' and the machine's, so X servers that start together (in
// one run or in runs side by side) do not spoil each other's.
TEST(Testhost, EachHostsXServerKeepsItsCompiledKeymapsApart) {
    SKIP_WITHOUT_HOSTS();
    const std::string probe = "/var/lib/xkb/corvane-testhost-probe";
    auto hosts = Hosts::start({.hosts = {"a", "b"}, .without_avahi = {"a", "b"}, .xvfb = "640x480"});
    ASSERT_TRUE(hosts) << hosts.error().full();
    auto written = (*hosts)->run("a", {"sh", "-c", "echo a >" + probe});
    ASSERT_TRUE(written && written->status == 0) << (written ? written->text : written.error().full());
    auto on_b = (*hosts)->run("b", {"test", "-e", probe});
    ASSERT_TRUE(on_b);
    EXPECT_NE(on_b->status, 0) << "host b sees host a's file";
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(probe, ec)) << "the machine sees host a's file";
    std::filesystem::remove(probe, ec);
}

// A test killed outright (SIGKILL, no destructor) leaves nothing: the tool's
// watchdog ends the run; and when the watchdog is killed too, the next start
// removes the leftovers.
TEST(Testhost, NothingStaysAfterAKilledOwner) {
    SKIP_WITHOUT_HOSTS();
    for (bool kill_watchdog : {false, true}) {
        SCOPED_TRACE(kill_watchdog ? "watchdog killed too" : "watchdog alive");
        // The owner: a shell that starts a host and then waits.
        auto out = run_tool({"sh", "-c",
                             "sleep 600 </dev/null >/dev/null 2>&1 & owner=$!; "
                             "run=$(\"$0\" up --owner $owner k) || exit 1; echo $owner $run",
                             tool_path()});
        ASSERT_TRUE(out) << out.error().full();
        ASSERT_EQ(out->status, 0) << out->text;
        int owner = 0;
        char run[8] = {};
        ASSERT_EQ(std::sscanf(out->text.c_str(), "%d %6s", &owner, run), 2) << out->text;
        ASSERT_NE(namespaces().find(std::string("cvth-") + run), std::string::npos);
        if (kill_watchdog) {
            auto w = run_tool({"cat", std::string("/run/corvane-testhost/") + run + "/watchdog.pid"});
            ASSERT_TRUE(w && w->status == 0);
            kill(std::stoi(w->text), SIGKILL);
        }
        kill(owner, SIGKILL);
        if (kill_watchdog) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ASSERT_NE(namespaces().find(std::string("cvth-") + run), std::string::npos) << "nothing left to reap";
            // Every test's start reaps: several at once find the same run.
            auto reap = run_tool({"sh", "-c",
                                  "pids=; for i in 1 2 3 4 5 6; do \"$0\" reap & pids=\"$pids $!\"; done; "
                                  "s=0; for p in $pids; do wait $p || s=1; done; exit $s",
                                  tool_path()});
            ASSERT_TRUE(reap && reap->status == 0) << (reap ? reap->text : reap.error().full());
        }
        EXPECT_TRUE(gone(run, std::chrono::seconds(15)));
    }
}

}  // namespace
}  // namespace corvane::testhost

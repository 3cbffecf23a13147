// Real discovery between simulated computers: each host runs
// corvane_discovery_node (real Avahi publication and browse, real beacons,
// real secure pings) and the test reads what it prints.

#include "testhost.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace corvane::discovery {
namespace {

using testhost::Hosts;
using testhost::Process;
using testhost::Seconds;

constexpr Seconds kFindLimit{15};

#define SKIP_WITHOUT_HOSTS()                                          \
    do {                                                              \
        if (auto why = testhost::unavailable()) GTEST_SKIP() << *why; \
    } while (0)

struct Node {
    std::string host;
    std::string id;
    std::unique_ptr<Process> process;
};

std::unique_ptr<Hosts> start_hosts(const testhost::Options& options) {
    auto hosts = Hosts::start(options);
    if (!hosts) ADD_FAILURE() << hosts.error().full();
    return hosts ? std::move(*hosts) : nullptr;
}

// Starts a node, with `env` (NAME=VALUE) set, and waits for its "ready <id>"
// line.
Node start_node(Hosts& hosts, const std::string& host, int seed, std::vector<std::string> extra = {},
                std::vector<std::string> env = {}) {
    std::vector<std::string> argv{CORVANE_DISCOVERY_NODE, "--name", "Node " + host, "--seed", std::to_string(seed)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!env.empty()) {
        env.insert(env.begin(), "env");
        argv.insert(argv.begin(), env.begin(), env.end());
    }
    auto p = hosts.spawn(host, argv);
    if (!p) {
        ADD_FAILURE() << p.error().full();
        return {};
    }
    auto ready =
        (*p)->wait_for_line([](const std::string& l) { return l.starts_with("ready "); }, Seconds(10), "ready line");
    if (!ready) {
        ADD_FAILURE() << ready.error().full();
        return {host, "", std::move(*p)};
    }
    return {host, ready->substr(6, 24), std::move(*p)};
}

Result<std::string> wait_prefix(Node& n, const std::string& prefix, Seconds limit = kFindLimit) {
    return n.process->wait_for_line([&](const std::string& l) { return l.starts_with(prefix); }, limit, prefix);
}

// Every node finds every other, at its own host's address.
void expect_all_found(Hosts& hosts, std::vector<Node>& nodes) {
    for (auto& a : nodes)
        for (auto& b : nodes) {
            if (&a == &b) continue;
            auto line = wait_prefix(a, "peer " + b.id);
            ASSERT_TRUE(line) << line.error().full();
            EXPECT_THAT(*line, ::testing::HasSubstr(" " + hosts.address(b.host) + ":")) << *line;
        }
}

TEST(DiscoveryBetweenHosts, ThreeHostsFindEachOtherByMdnsAlone) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = start_hosts({.hosts = {"a", "b", "c"}});
    ASSERT_TRUE(hosts);
    std::vector<Node> nodes;
    for (int i = 0; i < 3; ++i) nodes.push_back(start_node(*hosts, hosts->names()[i], i + 1, {"--no-beacons"}));
    expect_all_found(*hosts, nodes);
    for (auto& n : nodes)
        for (const auto& line : n.process->lines()) EXPECT_FALSE(line.starts_with("error ")) << line;
}

TEST(DiscoveryBetweenHosts, ThreeHostsFindEachOtherByBeaconsAlone) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = start_hosts({.hosts = {"a", "b", "c"}, .without_avahi = {"a", "b", "c"}});
    ASSERT_TRUE(hosts);
    std::vector<Node> nodes;
    for (int i = 0; i < 3; ++i) nodes.push_back(start_node(*hosts, hosts->names()[i], i + 1));
    expect_all_found(*hosts, nodes);
    // Without a daemon the error slot says so in one sentence.
    auto error = wait_prefix(nodes[0], "error ");
    ASSERT_TRUE(error) << error.error().full();
    EXPECT_THAT(*error, ::testing::HasSubstr("no mDNS service (avahi-daemon) running"));
}

// avahi-browse, an independent reader, sees the exact TXT record.
TEST(DiscoveryBetweenHosts, AvahiBrowseShowsTheTenTxtEntries) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = start_hosts({.hosts = {"a", "b"}});
    ASSERT_TRUE(hosts);
    auto b = start_node(*hosts, "b", 2, {"--no-beacons", "--paused", "--group", "g-77", "Desk", "--member", "9"});
    auto a = start_node(*hosts, "a", 1, {"--no-beacons"});
    ASSERT_TRUE(wait_prefix(a, "peer " + b.id));
    auto tcp = b.process->lines().front().substr(b.process->lines().front().find("tcp=") + 4);
    auto browse = hosts->run("a", {"avahi-browse", "-rtp", "_corvane._tcp"});
    ASSERT_TRUE(browse) << browse.error().full();
    std::string resolved;
    std::istringstream lines(browse->text);
    for (std::string l; std::getline(lines, l);)
        if (l.starts_with("=;eth0;IPv4;Node\\032b")) resolved = l;
    ASSERT_FALSE(resolved.empty()) << browse->text;
    // Host name, address and port, then the TXT entries in the daemon's order.
    EXPECT_THAT(resolved, ::testing::HasSubstr(
                              fmt::format(";Node-b-{}.local;{};{};", b.id.substr(0, 6), hosts->address("b"), tcp)));
    std::vector<std::string> entries;
    std::regex quoted("\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(resolved.begin(), resolved.end(), quoted); it != std::sregex_iterator(); ++it)
        entries.push_back((*it)[1]);
    auto udp = std::to_string(std::stoi(tcp) + 1);
    EXPECT_THAT(entries, ::testing::UnorderedElementsAre("v=1", "id=" + b.id, "name=Node b", "platform=linux",
                                                         ::testing::StartsWith("pk="), "udp=" + udp, "group_id=g-77",
                                                         "group_name=Desk", "group_count=2", "paused=1"));
}

// A computer started while its avahi-daemon is stopped says so, works by
// beacons, and is advertised as soon as the daemon starts.
TEST(DiscoveryBetweenHosts, AdvertisedOnceTheDaemonComesBack) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = start_hosts({.hosts = {"a", "b"}, .without_avahi = {"b"}});
    ASSERT_TRUE(hosts);
    auto b = start_node(*hosts, "b", 2, {"--no-beacons"});
    auto a = start_node(*hosts, "a", 1, {"--no-beacons"});
    auto missing = wait_prefix(b, "error ");
    ASSERT_TRUE(missing) << missing.error().full();
    EXPECT_THAT(*missing, ::testing::HasSubstr("avahi-daemon"));
    ASSERT_TRUE(hosts->avahi("b", true));
    auto found = wait_prefix(a, "peer " + b.id, Seconds(20));
    ASSERT_TRUE(found) << found.error().full();
    auto cleared = wait_prefix(b, "cleared ");
    EXPECT_TRUE(cleared) << cleared.error().full();
    ASSERT_TRUE(wait_prefix(b, "peer " + a.id));
}

// Members probe each other over real secure channels: each learns the
// other's displays and pause flag.
TEST(DiscoveryBetweenHosts, MembersHeartbeatWithDisplaysAndPauseFlag) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = start_hosts({.hosts = {"a", "b"}, .without_avahi = {"a", "b"}});
    ASSERT_TRUE(hosts);
    auto a = start_node(*hosts, "a", 1, {"--group", "g", "Desk", "--member", "2"});
    auto b = start_node(*hosts, "b", 2, {"--group", "g", "Desk", "--member", "1", "--paused", "--displays", "2"});
    auto on_a = wait_prefix(a, "heartbeat " + b.id);
    ASSERT_TRUE(on_a) << on_a.error().full();
    EXPECT_EQ(*on_a, "heartbeat " + b.id + " paused=1 displays=2");
    auto on_b = wait_prefix(b, "heartbeat " + a.id);
    ASSERT_TRUE(on_b) << on_b.error().full();
    EXPECT_EQ(*on_b, "heartbeat " + a.id + " paused=0 displays=1");
}

// The instances of our type that avahi-browse on `host` resolves, by
// escaped name, with their addresses.
Result<std::map<std::string, std::string>> resolved_instances(Hosts& hosts, const std::string& host) {
    auto browse = hosts.run(host, {"avahi-browse", "-rtp", "_corvane._tcp"});
    if (!browse) return unexpected(browse.error());
    std::map<std::string, std::string> out;
    std::istringstream lines(browse->text);
    for (std::string l; std::getline(lines, l);) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        std::vector<std::string> fields;
        std::istringstream parts(l);
        for (std::string f; fields.size() < 8 && std::getline(parts, f, ';');) fields.push_back(f);
        if (fields.size() == 8 && fields[0] == "=" && fields[1] == "eth0") out[fields[3]] = fields[7];
    }
    return out;
}

// Two computers claiming one name: one takes an alternative ("... #2", which
// avahi-browse prints escaped) and both stay visible, each at its address.
// Which one yields is the daemons' choice: avahi leaves a probe unanswered
// when it sent the record within the last half second, so the newcomer can
// win against a holder that is busy answering browses.
TEST(DiscoveryBetweenHosts, ANameCollisionPicksAnAlternative) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = start_hosts({.hosts = {"a", "b", "c"}});
    ASSERT_TRUE(hosts);
    auto c = start_node(*hosts, "c", 3, {"--no-beacons"});
    // The same identity on two hosts advertises the same instance and host name.
    auto a = start_node(*hosts, "a", 7, {"--no-beacons", "--name", "Twin"});
    // a holds its names once another computer resolves them at a's address.
    auto held = c.process->wait_for_line(
        [&](const std::string& l) {
            return l.starts_with("peer " + a.id) && l.find(" " + hosts->address("a") + ":") != std::string::npos;
        },
        kFindLimit, "a resolved");
    ASSERT_TRUE(held) << held.error().full();
    auto b = start_node(*hosts, "b", 7, {"--no-beacons", "--name", "Twin"});
    const std::string first = "Twin\\032\\0400f6d2553\\041", second = first + "\\032\\0352";
    // Until both names resolve, each at its own address: the yielding
    // computer's old address records may answer for the name it gave up
    // until its rival's announcement replaces them in c's cache.
    std::map<std::string, std::string> seen;
    auto settled = [&] { return seen.contains(first) && seen.contains(second) && seen[first] != seen[second]; };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!settled() && std::chrono::steady_clock::now() < end) {
        auto now = resolved_instances(*hosts, "c");
        ASSERT_TRUE(now) << now.error().full();
        seen = std::move(*now);
    }
    EXPECT_THAT((std::vector{seen[first], seen[second]}),
                ::testing::UnorderedElementsAre(hosts->address("a"), hosts->address("b")))
        << ::testing::PrintToString(seen);
}


// The IPv4 addresses that the mDNS responders on the link of `from` answer
// for a host name, asked as a one-shot (legacy unicast) query: every A record
// they hold for it, where avahi-browse shows only the one it resolved.
Result<std::set<std::string>> host_addresses(Hosts& hosts, const std::string& from, const std::string& name) {
    static constexpr const char* kQuery = R"(
import socket, struct, sys
query = struct.pack(">6H", 0x4d31, 0, 1, 0, 0, 0)
for label in sys.argv[1].split("."): query += bytes([len(label)]) + label.encode()
query += b"\0" + struct.pack(">2H", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.settimeout(1.5)
s.sendto(query, ("224.0.0.251", 5353))
def skip(m, i):
    while m[i]:
        if m[i] >= 0xc0: return i + 2
        i += m[i] + 1
    return i + 1
found = set()
try:
    while True:
        m = s.recv(9000)
        counts = struct.unpack(">4H", m[4:12])
        i = 12
        for _ in range(counts[0]): i = skip(m, i) + 4
        for _ in range(sum(counts[1:])):
            i = skip(m, i)
            kind, _, _, size = struct.unpack(">HHIH", m[i:i + 10])
            i += 10
            if kind == 1 and size == 4: found.add(socket.inet_ntoa(m[i:i + 4]))
            i += size
except socket.timeout:
    pass
print(" ".join(sorted(found)))
)";
    auto asked = hosts.run(from, {"python3", "-c", kQuery, name});
    if (!asked) return unexpected(asked.error());
    if (asked->status != 0) return failf("the mDNS query failed: {}", asked->text);
    std::set<std::string> out;
    std::istringstream words(asked->text);
    for (std::string w; words >> w;) out.insert(w);
    return out;
}

// A computer with a second interface that reaches no other computer (a
// container bridge, a VPN) and a third without carrier: the others hear only
// the address of the interface they share with it, so none of them tries the
// unreachable one first.
TEST(DiscoveryBetweenHosts, EachAddressIsAnnouncedOnItsOwnInterfaceOnly) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = start_hosts({.hosts = {"a", "b"}});
    ASSERT_TRUE(hosts);
    ASSERT_TRUE(hosts->add_link("a", "eth1", "10.99.0.1/24", Hosts::Link::Running));
    ASSERT_TRUE(hosts->add_link("a", "eth2", "10.98.0.1/24", Hosts::Link::NoCarrier));
    auto a = start_node(*hosts, "a", 1, {"--no-beacons"});
    auto b = start_node(*hosts, "b", 2, {"--no-beacons"});
    auto found = wait_prefix(b, "peer " + a.id);
    ASSERT_TRUE(found) << found.error().full();
    auto heard = host_addresses(*hosts, "b", fmt::format("Node-a-{}.local", a.id.substr(0, 6)));
    ASSERT_TRUE(heard) << heard.error().full();
    EXPECT_EQ(*heard, std::set<std::string>{hosts->address("a")});
}

// The device ids of the LAN beacons that arrive at interface `device` of
// `host` within `seconds`, one a line, read from the link itself.
Result<std::set<std::string>> beacons_at(Hosts& hosts, const std::string& host, const std::string& device,
                                         int seconds) {
    static constexpr const char* kSniff = R"(
import json, socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
s.bind((sys.argv[1], 0))
end = time.time() + float(sys.argv[2])
while time.time() < end:
    s.settimeout(max(0.01, end - time.time()))
    try: frame, where = s.recvfrom(65535)
    except socket.timeout: break
    if where[2] == socket.PACKET_OUTGOING or frame[23] != 17: continue
    ip = 14 + (frame[14] & 15) * 4
    if struct.unpack(">H", frame[ip + 2:ip + 4])[0] != 42874: continue
    try: print(json.loads(frame[ip + 8:])["device"]["id"], flush=True)
    except Exception: pass
)";
    auto out = hosts.run(host, {"python3", "-c", kSniff, device, std::to_string(seconds)}, Seconds(seconds + 10));
    if (!out) return unexpected(std::move(out).error());
    if (out->status != 0) return fail(out->text);
    std::set<std::string> ids;
    std::istringstream lines(out->text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ids.insert(line);
    return ids;
}

// A computer whose address is also on a second interface (the same address
// on two links, as bridges and unnumbered links have it) sends its beacons
// out of each: the routes alone would take the first link only, and the
// computers on the other would never hear of it.
TEST(DiscoveryBetweenHosts, AnAddressOnTwoInterfacesIsAnnouncedOnEach) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = start_hosts({.hosts = {"a"}});
    ASSERT_TRUE(hosts);
    ASSERT_TRUE(hosts->add_link("a", "eth1", hosts->address("a") + "/24", Hosts::Link::Running));
    auto a = start_node(*hosts, "a", 1);
    // Beacons go every 2 s: three chances.
    auto heard = beacons_at(*hosts, "a", "eth1-far", 6);
    ASSERT_TRUE(heard) << heard.error().full();
    EXPECT_EQ(*heard, std::set<std::string>{a.id}) << "beacons heard on the second link";
}

// Makes the system bus of `host` refuse to make mDNS browsers, or lets it
// again: the daemon runs, publishes and resolves, but browses for nobody.
Status refuse_browsing(Hosts& hosts, const std::string& host, bool refuse) {
    const std::string policy =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
        "<busconfig><policy context=\"mandatory\">"
        "<deny send_destination=\"org.freedesktop.Avahi\" send_interface=\"org.freedesktop.Avahi.Server2\" "
        "send_member=\"ServiceBrowserPrepare\"/>"
        "<deny send_destination=\"org.freedesktop.Avahi\" send_interface=\"org.freedesktop.Avahi.Server\" "
        "send_member=\"ServiceBrowserNew\"/>"
        "</policy></busconfig>";
    // In the host's own mount namespace: the machine's bus is not touched.
    const std::string dir = "/etc/dbus-1/system.d";
    const std::string change = refuse ? fmt::format("(mountpoint -q {0} || mount -t tmpfs tmpfs {0}) && "
                                                    "printf '%s' '{1}' > {0}/refuse-browsing.conf",
                                                    dir, policy)
                                      : fmt::format("rm -f {}/refuse-browsing.conf", dir);
    auto done = hosts.run(host, {"sh", "-c",
                                 change + " && dbus-send --system --print-reply --dest=org.freedesktop.DBus / "
                                          "org.freedesktop.DBus.ReloadConfig"});
    if (!done) return unexpected(std::move(done).error());
    if (done->status != 0) return fail(done->text);
    return {};
}

// The daemon runs but refuses this computer's browser: the user is told
// once that beacons find computers meanwhile, the browse is tried again, and
// once the daemon lets it the other computer is found by mDNS.
TEST(DiscoveryBetweenHosts, ABrowseTheDaemonRefusesIsToldOnceAndTriedAgain) {
    SKIP_WITHOUT_HOSTS();
    auto hosts = start_hosts({.hosts = {"a", "b"}});
    ASSERT_TRUE(hosts);
    auto refused = refuse_browsing(*hosts, "a", true);
    ASSERT_TRUE(refused) << refused.error().full();
    auto a = start_node(*hosts, "a", 1, {"--no-beacons"}, {"SPDLOG_LEVEL=debug"});
    auto b = start_node(*hosts, "b", 2, {"--no-beacons"});
    auto has = [](const char* text) { return [text](const std::string& l) { return l.find(text) != l.npos; }; };
    const char* warning = "nearby computers are found by LAN beacons until it can";
    auto told = a.process->wait_for_line(has(warning), kFindLimit, "the warning");
    ASSERT_TRUE(told) << told.error().full();
    EXPECT_THAT(*told, ::testing::HasSubstr("warn"));
    EXPECT_THAT(*told, ::testing::HasSubstr("could not browse for Corvane computers (Access denied)"));
    // The browse thread renews the browse after 10 s, then every second.
    auto again = a.process->wait_for_line(has("mDNS browse failed again"), Seconds(30), "a browse tried again");
    ASSERT_TRUE(again) << again.error().full();
    auto allowed = refuse_browsing(*hosts, "a", false);
    ASSERT_TRUE(allowed) << allowed.error().full();
    auto found = wait_prefix(a, "peer " + b.id);
    ASSERT_TRUE(found) << found.error().full();
    const auto lines = a.process->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), has(warning)), 1);
}

}  // namespace
}  // namespace corvane::discovery

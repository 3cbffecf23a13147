// Discovery between simulated computers, by hand (root, network namespaces):
//   FindPeer/mdns, FindPeer/beacons: a node starts on host b while one runs on
//   host a; the time from b's start to a's entry in b's table (the node's own
//   clock), and from b's start to b's entry in a's table. Median and worst of 20.
//   IdleWithFourPeers: a node among four peers of its group, 60 s of
//   heartbeats; CPU share of one core and resident memory. /wired: the same
//   with the program's wiring (corvane_test_node on the real clock: the core,
//   the peer connections and discovery) on every host.
//   Restart/0, /1, /2: two members with the program's wiring; b's program
//   starts again, and the time until it reaches a on the LAN again (its
//   snapshot's path to a), median and worst of 10. /1: a has a second
//   interface, up and running, whose address no other computer reaches (a
//   VPN); /2: b has one too, in the same network (each computer's own
//   container bridge).

#include "discovery/tests/core_node.hpp"
#include "network/tests/computers.hpp"
#include "testhost.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using namespace corvane;
using testhost::Hosts;
using testhost::Process;
using testhost::Seconds;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::unique_ptr<Process> node(Hosts& hosts, const std::string& host, int seed, std::vector<std::string> extra) {
    std::vector<std::string> argv{CORVANE_DISCOVERY_NODE, "--name", "Node " + host, "--seed", std::to_string(seed)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::move(hosts.spawn(host, argv).value());
}

std::string ready_id(Process& p) {
    auto line = p.wait_for_line([](const std::string& l) { return l.starts_with("ready "); }, Seconds(10)).value();
    return line.substr(6, 24);
}

// Waits (30 s at most) until `count` lines start with `prefix`.
bool wait_count(Process& p, const std::string& prefix, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto lines = p.lines();
        if (static_cast<std::size_t>(std::count_if(
                lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); })) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void FindPeer(benchmark::State& state, bool beacons) {
    if (auto why = testhost::unavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    testhost::Options options{.hosts = {"a", "b"}};
    if (beacons) options.without_avahi = {"a", "b"};
    auto hosts = Hosts::start(options).value();
    std::vector<std::string> extra = beacons ? std::vector<std::string>{} : std::vector<std::string>{"--no-beacons"};
    auto a = node(*hosts, "a", 1, extra);
    auto a_id = ready_id(*a);
    std::vector<double> b_finds_a, a_finds_b;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto b = node(*hosts, "b", 2, extra);
        auto b_id = ready_id(*b);
        auto found = b->wait_for_line([&](const std::string& l) { return l.starts_with("peer " + a_id); }, Seconds(30));
        bool seen = wait_count(*a, "peer " + b_id, a_finds_b.size() + 1);
        if (!found || !seen) {
            state.SkipWithError("a peer was not found within 30 s");
            break;
        }
        auto after = std::stod(found->substr(found->rfind("after=") + 6));
        b_finds_a.push_back(after);
        a_finds_b.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        state.SetIterationTime(after / 1000.0);
        b->terminate();
    }
    state.counters["b_finds_a_median_ms"] = median(b_finds_a);
    state.counters["b_finds_a_worst_ms"] =
        b_finds_a.empty() ? 0 : *std::max_element(b_finds_a.begin(), b_finds_a.end());
    state.counters["a_finds_b_median_ms"] = median(a_finds_b);
    state.counters["a_finds_b_worst_ms"] =
        a_finds_b.empty() ? 0 : *std::max_element(a_finds_b.begin(), a_finds_b.end());
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string s; rest >> s;) fields.push_back(s);
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double status_mb(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

// The CPU share and memory of `pid` over a window of state.range(0) seconds;
// `more` adds counters of its own.
void measure_idle(benchmark::State& state, pid_t pid, const std::function<void()>& more) {
    const auto window = std::chrono::seconds(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        double before = cpu_seconds(pid);
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_percent_of_one_core"] = 100.0 * (cpu_seconds(pid) - before) / wall;
        state.counters["rss_mb"] = status_mb(pid, "VmRSS");
        state.counters["peak_rss_mb"] = status_mb(pid, "VmHWM");
        more();
    }
}

void IdleWithFourPeers(benchmark::State& state) {
    if (auto why = testhost::unavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    auto hosts = Hosts::start({.hosts = names}).value();
    std::vector<std::unique_ptr<Process>> nodes;
    for (int i = 0; i < 5; ++i) {
        std::vector<std::string> extra{"--group", "g", "Desk"};
        for (int m = 1; m <= 5; ++m)
            if (m != i + 1) extra.insert(extra.end(), {"--member", std::to_string(m)});
        nodes.push_back(node(*hosts, names[static_cast<std::size_t>(i)], i + 1, extra));
    }
    auto& a = *nodes[0];
    if (!wait_count(a, "peer ", 4)) {
        state.SkipWithError("the four peers were not found within 30 s");
        return;
    }
    measure_idle(state, a.pid(), [&] {
        auto lines = a.lines();
        state.counters["heartbeats"] = static_cast<double>(std::count_if(
            lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("heartbeat "); }));
    });
}

void IdleWithFourPeersWired(benchmark::State& state) {
    if (auto why = testhost::unavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    auto hosts = Hosts::start({.hosts = names}).value();
    std::vector<network::testing::Computer> computers;
    std::vector<DeviceIdentity> members;
    for (std::uint8_t seed = 1; seed <= 5; ++seed) {
        computers.push_back(network::testing::computer(seed, "Node"));
        members.push_back(computers.back().identity);
    }
    const auto group = network::testing::test_group(members);
    std::vector<std::unique_ptr<discovery::testing::CoreNode>> nodes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        nodes.push_back(std::make_unique<discovery::testing::CoreNode>(
            *hosts, names[i], network::testing::member_state(computers[i], group),
            std::vector<std::string>{"CORVANE_TEST_REAL_TIME=1"}));
        if (nodes.back()->problem()) {
            state.SkipWithError(nodes.back()->problem()->c_str());
            return;
        }
    }
    auto& a = *nodes[0];
    auto online = [&] {
        auto view = a.snapshot();
        const auto* ids = view.get("runtime") ? view.get("runtime")->get("connectedPeerIds") : nullptr;
        return ids && ids->as_array() ? ids->as_array()->size() : 0;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (online() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (online() < 4) {
        state.SkipWithError("the four members were not reached on the LAN within 30 s");
        return;
    }
    measure_idle(state, a.pid(), [&] { state.counters["members_online"] = static_cast<double>(online()); });
}

void Restart(benchmark::State& state) {
    if (auto why = testhost::unavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    auto hosts = Hosts::start({.hosts = {"a", "b"}}).value();
    // A veth pair inside the host: its far end goes nowhere.
    auto second_interface = [&](const std::string& host, const std::string& cidr) {
        auto linked = hosts->run(host, {"sh", "-c",
                                        "ip link add eth1 type veth peer name eth1-far && ip addr add " + cidr +
                                            " brd + dev eth1 && ip link set eth1 up && ip link set eth1-far up"});
        return linked && linked->status == 0;
    };
    if ((state.range(0) >= 1 && !second_interface("a", "10.99.0.1/24")) ||
        (state.range(0) == 2 && !second_interface("b", "10.99.0.2/24"))) {
        state.SkipWithError("the second interface could not be made");
        return;
    }
    const auto a_computer = network::testing::computer(1, "Node");
    const auto b_computer = network::testing::computer(2, "Node");
    const auto group = network::testing::test_group({a_computer.identity, b_computer.identity});
    const std::vector<std::string> env{"CORVANE_TEST_REAL_TIME=1"};
    discovery::testing::CoreNode a(*hosts, "a", network::testing::member_state(a_computer, group), env);
    discovery::testing::CoreNode b(*hosts, "b", network::testing::member_state(b_computer, group), env);
    if (a.problem() || b.problem()) {
        state.SkipWithError((a.problem() ? *a.problem() : *b.problem()).c_str());
        return;
    }
    // Whether b's path to a is the LAN, polled until `limit`.
    auto reaches_a = [&](std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto view = b.snapshot();
            const auto* runtime = view.get("runtime");
            const auto* paths = runtime ? runtime->get("peerConnectionPaths") : nullptr;
            const auto* path = paths ? paths->get(a.id()) : nullptr;
            if (path && path->as_string() && *path->as_string() == "lan") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    if (!reaches_a(std::chrono::seconds(30))) {
        state.SkipWithError("b did not reach a on the LAN within 30 s");
        return;
    }
    std::vector<double> reached;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        b.restart(*hosts);
        if (b.problem() || !reaches_a(std::chrono::seconds(60))) {
            state.SkipWithError("b did not reach a on the LAN again within 60 s");
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        reached.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["reached_median_ms"] = median(reached);
    state.counters["reached_worst_ms"] = reached.empty() ? 0 : *std::max_element(reached.begin(), reached.end());
}

BENCHMARK_CAPTURE(FindPeer, mdns, false)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindPeer, beacons, true)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IdleWithFourPeers)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(IdleWithFourPeersWired)->Name("IdleWithFourPeers/wired")->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Restart)->DenseRange(0, 2)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

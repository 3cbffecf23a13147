#pragma once
// Two members and an attacker on simulated computers: A and B, test nodes of
// one group without discovery on hosts "a" and "b", known to each other on
// their network, and the hostile host's host "h" with 64 addresses besides
// its own, which attacks B with A's key. Where asked, A reaches B through a
// forwarder on A's computer that holds each piece of a stream a while each
// way, as a Wi-Fi link does. Header-only, for the tests and the benchmark.

#include "network/tests/computers.hpp"
#include "network/tests/forwarder.hpp"
#include "network/tests/node_process.hpp"

#include "testhost.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::lib::testing {

using network::testing::NodeProcess;

class FloodComputers {
public:
    struct Options {
        int addresses = 64;                                 // of host "h", besides its own
        std::optional<network::testing::Delay> delay = {};  // between A and B, each way
        bool system_clock = false;                          // the nodes' clocks run
    };

    ~FloodComputers() {
        hostile.reset();
        a.reset();
        b.reset();
        io.stop();
        if (carrier.joinable()) carrier.join();
        hosts.reset();
        std::error_code ec;
        for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }

    // Starts everything; the error says what did not.
    Status start(const Options& options) {
        auto started = testhost::Hosts::start({.hosts = {"a", "b", "h"}, .without_avahi = {"a", "b", "h"}});
        if (!started) return unexpected(started.error());
        hosts = std::move(*started);
        auto added = hosts->run("h", {"sh", "-c",
                                      fmt::format("for i in $(seq 100 {}); do ip addr add 10.77.0.$i/24 dev eth0 || "
                                                  "exit 1; done",
                                                  99 + options.addresses)});
        if (!added) return unexpected(added.error());
        if (added->status != 0) return failf("the attacker's addresses: {}", added->text);
        const auto group = network::testing::test_group({left.identity, right.identity});
        std::vector<std::string> switches{"--lan"};
        if (options.system_clock) switches.push_back("--system-clock");
        a = node("a", left, group, switches);
        b = node("b", right, group, switches);
        // B's contact makes it tell A its group, and with it its own place.
        meet(*b, *a, std::nullopt);
        if (!network::testing::eventually([&] { return member_online(*a, b->id()); }))
            return fail("A never had B online");
        if (options.delay) {
            const auto a_address = asio::ip::make_address_v4(hosts->address("a"));
            const asio::ip::tcp::endpoint b_place{asio::ip::make_address_v4(hosts->address("b")), port_of(*b)};
            TRY_STATUS(hosts->in_network("a", [&] {
                forwarder = std::make_unique<network::testing::Forwarder>(io.get_executor(), b_place, a_address,
                                                                          *options.delay);
                carrier = std::thread([this] { io.run(); });
            }));
            b_place_for_a = std::pair{hosts->address("a"), forwarder->port()};
        }
        meet(*a, *b, b_place_for_a);
        return {};
    }

    // Fresh contact both ways, as a heartbeat would bring: on a clock that
    // runs, nodes without discovery hold each other LAN-fresh for 16 s.
    void meet_again() {
        meet(*b, *a, std::nullopt);
        meet(*a, *b, b_place_for_a);
    }

    // The hostile host's `attack` at B with A's key, for `seconds`.
    Status attack_b(const std::string& attack, double seconds) {
        const auto key_file = dir_of("key");
        std::ofstream(key_file) << protocol::encode_key(left.private_key) << std::endl;
        const std::string target = fmt::format("{}:{}:{}", hosts->address("b"), port_of(*b), right.identity.public_key);
        auto spawned = hosts->spawn("h", {CORVANE_HOSTILE_HOST, "--seconds", std::to_string(seconds), "--attack", attack,
                                          "--replay-key", key_file.string(), "--target", target});
        if (!spawned) return unexpected(spawned.error());
        hostile = std::move(*spawned);
        auto begun = hostile->wait_for_line([](const std::string& l) { return l.find("started") != l.npos; },
                                            testhost::Seconds(10));
        if (!begun) return unexpected(begun.error());
        return {};
    }

    // The last status line of the hostile host's `kind` of attack.
    [[nodiscard]] codec::JsonValue status(std::string_view kind) const {
        const auto said = hostile ? hostile->lines() : std::vector<std::string>{};
        const std::string start = fmt::format(R"({{"{}")", kind);
        for (auto it = said.rbegin(); it != said.rend(); ++it)
            if (it->starts_with(start))
                if (auto parsed = codec::parse_json(*it)) return *parsed->get(kind);
        return codec::JsonValue(codec::JsonValue::Object{});
    }

    // The hostile host's report at its end.
    [[nodiscard]] Result<codec::JsonValue> report() {
        auto line = hostile->wait_for_line([](const std::string& l) { return l.find("\"targets\"") != l.npos; },
                                           testhost::Seconds(60));
        if (!line) return unexpected(line.error());
        auto parsed = codec::parse_json(*line);
        if (!parsed) return fail("the hostile host's report is no JSON: " + *line);
        return *parsed;
    }

    static std::uint64_t number(const codec::JsonValue& object, std::string_view key) {
        const codec::JsonValue* v = object.get(key);
        return v && v->as_number() ? v->as_number()->u : 0;
    }

    network::testing::Computer left = network::testing::computer(1, "Left", Platform::Linux);
    network::testing::Computer right = network::testing::computer(2, "Right", Platform::Linux);
    std::unique_ptr<testhost::Hosts> hosts;
    std::unique_ptr<NodeProcess> a, b;
    std::unique_ptr<testhost::Process> hostile;

private:
    std::filesystem::path dir_of(const std::string& what) {
        dirs.push_back(std::filesystem::temp_directory_path() /
                       fmt::format("corvane-flood-{}-{}-{}", what, ::getpid(), dirs.size()));
        return dirs.back();
    }
    std::unique_ptr<NodeProcess> node(const std::string& host, const network::testing::Computer& me,
                                      const GroupState& group, const std::vector<std::string>& switches) {
        const auto dir = dir_of(host);
        (void)storage::StateStore::in_directory(dir).value().save(network::testing::member_state(me, group));
        return std::make_unique<NodeProcess>(
            dir, hosts->address(host), std::vector<std::string>{testhost::tool_path(), "run", hosts->run_id(), host, "--"},
            switches);
    }
    static std::uint16_t port_of(const NodeProcess& node) {
        return static_cast<std::uint16_t>(node.contact().at("port").as_number()->u);
    }
    // `seer` has authenticated contact with `seen`, at its own place or at `place`.
    static void meet(NodeProcess& seer, const NodeProcess& seen,
                     const std::optional<std::pair<std::string, std::uint16_t>>& place) {
        auto command = seen.contact();
        if (place) {
            command["address"] = codec::JsonValue(place->first);
            command["port"] = codec::JsonValue::from_uint(place->second);
        }
        command.emplace("cmd", "meet");
        seer.call(std::move(command));
    }
    static bool member_online(NodeProcess& seer, const std::string& id) {
        const codec::JsonValue view = seer.snapshot();
        const codec::JsonValue* group = view.get("group");
        const codec::JsonValue* members = group && !group->is_null() ? group->get("members") : nullptr;
        if (!members || !members->as_array()) return false;
        for (const auto& m : *members->as_array()) {
            const codec::JsonValue* mid = m.get("id");
            const codec::JsonValue* online = m.get("online");
            if (mid && mid->as_string() && *mid->as_string() == id)
                return online && online->as_bool() && *online->as_bool();
        }
        return false;
    }

    std::optional<std::pair<std::string, std::uint16_t>> b_place_for_a;  // the forwarder, when there is one
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::unique_ptr<network::testing::Forwarder> forwarder;
    std::thread carrier;
    std::vector<std::filesystem::path> dirs;
};

}  // namespace corvane::lib::testing

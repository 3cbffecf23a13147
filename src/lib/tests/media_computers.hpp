#pragma once
// Two simulated computers, A and B, each with its own 1920x1080 Xvfb and a
// test node running the program's clipboard sharing and screen view on it
// (test_node --x11), members of one group and known to each other on their
// network. Header-only, for the test and the benchmark.

#include "network/tests/computers.hpp"
#include "network/tests/node_process.hpp"

#include "testhost.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane::lib::testing {

using network::testing::NodeProcess;

class MediaComputers {
public:
    ~MediaComputers() {
        nodes.clear();
        hosts.reset();
        std::error_code ec;
        for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }

    // Starts everything; the error says what did not.
    Status start() {
        auto started = testhost::Hosts::start({.hosts = {"a", "b"}, .without_avahi = {"a", "b"}, .xvfb = "1920x1080"});
        if (!started) return unexpected(started.error());
        hosts = std::move(*started);
        const GroupState two = network::testing::test_group(
            {network::testing::computer(1).identity, network::testing::computer(2).identity});
        for (std::uint8_t seed : {1, 2}) {
            const std::string host = seed == 1 ? "a" : "b";
            auto dir = std::filesystem::temp_directory_path() / fmt::format("corvane-media-{}-{}", host, ::getpid());
            std::filesystem::remove_all(dir);
            dirs.push_back(dir);
            TRY_STATUS(storage::StateStore::in_directory(dir).value().save(
                network::testing::member_state(network::testing::computer(seed), two)));
            nodes.push_back(std::make_unique<NodeProcess>(
                dir, hosts->address(host),
                std::vector<std::string>{testhost::tool_path(), "run", hosts->run_id(), host, "--env", "--"},
                std::vector<std::string>{"--x11", "--system-clock", "--lan"}));
        }
        for (auto [seer, seen] : {std::pair{0, 1}, std::pair{1, 0}}) {
            auto command = nodes[seen]->contact();
            command.emplace("cmd", "meet");
            nodes[seer]->call(std::move(command));
        }
        return {};
    }

    std::unique_ptr<testhost::Hosts> hosts;
    std::vector<std::filesystem::path> dirs;          // A's, then B's
    std::vector<std::unique_ptr<NodeProcess>> nodes;  // A, then B
};

}  // namespace corvane::lib::testing

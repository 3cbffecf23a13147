#pragma once
// Relay clients of one group signed in to a test relay on 127.0.0.1, on
// test time: the sockets and tasks are real, every time limit of the client
// waits on a clock the test moves.

#include "relay/relay_client.hpp"
#include "relay/testrelay/test_relay.hpp"
#include "relay/tests/support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace corvane::relay::testing {

class RelayClientTest : public ::testing::Test {
protected:
    struct Node {
        Device device;
        std::shared_ptr<FakeHost> host;
        std::shared_ptr<RelayClient> client;
        // What the network watcher reads as this computer's addresses.
        std::shared_ptr<std::mutex> address_mutex = std::make_shared<std::mutex>();
        std::shared_ptr<std::vector<IpAddress>> addresses =
            std::make_shared<std::vector<IpAddress>>(std::vector<IpAddress>{IpAddress::v4(10, 0, 0, 1)});

        [[nodiscard]] const std::string& id() const { return device.identity.id; }
        void set_addresses(std::vector<IpAddress> a) {
            std::lock_guard lock(*address_mutex);
            *addresses = std::move(a);
        }
    };

    void SetUp() override;
    void TearDown() override;
    virtual TestRelayOptions relay_options() { return {}; }

    Node& add(const std::string& name);
    // Every node trusts every other.
    void trust_all();
    void start(Node& node) { node.client->start(node.host); }
    // Quits the node and waits until its tasks ended.
    void stop(Node& node);

    bool connected(const Node& node) const;
    // Moves time in `step`s until the condition holds (at most `at_most`).
    bool until(const std::function<bool()>& ready, std::chrono::nanoseconds step = std::chrono::milliseconds(100),
               std::chrono::nanoseconds at_most = std::chrono::seconds(60)) {
        return advance_until(*clock, ready, step, at_most);
    }
    // Lets `total` of test time pass in steps of a second, each once the
    // tasks that slept went back to sleep (a larger jump, or a watcher that
    // fell behind, would look like a resume from sleep).
    void pass(std::chrono::nanoseconds total);
    template <typename T>
    T run(Task<T> task) {
        return drive(runtime.executor(), *clock, std::move(task));
    }

    Runtime runtime{2};
    std::shared_ptr<ManualTime> clock = std::make_shared<ManualTime>();
    std::unique_ptr<TestRelay> relay;
    Bytes secret = Bytes(32, 42);
    std::vector<std::unique_ptr<Node>> nodes;
};

}  // namespace corvane::relay::testing

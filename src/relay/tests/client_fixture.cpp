#include "relay/tests/client_fixture.hpp"

#include <thread>

namespace corvane::relay::testing {

using namespace std::chrono_literals;

void RelayClientTest::SetUp() { relay = TestRelay::start(relay_options()); }

void RelayClientTest::TearDown() {
    for (auto& node : nodes) node->host->quit();
    const bool ended = until([&] {
        for (const auto& node : nodes)
            if (node->client->running_tasks() != 0) return false;
        return true;
    });
    EXPECT_TRUE(ended) << "the relay clients' tasks did not end after quitting";
    relay.reset();
    runtime.stop();
}

RelayClientTest::Node& RelayClientTest::add(const std::string& name) {
    auto node = std::make_unique<Node>();
    node->device = make_device(name);
    node->host = std::make_shared<FakeHost>(node->device, relay->url(), secret);
    RelayClientOptions options{runtime.executor(), Clock(clock)};
    options.addresses = [mutex = node->address_mutex, addresses = node->addresses] {
        std::lock_guard lock(*mutex);
        return std::optional<std::vector<IpAddress>>(*addresses);
    };
    node->client = RelayClient::create(std::move(options));
    node->host->on_change([client = std::weak_ptr<RelayClient>(node->client)] {
        if (auto c = client.lock()) c->wake();
    });
    nodes.push_back(std::move(node));
    return *nodes.back();
}

void RelayClientTest::trust_all() {
    for (auto& node : nodes) {
        std::vector<TrustedPeer> others;
        for (const auto& other : nodes)
            if (other != node) others.push_back(other->device.as_peer());
        node->host->set_trusted(std::move(others));
    }
}

void RelayClientTest::stop(Node& node) {
    node.host->quit();
    EXPECT_TRUE(until([&] { return node.client->running_tasks() == 0; }));
}

void RelayClientTest::pass(std::chrono::nanoseconds total) {
    for (; total > 0ns; total -= 1s) {
        const std::size_t sleeping = clock->sleepers();
        clock->advance(std::min<std::chrono::nanoseconds>(total, 1s));
        // However long a busy machine takes: a step taken before they are
        // back would be a jump to them.
        eventually([&] { return clock->sleepers() >= sleeping; });
    }
    std::this_thread::sleep_for(50ms);
}

bool RelayClientTest::connected(const Node& node) const {
    return node.client->status() == RelayConnectionStatus::Connected && relay->is_signed_in(node.id());
}

}  // namespace corvane::relay::testing

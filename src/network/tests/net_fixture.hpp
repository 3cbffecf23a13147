#pragma once
// Real cores in one process talking over real loopback connections: each
// core has its own data directory and listener, all share one manual clock
// and one runtime. A test can also play a computer without a core: a key
// pair that opens secure channels itself.

#include "core/app_core.hpp"
#include "network/internal.hpp"
#include "network/network.hpp"
#include "network/tests/computers.hpp"
#include "protocol/channel.hpp"

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace corvane::network::testing {

using CorePtr = std::shared_ptr<core::AppCore>;

// Both ends of one secure channel.
struct ChannelPair {
    protocol::SecureChannel client;               // the initiator, playing the peer
    protocol::SecureChannel server;               // the responder, served by a core
    std::optional<SocketAddress> client_address;  // absent over a relay pipe
};

class NetFixture : public ::testing::Test {
protected:
    NetFixture();
    ~NetFixture() override;

    // A core with the identity of `seed`, listening on 127.0.0.1 (accept loop running).
    CorePtr make_core(std::string name, std::uint8_t seed);
    // Puts the cores and the computers in one saved group, cores first.
    void group_together(const std::vector<CorePtr>& cores, const std::vector<Computer>& others = {});
    // Changes the saved group of every core in the same way (and saves it).
    template <typename F>
    void edit_group(const std::vector<CorePtr>& cores, F edit) {
        for (const auto& c : cores)
            c->state.with([&](storage::PersistedState& s) {
                edit(s.group->state);
                ASSERT_TRUE(c->store.save(s));
            });
    }
    // `seer` has just authenticated `seen` on the local network.
    void meet(const CorePtr& seer, const CorePtr& seen);
    // Where a core listens, as a peer-table record with its identity.
    PeerEndpoint endpoint_of(const CorePtr& core) const;

    // A secure channel from `peer` to `core`'s key: over TCP on loopback, or
    // over an in-memory relay pipe.
    ChannelPair open_pair(const Computer& peer, const CorePtr& core, bool over_relay = false);
    // Serves the server end with handle_secure_connection; the future gives its result.
    std::future<Status> serve(const CorePtr& core, ChannelPair& pair, const Computer& peer);

    // Runs a task on a strand of the runtime and waits for its result.
    template <typename T>
    T run(Task<T> task) {
        return std::move(*block_on(strand(), boxed(std::move(task))));
    }
    void run(Task<void> task) { block_on(strand(), std::move(task)); }
    asio::any_io_executor strand() { return asio::make_strand(runtime.executor()); }

    // state.json as it is on disk.
    static std::string saved_text(const CorePtr& core);

    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    Runtime runtime{2};
    std::vector<std::filesystem::path> dirs;
    std::vector<CorePtr> cores;
};

// One core ("Me") in a group with two computers the test plays.
class GroupedCoreTest : public NetFixture {
protected:
    GroupedCoreTest() {
        me = make_core("Me", 1);
        group_together({me}, {member, other});
        group_id = me->group_state()->id;
    }

    CorePtr me;
    Computer member = computer(2, "Member");
    Computer other = computer(3, "Other");
    std::string group_id;
};

// Waits, for at most `limit` of real time, until `done` holds: for work that
// other tasks finish on their own.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Calls the core's shell record holds under this name, their details in order.
std::vector<std::string> calls(const CorePtr& core, std::string_view what);

}  // namespace corvane::network::testing

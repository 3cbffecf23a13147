#pragma once
// Real cores in one process talking over real loopback connections: each
// core has its own data directory, listener and in-memory neighbours
// (tests/fakes), all share one manual clock and one runtime. A test can also
// play a computer without a core: a key pair that opens secure channels
// itself.

#include "core/app_core.hpp"
#include "network/internal.hpp"
#include "network/network.hpp"
#include "network/tests/computers.hpp"
#include "network/tests/eventually.hpp"
#include "protocol/channel.hpp"
#include "tests/fakes/fakes.hpp"

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <map>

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

    // A core with the identity of `seed`, listening on 127.0.0.1 (accept loop
    // running unless `start` is false; then the listener waits in `unstarted`).
    CorePtr make_core(std::string name, std::uint8_t seed, bool start = true);
    // The peer connections of a core made here.
    static PeerNetwork& net(const CorePtr& core) { return dynamic_cast<PeerNetwork&>(core->transport()); }
    // Puts the cores and the computers in one saved group, cores first.
    void group_together(const std::vector<CorePtr>& cores, const std::vector<Computer>& others = {});
    // Changes the saved group of every core in the same way (and saves it).
    template <typename F>
    void edit_group(const std::vector<CorePtr>& cores, F edit) {
        for (const auto& c : cores)
            ASSERT_TRUE(c->update_state([&](storage::PersistedState& s) -> Status {
                edit(s.group->state);
                return {};
            }));
    }
    // Pauses or resumes sharing on `core` as the settings command does: a
    // direct write to the state is lost when a change under way on a copy of
    // it lands after it.
    static void pause_sharing(const CorePtr& core, bool paused) {
        ASSERT_TRUE(core->update_state([&](storage::PersistedState& s) -> Status {
            s.settings.sharing_paused = paused;
            return {};
        }));
    }
    // `seer` has just authenticated `seen` on the local network.
    void meet(const CorePtr& seer, const CorePtr& seen);
    // `seer` meets `seen`, and the group pushes this starts both ways are over.
    void meet_and_settle(const CorePtr& seer, const CorePtr& seen);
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
        return std::move(*block_on(strand(), corvane::detail::boxed(std::move(task))));
    }
    void run(Task<void> task) { block_on(strand(), std::move(task)); }
    asio::any_io_executor strand() { return asio::make_strand(runtime.executor()); }

    void advance(std::chrono::nanoseconds d) { time->advance(d); }

    // state.json as it is on disk.
    static std::string saved_text(const CorePtr& core);

    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    // One worker, as the program has: nothing may wait there for another.
    Runtime runtime{1};
    std::vector<std::filesystem::path> dirs;
    std::vector<CorePtr> cores;
    std::map<const core::AppCore*, core::ListenerPtr> unstarted;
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

// Three cores in one group: A, B and C.
class ThreeCores : public NetFixture {
protected:
    ThreeCores() {
        a = make_core("A", 1);
        b = make_core("B", 2);
        c = make_core("C", 3);
        group_together({a, b, c});
    }
    // Each policy is newer than the last, so a group push still on its way
    // from an earlier step cannot bring an older one back.
    void set_policy(bool fallback, bool video) {
        ++policy_time;
        edit_group({a, b, c}, [&](GroupState& g) { g.internet = GroupInternetPolicy{fallback, video, policy_time, "x"}; });
    }
    // A's count of failed LAN attempts to the member.
    std::size_t lan_failures(const std::string& id) {
        return a->lan_failures.with([&](const core::LanFailureTable& t) { return t.count(id) ? t.at(id).count : 0u; });
    }

    CorePtr a, b, c;
    std::uint64_t policy_time = 9;
};


// The calls the core's fakes recorded under this name, their details in order.
std::vector<std::string> calls(const CorePtr& core, std::string_view what);

using fakes::record_of;
using fakes::input_of;
using fakes::relay_of;

}  // namespace corvane::network::testing

#pragma once
// Real cores in one process for the core's tests: each with its own
// temporary data directory and its own in-memory neighbours (tests/fakes),
// all on one manual clock, one runtime and one loopback transport hub, with
// every permission granted.

#include "base/async/async.hpp"
#include "core/app_core.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/fakes/loopback.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane::core::testing {

using CorePtr = std::shared_ptr<AppCore>;

// The identity a fixed private key (every byte `seed`) gives.
struct FixedKey {
    protocol::Key32 private_key{};
    protocol::Key32 public_key{};
    std::string id;
    std::string text;  // the public key text
};
FixedKey fixed_key(std::uint8_t seed);

// A peer-table record as discovery reports one: the identity of `key`, an
// address and ports, no group.
PeerEndpoint discovered(const FixedKey& key, std::string name, IpAddress address = IpAddress::v4(127, 0, 0, 2),
                        std::uint16_t tcp_port = 40000);

class CoreFixture : public ::testing::Test {
protected:
    CoreFixture();
    ~CoreFixture() override;

    // A core whose state file holds the identity of fixed_key(seed) and the
    // name given (kept as a custom name); seed 0 lets the core make a fresh key.
    CorePtr make_core(std::string name, std::uint8_t seed = 0);
    // The data directory of a new core that does not exist yet.
    std::filesystem::path fresh_dir();
    CoreOptions options_for(std::filesystem::path dir);
    // Creates a core with a fresh set of fakes (options_for's), not attached.
    Result<CreatedCore> create(std::filesystem::path dir);
    // The permissions of every core made so far, like the process-wide flag.
    void set_ready(bool ready);

    // Puts the cores in one saved group (members in the order given).
    void group_together(const std::vector<CorePtr>& cores);

    // Runs a task on the runtime and waits for its result.
    template <typename T>
    T run(Task<T> task) {
        return block_on(runtime.executor(), std::move(task));
    }
    void run(Task<void> task) { block_on(runtime.executor(), std::move(task)); }
    // Lets tasks already posted to the runtime's worker run first.
    void settle();

    void advance(std::chrono::nanoseconds d) { time->advance(d); }

    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    Runtime runtime{1};
    std::shared_ptr<fakes::Loopback> hub = std::make_shared<fakes::Loopback>();
    std::vector<std::filesystem::path> dirs;
    std::vector<ListenerPtr> listeners;
    std::vector<CorePtr> cores;
    std::vector<std::shared_ptr<fakes::Permissions>> permissions;
};

// Two cores in one group: `me` (fixed key 1) and `member` (fixed key 2).
class GroupedPair : public CoreFixture {
protected:
    void SetUp() override;
    // Takes the heartbeat wake-up's permit of `me`; true when it was given.
    bool heartbeat_woken();
    PeerEndpoint entry(const std::string& id) { return me->endpoint(id).value(); }

    CorePtr me;
    CorePtr member;
    FixedKey member_key = fixed_key(2);
};

// The number of snapshot events a core emitted so far.
std::size_t snapshots(const AppCore& core);

using fakes::loopback_of;
using fakes::record_of;
using fakes::relay_of;

// The saved state in memory.
storage::PersistedState in_memory(const AppCore& core);
// The state file as a fresh start would load it now.
storage::PersistedState saved_on_disk(const AppCore& core);
// The state file reads back as exactly the state in memory.
#define EXPECT_SAVED(core) EXPECT_EQ(saved_on_disk(*(core)), in_memory(*(core)))

}  // namespace corvane::core::testing

#pragma once
// The receiving side of join and group messages for tests of joining and
// of applying groups: what a connection's message loop hands to the core,
// without sockets. Each delivery's outcome is recorded; like a real send, the
// sender learns nothing of it.

#include "core/app_core.hpp"
#include "core/tests/core_fixture.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::core::testing {

struct LoopOutcome {
    std::string kind;   // the message kind
    std::string to;     // the receiving computer's device id
    std::string error;  // empty on success
    std::optional<SyncFollowUp> follow_up;
};

class JoinLoop {
public:
    // Installs itself as the hub's handler.
    explicit JoinLoop(fakes::Loopback& hub);
    [[nodiscard]] std::vector<LoopOutcome> outcomes() const;
    // The outcomes of one message kind, in order.
    [[nodiscard]] std::vector<LoopOutcome> of(std::string_view kind) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<LoopOutcome> outcomes;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What `target` advertises on the local network, as `observer` records it.
void advertise(const CorePtr& target, const CorePtr& observer);

}  // namespace corvane::core::testing

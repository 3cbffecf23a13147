#pragma once
// Helpers for the membership, command and lease tests: a receiving side that
// plays the connection's message loop for the kinds these operations send,
// presence on the local network, and a look at the state file on disk.

#include "core/tests/core_fixture.hpp"

#include "model/codec/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace corvane::core::testing {

// Puts `peer` into `core`'s peer table as in contact on the local network
// now, at the peer's listening port.
inline void meet(const CorePtr& core, const CorePtr& peer) {
    PeerEndpoint e;
    e.identity = peer->identity();
    e.address = IpAddress::v4(127, 0, 0, 1);
    e.tcp_port = peer->listening_port;
    e.udp_port = peer->udp_port;
    e.last_seen = core->clock.mono();
    e.last_lan_contact = core->clock.mono();
    core->peers.with([&](PeerTable& table) { table.insert_or_assign(e.identity.id, e); });
}

// Every pair of cores in contact with each other.
inline void meet_all(const std::vector<CorePtr>& cores) {
    for (const auto& a : cores)
        for (const auto& b : cores)
            if (a != b) meet(a, b);
}

// The receiving side of the message loop for membership and lease messages:
// the trust checks of the peer connections, then what each kind does. Other
// kinds are only delivered.
inline Task<Status> message_loop(fakes::Delivery d) {
    const auto sender = protocol::device_id_of_key(d.sender_key);
    auto& to = *d.to;
    if (auto refusal = to.refusal_of(d.message, trust::Sender{sender, d.sender_key}))
        co_return fail(std::move(refusal->text));
    if (auto* left = std::get_if<protocol::MemberLeft>(&d.message)) {
        CO_TRY_STATUS(co_await to.record_member_left(*left, d.sender_key));
    } else if (auto* proposal = std::get_if<protocol::LeaseProposal>(&d.message)) {
        co_await to.grant_video(proposal->proposal_id, proposal->viewer_device_id, proposal->target_device_id);
    } else if (auto* granted = std::get_if<protocol::LeaseGranted>(&d.message)) {
        to.apply_video_lease(granted->value);
    } else if (auto* revoked = std::get_if<protocol::LeaseRevoked>(&d.message)) {
        to.apply_video_revocation(revoked->lease_id);
    }
    co_return Status{};
}

// While a directory stands where the save writes its temporary file, every
// save fails with "could not open temporary Corvane state".
inline void block_saves(const AppCore& core, bool blocked) {
    auto tmp = core.store.path();
    tmp.replace_extension("json.tmp");
    if (blocked) std::filesystem::create_directory(tmp);
    else std::filesystem::remove(tmp);
}

inline std::size_t calls(const AppCore& core, std::string_view what) { return record_of(core).count_calls(what); }

// A controlling member holds Shift down on this computer.
inline void hold_shift(AppCore& core) {
    core.receiving.held_input.with([](input::HeldInputTable& held) {
        held["controller"] = input::SenderHeldInput{"channel", {protocol::Key(protocol::KeyName::ShiftLeft)}};
    });
}
// How many Shift releases went to injection so far.
inline std::size_t shift_releases(const AppCore& core) {
    const auto released = codec::to_json(
        protocol::RemoteInput(protocol::KeyInput{protocol::Key(protocol::KeyName::ShiftLeft), false}));
    std::size_t n = 0;
    for (const auto& queued : record_of(core).calls("input::queue_injected_input")) n += queued == released;
    return n;
}

// Starts a task on the runtime without waiting for it.
template <typename T>
std::future<T> launch(asio::any_io_executor executor, Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(executor, std::move(task), [promise](std::exception_ptr e, T value) {
        if (e) promise->set_exception(e);
        else promise->set_value(std::move(value));
    });
    return future;
}

// Holds deliveries until opened: a member that does not answer.
class Gate {
public:
    Task<void> pass() const {
        struct Inside {
            std::atomic<int>& n;
            ~Inside() { --n; }
        } inside{(++*waiting_, *waiting_)};
        while (!open_->load()) co_await sleep_for(std::chrono::milliseconds(1));
    }
    void open() { open_->store(true); }
    // The deliveries waiting at the gate now.
    [[nodiscard]] int waiting() const { return waiting_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
};

// A real-time guard for a launched task, not a time rule.
template <typename T>
bool finishes(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

}  // namespace corvane::core::testing

#pragma once
// Helpers for the membership, command and lease tests: a receiving side that
// plays the connection's message loop for the kinds these operations send,
// presence on the local network, and a look at the state file on disk.

#include "core/tests/core_fixture.hpp"

#include "model/codec/codec.hpp"
#include "permissions/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace corvane::core::testing {

namespace loopback = network::loopback;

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

// The receiving side of the message loop for membership and lease messages,
// with the loop's own checks. Other kinds are only delivered.
inline Task<Status> message_loop(loopback::Delivery d) {
    const auto sender = protocol::device_id_of_key(d.sender_key);
    auto& to = *d.to;
    if (auto* left = std::get_if<protocol::MemberLeft>(&d.message)) {
        if (left->device_id != sender) co_return fail("member identity did not match secure channel");
        co_return co_await to.record_member_left(*left);
    }
    if (auto* proposal = std::get_if<protocol::LeaseProposal>(&d.message)) {
        if (proposal->viewer_device_id != sender || !to.is_trusted_member_key(sender, d.sender_key))
            co_return fail("untrusted remote-view proposal");
        co_await to.grant_video(proposal->proposal_id, proposal->viewer_device_id, proposal->target_device_id);
        co_return Status{};
    }
    if (auto* granted = std::get_if<protocol::LeaseGranted>(&d.message)) {
        if (to.coordinator_id() != sender) co_return fail("remote-view lease was not issued by the group coordinator");
        to.apply_video_lease(granted->value);
        co_return Status{};
    }
    if (auto* revoked = std::get_if<protocol::LeaseRevoked>(&d.message)) {
        auto lease = to.runtime.with_read([](const RuntimeInternal& r) { return r.video_lease; });
        if (!lease ||
            (sender != lease->viewer_device_id && sender != lease->target_device_id && to.coordinator_id() != sender))
            co_return fail("untrusted remote-view revocation");
        to.apply_video_revocation(revoked->lease_id);
        co_return Status{};
    }
    co_return Status{};
}

// The sends of one message kind, in order.
template <typename Kind>
std::vector<loopback::Sent> sent_of() {
    std::vector<loopback::Sent> out;
    for (auto& s : loopback::sent())
        if (std::holds_alternative<Kind>(s.message)) out.push_back(std::move(s));
    return out;
}

// The ids the sends of one kind went to.
template <typename Kind>
std::vector<std::string> recipients_of() {
    std::vector<std::string> out;
    for (const auto& s : sent_of<Kind>()) out.push_back(s.to_id);
    return out;
}

// While a directory stands where the save writes its temporary file, every
// save fails with "could not open temporary Corvane state".
inline void block_saves(const AppCore& core, bool blocked) {
    auto tmp = core.store.path();
    tmp.replace_extension("json.tmp");
    if (blocked) std::filesystem::create_directory(tmp);
    else std::filesystem::remove(tmp);
}

inline std::size_t calls(const AppCore& core, std::string_view what) { return core.app.record->count_calls(what); }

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
        while (!open_->load()) co_await sleep_for(std::chrono::milliseconds(1));
    }
    void open() { open_->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

// Waits (with a real-time guard, not a time rule) until every recorded send
// has been handled by its receiver.
inline bool all_delivered() {
    for (int i = 0; i < 5000; ++i) {
        auto sends = loopback::sent();
        if (std::all_of(sends.begin(), sends.end(), [](const loopback::Sent& s) { return s.delivered; })) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A real-time guard for a launched task, not a time rule.
template <typename T>
bool finishes(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

}  // namespace corvane::core::testing

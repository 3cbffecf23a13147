#include "tests/fakes/loopback.hpp"

#include "base/async/async.hpp"
#include "base/log.hpp"
#include "core/app_core.hpp"
#include "protocol/pipe.hpp"

#include <algorithm>

namespace corvane::fakes {

// ---------------------------------------------------------------- Loopback

void Loopback::attach(const std::shared_ptr<core::AppCore>& core) {
    std::lock_guard lock(mutex_);
    cores_.push_back(core);
}

void Loopback::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void Loopback::set_unreachable(const std::shared_ptr<core::AppCore>& core, bool unreachable) {
    std::lock_guard lock(mutex_);
    std::erase(unreachable_, core.get());
    if (unreachable) unreachable_.push_back(core.get());
}

std::vector<Sent> Loopback::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::size_t Loopback::sent_count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

bool Loopback::wait_sent(std::size_t n, std::chrono::milliseconds guard) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return sent_.size() >= n; });
}

bool Loopback::all_delivered(std::chrono::milliseconds guard) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] {
        return std::all_of(sent_.begin(), sent_.end(), [](const Sent& s) { return s.delivered; });
    });
}

std::vector<std::string> Loopback::relay_heartbeats() const {
    std::lock_guard lock(mutex_);
    return relay_heartbeats_;
}

void Loopback::reset() {
    std::lock_guard lock(mutex_);
    cores_.clear();
    unreachable_.clear();
    listeners_.clear();
    handler_ = nullptr;
    sent_.clear();
    relay_heartbeats_.clear();
}

template <typename Match>
std::pair<std::shared_ptr<core::AppCore>, Handler> Loopback::find_target(Match match) const {
    std::lock_guard lock(mutex_);
    for (const auto& weak : cores_) {
        auto core = weak.lock();
        if (!core || !match(*core)) continue;
        if (std::find(unreachable_.begin(), unreachable_.end(), core.get()) != unreachable_.end()) return {};
        return {core, handler_};
    }
    return {};
}

bool Loopback::reachable(std::string_view device_id) const {
    return find_target([&](const core::AppCore& c) { return c.identity().id == device_id; }).first != nullptr;
}

std::size_t Loopback::record(Sent s) {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(s));
    changed_.notify_all();
    return sent_.size() - 1;
}

void Loopback::mark_delivered(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index < sent_.size()) sent_[index].delivered = true;
    changed_.notify_all();
}

void Loopback::note_relay_heartbeat(std::string peer_id) {
    std::lock_guard lock(mutex_);
    relay_heartbeats_.push_back(std::move(peer_id));
    changed_.notify_all();
}

void Loopback::keep(core::ListenerPtr listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

Task<Status> Loopback::deliver(std::shared_ptr<core::AppCore> from, std::shared_ptr<core::AppCore> to,
                               Handler handler, protocol::WireMessage message, std::size_t index) {
    if (handler) {
        auto key = protocol::decode_key(from->identity().public_key);
        Delivery d{from, to, {}, IpAddress::v4(127, 0, 0, 1), std::move(message)};
        if (key && key->size() == 32) std::copy(key->begin(), key->end(), d.sender_key.begin());
        CO_TRY_STATUS(co_await handler(std::move(d)));
    }
    mark_delivered(index);
    co_return Status{};
}

Task<Status> Loopback::send_once(std::shared_ptr<core::AppCore> from, PeerEndpoint endpoint,
                                 protocol::WireMessage message) {
    auto index = record({Via::Once, from->identity().id, endpoint.identity.id, message, false});
    auto [target, handler] =
        find_target([&](const core::AppCore& c) { return c.listening_port == endpoint.tcp_port; });
    if (!target)
        co_return failf("could not connect to {}: connection refused",
                        socket_address_text(endpoint.address, endpoint.tcp_port));
    if (target->identity().public_key != endpoint.identity.public_key) co_return fail("secure handshake failed");
    co_return co_await deliver(std::move(from), std::move(target), std::move(handler), std::move(message), index);
}

Task<Status> Loopback::send_to_member(std::shared_ptr<core::AppCore> from, std::string member_id,
                                      protocol::WireMessage message) {
    auto index = record({Via::Member, from->identity().id, member_id, message, false});
    if (!from->trusted_member(member_id)) co_return fail("target is not a trusted group member");
    auto [target, handler] = find_target([&](const core::AppCore& c) { return c.identity().id == member_id; });
    if (!target) co_return fail("the computer could not be reached");
    co_return co_await deliver(std::move(from), std::move(target), std::move(handler), std::move(message), index);
}

// ---------------------------------------------------------------- LoopbackTransport

void LoopbackTransport::start(core::ListenerPtr listener) { hub_->keep(std::move(listener)); }

Task<Status> LoopbackTransport::send_once(PeerEndpoint endpoint, protocol::WireMessage message) {
    co_return co_await hub_->send_once(core_.lock(), std::move(endpoint), std::move(message));
}

Task<Status> LoopbackTransport::send_to_member(std::string member_id, protocol::WireMessage message) {
    co_return co_await hub_->send_to_member(core_.lock(), std::move(member_id), std::move(message));
}

Task<void> LoopbackTransport::broadcast(protocol::WireMessage message) {
    auto core = core_.lock();
    for (const auto& id : core->group_member_ids()) {
        auto sent = co_await hub_->send_to_member(core, id, message);
        if (!sent) log::debug("could not reach {}: {:#}", id, sent.error());
    }
}

Task<Status> LoopbackTransport::verify_video_path(std::string target_id) {
    auto core = core_.lock();
    if (!hub_->reachable(target_id) || !core->trusted_member(target_id))
        co_return fail("screen-sharing computer did not allow the video path");
    co_return Status{};
}

Task<Status> LoopbackTransport::send_realtime(std::string member_id, protocol::DatagramEvent) {
    co_return failf("no real-time link to {}", member_id);
}

void LoopbackTransport::send_relay_heartbeat(std::string member_id) { hub_->note_relay_heartbeat(std::move(member_id)); }

void LoopbackTransport::serve_relay_stream(std::string, relay::RelayPipe pipe) { pipe.close(); }

void LoopbackTransport::drop_path(std::string_view member_id, core::ConnectionPath path) {
    std::lock_guard lock(mutex_);
    if (auto it = links_.find(member_id); it != links_.end() && it->second == path) it->second.reset();
}

void LoopbackTransport::forget_link(std::string_view member_id) {
    std::lock_guard lock(mutex_);
    if (auto it = links_.find(member_id); it != links_.end()) links_.erase(it);
}

void LoopbackTransport::forget_links() {
    std::lock_guard lock(mutex_);
    links_.clear();
}

std::vector<std::string> LoopbackTransport::link_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, path] : links_) out.push_back(id);
    return out;
}

void LoopbackTransport::add_link(const std::string& member_id, std::optional<core::ConnectionPath> path) {
    std::lock_guard lock(mutex_);
    links_[member_id] = path;
}

bool LoopbackTransport::has_link(std::string_view member_id) const {
    std::lock_guard lock(mutex_);
    return links_.find(member_id) != links_.end();
}

std::optional<core::ConnectionPath> LoopbackTransport::channel_path(std::string_view member_id) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(member_id);
    return it == links_.end() ? std::nullopt : it->second;
}

LoopbackTransport& loopback_of(const core::AppCore& core) { return dynamic_cast<LoopbackTransport&>(core.transport()); }

}  // namespace corvane::fakes

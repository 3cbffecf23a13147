#include "network/loopback.hpp"

#include "base/log.hpp"
#include "core/app_core.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace corvane::network {

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::weak_ptr<core::AppCore>> cores;
    std::vector<const core::AppCore*> unreachable;
    std::vector<asio::ip::tcp::acceptor> listeners;
    loopback::Handler handler;
    std::vector<loopback::Sent> sent;
    std::vector<std::string> relay_heartbeats;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The attached, reachable core that matches, and the handler.
template <typename Match>
std::pair<std::shared_ptr<core::AppCore>, loopback::Handler> find_target(Match match) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& weak : r.cores) {
        auto core = weak.lock();
        if (!core || !match(*core)) continue;
        if (std::find(r.unreachable.begin(), r.unreachable.end(), core.get()) != r.unreachable.end()) return {};
        return {core, r.handler};
    }
    return {};
}

std::size_t record(loopback::Sent s) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sent.push_back(std::move(s));
    r.changed.notify_all();
    return r.sent.size() - 1;
}

void mark_delivered(std::size_t index) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (index < r.sent.size()) r.sent[index].delivered = true;
}

Task<Status> deliver(CorePtr from, std::shared_ptr<core::AppCore> to, loopback::Handler handler,
                     protocol::WireMessage message, std::size_t index) {
    if (handler) {
        auto key = protocol::decode_key(from->identity().public_key);
        loopback::Delivery d{from, to, {}, IpAddress::v4(127, 0, 0, 1), std::move(message)};
        if (key && key->size() == 32) std::copy(key->begin(), key->end(), d.sender_key.begin());
        CO_TRY_STATUS(co_await handler(std::move(d)));
    }
    mark_delivered(index);
    co_return Status{};
}

}  // namespace

// ---------------------------------------------------------------- real-time links

std::shared_ptr<RealtimeLink> RealtimeLinks::get_or_create(const std::string& member_id) {
    std::lock_guard lock(mutex_);
    auto& link = links_[member_id];
    if (!link) link = std::make_shared<RealtimeLink>();
    return link;
}

void RealtimeLinks::drop_path(std::string_view member_id, core::ConnectionPath path) {
    auto link = find(member_id);
    if (link && link->channel_path == path) link->channel_path.reset();
}

// ---------------------------------------------------------------- sending

void start(CorePtr, asio::ip::tcp::acceptor listener) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.listeners.push_back(std::move(listener));  // kept bound; nothing accepts
}

Task<Status> send_once(CorePtr core, PeerEndpoint endpoint, protocol::WireMessage message) {
    auto index = record({loopback::Via::Once, core->identity().id, endpoint.identity.id, message, false});
    auto [target, handler] = find_target([&](core::AppCore& c) { return c.listening_port == endpoint.tcp_port; });
    if (!target)
        co_return failf("could not connect to {}: connection refused",
                        socket_address_text(endpoint.address, endpoint.tcp_port));
    if (target->identity().public_key != endpoint.identity.public_key) co_return fail("secure handshake failed");
    co_return co_await deliver(std::move(core), std::move(target), std::move(handler), std::move(message), index);
}

Task<Status> send_to_member(CorePtr core, std::string member_id, protocol::WireMessage message) {
    auto index = record({loopback::Via::Member, core->identity().id, member_id, message, false});
    if (!core->trusted_member(member_id)) co_return fail("target is not a trusted group member");
    auto [target, handler] = find_target([&](core::AppCore& c) { return c.identity().id == member_id; });
    if (!target) co_return fail("the computer could not be reached");
    co_return co_await deliver(std::move(core), std::move(target), std::move(handler), std::move(message), index);
}

Task<void> broadcast(CorePtr core, protocol::WireMessage message) {
    for (const auto& id : core->group_member_ids()) {
        auto sent = co_await send_to_member(core, id, message);
        if (!sent) log::debug("could not reach {}: {:#}", id, sent.error());
    }
}

Task<void> broadcast_group(CorePtr core) {
    auto sync = core->group_sync_message();
    if (!sync) co_return;
    co_await broadcast(std::move(core), std::move(*sync));
}

void start_relay_heartbeat(CorePtr) {}

Task<void> handle_relay_connection(CorePtr, std::string, relay::RelayPipe pipe) {
    pipe.close();
    co_return;
}

Task<void> send_relay_heartbeat(std::string peer_id, CorePtr) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.relay_heartbeats.push_back(std::move(peer_id));
    r.changed.notify_all();
    co_return;
}

Task<Status> verify_video_path(CorePtr core, std::string target_id) {
    auto [target, handler] = find_target([&](core::AppCore& c) { return c.identity().id == target_id; });
    if (!target || !core->trusted_member(target_id))
        co_return fail("screen-sharing computer did not allow the video path");
    co_return Status{};
}

// ---------------------------------------------------------------- test controls

namespace loopback {

void attach(const std::shared_ptr<core::AppCore>& core) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.cores.push_back(core);
}

void set_handler(Handler handler) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.handler = std::move(handler);
}

void set_unreachable(const std::shared_ptr<core::AppCore>& core, bool unreachable) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.unreachable, core.get());
    if (unreachable) r.unreachable.push_back(core.get());
}

std::vector<Sent> sent() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.sent;
}

std::size_t sent_count() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.sent.size();
}

bool wait_sent(std::size_t n, std::chrono::milliseconds guard) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    return r.changed.wait_for(lock, guard, [&] { return r.sent.size() >= n; });
}

std::vector<std::string> relay_heartbeats() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.relay_heartbeats;
}

void reset() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.cores.clear();
    r.unreachable.clear();
    r.listeners.clear();
    r.handler = nullptr;
    r.sent.clear();
    r.relay_heartbeats.clear();
}

void add_link(core::AppCore& core, const std::string& member_id, std::optional<core::ConnectionPath> path) {
    core.realtime_links.get_or_create(member_id)->channel_path = path;
}

}  // namespace loopback
}  // namespace corvane::network

// PeerNetwork: the core's peer transport, each operation run on the core it
// is attached to.

#include "network/internal.hpp"
#include "network/realtime_link.hpp"

#include "core/app_core.hpp"
#include "core/sockets.hpp"
#include "protocol/pipe.hpp"

namespace corvane::network {

namespace {

Error shutting_down() { return Error("Corvane is shutting down"); }

}  // namespace

std::shared_ptr<PeerNetwork> PeerNetwork::create() {
    auto network = std::shared_ptr<PeerNetwork>(new PeerNetwork());
    network->clipboard_deliveries_ = std::make_shared<detail::ClipboardDeliveries>();
    return network;
}

void PeerNetwork::attach(const CorePtr& core) { core_ = core; }

CorePtr PeerNetwork::core() const { return core_.lock(); }

// ---------------------------------------------------------------- core::PeerTransport

void PeerNetwork::start_relay_heartbeat() {
    if (auto c = core()) detail::spawn_on_strand(c->executor(), detail::relay_heartbeat_loop(c));
}

Task<Status> PeerNetwork::send_once(PeerEndpoint endpoint, protocol::WireMessage message) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    co_return co_await detail::send_once(std::move(c), std::move(endpoint), std::move(message));
}

Task<Status> PeerNetwork::send_to_member(std::string member_id, protocol::WireMessage message) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    co_return co_await detail::send_to_member(std::move(c), std::move(member_id), std::move(message));
}

Task<void> PeerNetwork::broadcast(protocol::WireMessage message) {
    if (auto c = core()) co_await detail::broadcast(std::move(c), std::move(message));
}

Task<Status> PeerNetwork::verify_video_path(std::string target_id) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    co_return co_await detail::verify_video_path(std::move(c), std::move(target_id));
}

void PeerNetwork::send_relay_heartbeat(std::string member_id) {
    if (auto c = core()) {
        auto ex = c->executor();
        detail::spawn_on_strand(ex, detail::send_relay_heartbeat(std::move(c), std::move(member_id)));
    }
}

void PeerNetwork::serve_relay_stream(std::string peer_id, relay::RelayPipe pipe) {
    auto c = core();
    if (!c) return;
    auto serve = [](CorePtr core, std::string peer, relay::RelayPipe pipe,
                    std::shared_ptr<InboundLimits> inbound) -> Task<void> {
        (void)co_await detail::handle_relay_connection(std::move(core), std::move(peer), std::move(pipe),
                                                       std::move(inbound));
    };
    auto ex = c->executor();
    detail::spawn_on_strand(ex, serve(std::move(c), std::move(peer_id), std::move(pipe), inbound_));
}

void PeerNetwork::drop_path(std::string_view member_id, core::ConnectionPath path) {
    links_.drop_path(member_id, path);
}

void PeerNetwork::forget_link(std::string_view member_id) { links_.remove(member_id); }

void PeerNetwork::forget_links() { links_.clear(); }

std::vector<std::string> PeerNetwork::link_ids() const { return links_.ids(); }

// ---------------------------------------------------------------- serving

Task<Status> PeerNetwork::handle_secure_connection(protocol::SecureChannel channel, protocol::Key32 peer_key,
                                                   std::optional<SocketAddress> peer_address) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    co_return co_await detail::handle_secure_connection(std::move(c), std::move(channel), peer_key, peer_address,
                                                        inbound_);
}

Task<Status> PeerNetwork::handle_relay_connection(std::string peer_id, relay::RelayPipe pipe) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    co_return co_await detail::handle_relay_connection(std::move(c), std::move(peer_id), std::move(pipe), inbound_);
}

// ---------------------------------------------------------------- connecting

Task<Result<MemberChannel>> PeerNetwork::connect_member_with_path(std::string member_id, ConnectPurpose purpose) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    co_return co_await detail::connect_member_with_path(std::move(c), std::move(member_id), purpose);
}

Task<Result<protocol::SecureChannel>> PeerNetwork::connect_member(std::string member_id, ConnectPurpose purpose) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    co_return co_await detail::connect_member(std::move(c), std::move(member_id), purpose);
}

Task<Result<protocol::SecureChannel>> PeerNetwork::connect_relay(std::string member_id, ConnectPurpose purpose,
                                                                 std::string public_key) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    co_return co_await detail::connect_relay(std::move(c), std::move(member_id), purpose, std::move(public_key));
}

// ---------------------------------------------------------------- sending

Task<Status> PeerNetwork::send_group_sync(std::string member_id) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    co_return co_await detail::send_group_sync(std::move(c), std::move(member_id));
}

Task<void> PeerNetwork::send_clipboard(protocol::ClipboardBundle bundle, std::string hash) {
    if (auto c = core())
        co_await detail::send_clipboard(std::move(c), clipboard_deliveries_, std::move(bundle), std::move(hash));
}

Task<Status> PeerNetwork::send_realtime(std::string member_id, protocol::DatagramEvent event) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    co_return co_await detail::send_realtime(std::move(c), links_, std::move(member_id), std::move(event));
}

Task<Status> PeerNetwork::keep_alive(std::string member_id) {
    auto c = core();
    if (!c) co_return unexpected(shutting_down());
    auto ex = c->executor();
    co_return co_await detail::on_strand(ex, detail::keep_alive(std::move(c), links_, std::move(member_id)));
}

core::RealtimeAttempt PeerNetwork::send_realtime_now(std::string_view member_id, const protocol::DatagramEvent& event) {
    auto c = core();
    if (!c) return Status(unexpected(shutting_down()));
    auto now = detail::send_realtime_now(c, links_, member_id, event);
    if (auto* done = std::get_if<Status>(&now)) return std::move(*done);
    auto* rest = std::get_if<Task<Status>>(&now);
    if (!rest) return {};
    auto task = std::make_shared<Task<Status>>(std::move(*rest));
    return core::RealtimeRest([ex = c->executor(), task](std::function<void(Status)> done) {
        asio::co_spawn(asio::make_strand(ex), std::move(*task), [done = std::move(done)](std::exception_ptr e, Status sent) {
            done(e ? Status(fail("the real-time send failed")) : std::move(sent));
        });
    });
}

}  // namespace corvane::network

#pragma once
// A peer transport without sockets for the core's tests. Cores attached to
// one Loopback are found by their listening port (send_once) or device id
// (send_to_member); each send is recorded and handed to the handler that the
// test installs, which plays the receiving side. Each core gets a
// LoopbackTransport of its own, which also keeps its real-time links as the
// path of their cached channel only.

#include "core/services.hpp"
#include "protocol/keys.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::core {
class AppCore;
}

namespace corvane::fakes {

enum class Via { Once, Member };

// One send as the sender made it.
struct Sent {
    Via via = Via::Member;
    std::string from_id;  // the sender's device id at the time
    std::string to_id;    // the member id, or the endpoint's identity id
    protocol::WireMessage message;
    bool delivered = false;
};

// One message arriving at an attached core.
struct Delivery {
    std::shared_ptr<core::AppCore> from;
    std::shared_ptr<core::AppCore> to;
    protocol::Key32 sender_key{};  // the sender's static public key, as a channel proves it
    IpAddress from_address = IpAddress::v4(127, 0, 0, 1);
    protocol::WireMessage message;
};
// The receiving side; its failure is the send's failure.
using Handler = std::function<Task<Status>(Delivery)>;

class Loopback {
public:
    // Makes the core reachable (kept by a weak reference).
    void attach(const std::shared_ptr<core::AppCore>& core);
    void set_handler(Handler handler);
    // Sends to this core fail as if it were unreachable.
    void set_unreachable(const std::shared_ptr<core::AppCore>& core, bool unreachable);

    [[nodiscard]] std::vector<Sent> sent() const;
    [[nodiscard]] std::size_t sent_count() const;
    // The sends of one message kind, in order, and the ids they went to.
    template <typename Kind>
    [[nodiscard]] std::vector<Sent> sent_of() const {
        std::vector<Sent> out;
        for (auto& s : sent())
            if (std::holds_alternative<Kind>(s.message)) out.push_back(std::move(s));
        return out;
    }
    template <typename Kind>
    [[nodiscard]] std::vector<std::string> recipients_of() const {
        std::vector<std::string> out;
        for (const auto& s : sent_of<Kind>()) out.push_back(s.to_id);
        return out;
    }
    // Waits (with a real-time guard, not a time rule) until at least n sends
    // were recorded, or until every recorded send was handled by its receiver.
    bool wait_sent(std::size_t n, std::chrono::milliseconds guard = std::chrono::seconds(5)) const;
    bool all_delivered(std::chrono::milliseconds guard = std::chrono::seconds(5)) const;
    // The peer ids of the relay heartbeats asked for.
    [[nodiscard]] std::vector<std::string> relay_heartbeats() const;
    // Forgets cores, handler, records and unreachable marks.
    void reset();

    // The transport's side of it.
    Task<Status> send_once(std::shared_ptr<core::AppCore> from, PeerEndpoint endpoint, protocol::WireMessage message);
    Task<Status> send_to_member(std::shared_ptr<core::AppCore> from, std::string member_id,
                                protocol::WireMessage message);
    [[nodiscard]] bool reachable(std::string_view device_id) const;
    void note_relay_heartbeat(std::string peer_id);
    void keep(core::ListenerPtr listener);

private:
    template <typename Match>
    std::pair<std::shared_ptr<core::AppCore>, Handler> find_target(Match match) const;
    std::size_t record(Sent sent);
    void mark_delivered(std::size_t index);
    Task<Status> deliver(std::shared_ptr<core::AppCore> from, std::shared_ptr<core::AppCore> to, Handler handler,
                         protocol::WireMessage message, std::size_t index);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::weak_ptr<core::AppCore>> cores_;
    std::vector<const core::AppCore*> unreachable_;
    std::vector<core::ListenerPtr> listeners_;
    Handler handler_;
    std::vector<Sent> sent_;
    std::vector<std::string> relay_heartbeats_;
};

class LoopbackTransport final : public core::PeerTransport {
public:
    explicit LoopbackTransport(std::shared_ptr<Loopback> hub) : hub_(std::move(hub)) {}
    // The core whose sends these are, right after it is made.
    void attach(const std::shared_ptr<core::AppCore>& core) { core_ = core; }

    void start(core::ListenerPtr listener) override;  // kept bound; nothing accepts
    void start_relay_heartbeat() override {}
    Task<Status> send_once(PeerEndpoint endpoint, protocol::WireMessage message) override;
    Task<Status> send_to_member(std::string member_id, protocol::WireMessage message) override;
    // One member after the other; failures are logged as the real one does.
    Task<void> broadcast(protocol::WireMessage message) override;
    // "screen-sharing computer did not allow the video path" for an
    // unreachable or untrusted target.
    Task<Status> verify_video_path(std::string target_id) override;
    // Fails: the loopback hub carries no real-time input.
    Task<Status> send_realtime(std::string member_id, protocol::DatagramEvent event) override;
    void send_relay_heartbeat(std::string member_id) override;
    // Closes the stream.
    void serve_relay_stream(std::string peer_id, relay::RelayPipe pipe) override;
    void drop_path(std::string_view member_id, core::ConnectionPath path) override;
    void forget_link(std::string_view member_id) override;
    void forget_links() override;
    [[nodiscard]] std::vector<std::string> link_ids() const override;

    // A real-time link whose cached channel runs on `path` (none: no channel).
    void add_link(const std::string& member_id, std::optional<core::ConnectionPath> path);
    [[nodiscard]] bool has_link(std::string_view member_id) const;
    // The path of the member's cached channel; none without a link or channel.
    [[nodiscard]] std::optional<core::ConnectionPath> channel_path(std::string_view member_id) const;

private:
    std::shared_ptr<Loopback> hub_;
    std::weak_ptr<core::AppCore> core_;
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<core::ConnectionPath>, std::less<>> links_;
};

// The loopback transport a core was made with.
LoopbackTransport& loopback_of(const core::AppCore& core);

}  // namespace corvane::fakes

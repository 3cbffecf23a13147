#pragma once
// Everything one signed-in relay connection knows of the other members:
// who the relay reports present (shared with the client), the sessions with
// them and the streams inside, the session opens in progress and their
// back-off, the local callers waiting for a stream and the control messages
// not yet sent.
//
// One task (the connected loop) owns the Connection and calls all of it,
// passing the time; it needs no lock of its own. Bad input from the relay is
// logged and ignored; only a WebSocket close ends the connection here.

#include "relay/flow/flow.hpp"
#include "relay/host.hpp"
#include "relay/policy/policy.hpp"
#include "relay/session.hpp"
#include "relay/websocket.hpp"
#include "relay/wire/controls.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace corvane::relay {

// The members present on the relay during the current connection: device
// id to the public key the relay reported.
class Presence {
public:
    [[nodiscard]] bool contains(std::string_view id) const;
    [[nodiscard]] std::optional<std::string> key_of(std::string_view id) const;
    [[nodiscard]] std::vector<std::string> ids() const;
    [[nodiscard]] std::vector<TrustedPeer> entries() const;
    // Records the key; gives the one recorded before.
    std::optional<std::string> put(const std::string& id, const std::string& key);
    // Removes the member only when it is present with exactly this key.
    bool remove_if(const std::string& id, const std::string& key);
    void remove(const std::string& id);
    std::vector<std::string> take_all();

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::string, std::less<>> online_;
};

using PipeReply = OneShot<Result<RelayPipe>>::Sender;
using IncomingQueue = AsyncQueue<IncomingPipe>;

inline constexpr std::size_t kMaxSessions = 64;
inline constexpr std::size_t kMaxStreamsPerSession = 32;
inline constexpr std::size_t kMaxWaitersPerMember = 16;
inline constexpr std::size_t kRememberedClosedStreams = 64;

// How a connection ended, for the reconnect policy.
struct ConnectionEnd {
    std::string message;
    policy::Ended ended;
};

struct ConnectionSetup {
    Presence& presence;
    RelayHost& host;
    std::string url;         // signed in with
    Bytes secret;            // signed in with
    std::string public_key;  // this computer's, signed in with
    Outbound outbound;
    std::shared_ptr<IncomingQueue> incoming;
    MonoTime now{};
    std::chrono::nanoseconds ping_interval = std::chrono::seconds(15);
    std::uint64_t peer_limit = 63;
    std::uint64_t group_changes = 0;
};

class Connection {
public:
    explicit Connection(ConnectionSetup setup);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] bool is_trusted(std::string_view id, std::string_view key) const;
    void sync_peers(bool force, MonoTime now);
    void request_open(const std::string& id, MonoTime now);
    void flush_controls(MonoTime now);
    void send_ping(MonoTime now, MonoTime deadline);
    // One WebSocket message from the relay; a close ends the connection.
    std::optional<ConnectionEnd> handle_message(const WsMessage& message, MonoTime now);
    void handle_open_pipe(OpenPipe request, MonoTime now);
    void handle_stream_closed(const wire::Uuid& session, const wire::Uuid& stream);
    void maintain(MonoTime now);
    // WebSocket pings and pongs that arrived, which count as messages.
    void controls_arrived(std::uint64_t count, MonoTime now);
    // The end of a connection whose relay sent more than its receive
    // budget: left, and tried again with the usual back-off however long
    // it lasted, so that a relay that floods is not met again at once.
    [[nodiscard]] std::optional<ConnectionEnd> flooding() const;
    // The end of the connection: every waiter answered, every session closed
    // (nothing is sent to the relay).
    void close_all(const std::string& text);

    // What the connected loop keeps on this connection.
    struct Loop {
        std::string url;
        Bytes secret;
        std::string public_key;
        MonoTime connected_at{};
        std::chrono::nanoseconds ping_interval{};
        MonoTime next_ping{};
        MonoTime last_received{};
        MonoTime next_check{};
        std::optional<std::string> ping_request;
        MonoTime pong_deadline{};
        std::uint64_t group_changes = 0;
    } loop;

    // For tests: what the connection holds.
    [[nodiscard]] std::size_t session_count() const { return sessions_.size(); }
    [[nodiscard]] std::optional<wire::Uuid> session_of(const std::string& id) const;
    [[nodiscard]] bool has_pending_open(const std::string& id) const { return pending_opens_.contains(id); }
    [[nodiscard]] std::optional<MonoTime> retry_at(const std::string& id) const;
    [[nodiscard]] std::optional<MonoTime> reopen_at(const std::string& id) const;

private:
    struct Session {
        std::shared_ptr<SessionLink> link;
        std::string peer_key;
        std::map<wire::Uuid, StreamEntry> streams;
        std::deque<wire::Uuid> recently_closed;
        std::uint64_t last_sequence = 0;

        [[nodiscard]] bool was_closed(const wire::Uuid& stream) const;
        void remember_closed(const wire::Uuid& stream);
        void refuse_stream(const wire::Uuid& stream);
        // The stream's send window goes; senders waiting for credit wake.
        void drop_flow(const wire::Uuid& stream);
        // The member's frames of a stream: data within the credit given,
        // its close, and a window of credit for this side.
        void deliver(const wire::Uuid& stream, std::span<const std::uint8_t> data);
        void stream_closed(const wire::Uuid& stream);
        void window(const wire::StreamFrame& frame);
    };
    struct PendingOpen {
        std::string request_id;
        MonoTime deadline{};
    };
    struct SessionRetry {
        std::optional<MonoTime> retry_at;
        std::uint32_t attempts = 0;
    };
    struct Waiter {
        PipeReply reply;
        bool urgent = false;
    };

    void handle_control(const wire::ServerControl& control, MonoTime now);
    void peer_online(const wire::server::PeerOnline& m, MonoTime now);
    void session_ready(const wire::server::SessionReady& m, MonoTime now);
    void handle_frame(std::span<const std::uint8_t> bytes, MonoTime now);
    void stream_opened(Session& session, const wire::Uuid& stream, MonoTime now);
    std::optional<ConnectionEnd> dispatch_message(const WsMessage& message, MonoTime now);
    Result<RelayPipe> create_stream(const wire::Uuid& session, bool urgent);
    void drop_session(const wire::Uuid& session, bool tell_relay, bool reopen, MonoTime now);
    void open_failed(const std::string& id, MonoTime now);
    void fail_waiters(const std::string& id, const std::string& text);
    void forget_peer_opens(const std::string& id, const std::string& text);
    // Queues an open under request_open's conditions, without flushing.
    void queue_open(const std::string& id);
    void send_control(const wire::ClientControl& control);

    Presence& presence_;
    RelayHost& host_;
    Outbound outbound_;
    std::shared_ptr<IncomingQueue> incoming_;
    std::map<wire::Uuid, Session> sessions_;
    std::map<std::string, wire::Uuid, std::less<>> peer_sessions_;
    std::map<std::string, PendingOpen, std::less<>> pending_opens_;
    std::deque<std::string> open_queue_;
    std::map<std::string, SessionRetry, std::less<>> retries_;
    std::map<std::string, MonoTime, std::less<>> reopen_at_;
    std::map<std::string, std::vector<Waiter>, std::less<>> waiters_;
    std::deque<wire::ClientControl> controls_;
    std::deque<std::pair<wire::Uuid, MonoTime>> recent_closes_;
    std::optional<std::vector<std::string>> last_peers_;
    flow::TokenBucket control_bucket_;
    flow::TokenBucket open_bucket_;
    flow::ReceiveBudget receive_;
    std::chrono::nanoseconds open_timeout_ = std::chrono::seconds(10);
    std::optional<MonoTime> resync_at_;
    std::uint64_t peer_limit_;
};

// The presence limit of "set_peers" from the relay's max_group_devices.
std::uint64_t peer_limit_of(std::uint64_t max_group_devices);

}  // namespace corvane::relay

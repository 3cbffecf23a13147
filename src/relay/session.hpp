#pragma once
// The client's end of relay sessions and their streams: what one signed-in
// connection lends its sessions (Outbound: the two outgoing queues, the
// pacing, the command queue), one session's shared state (SessionLink: send
// windows, receive windows, sequence numbers), and the pipe end of one
// stream inside it. The connection's own bookkeeping is connection.hpp.
//
// Locks here are plain and held for a few steps only, never across a wait
// and never two at once.

#include "base/async/channel.hpp"
#include "relay/flow/flow.hpp"
#include "relay/host.hpp"
#include "protocol/pipe.hpp"
#include "relay/wire/frames.hpp"
#include "relay/wire/uuid.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace corvane::relay {

class SessionLink;

// One item of an outgoing queue: a control text, one stream frame of a
// session (the write loop numbers and wraps it), or the WebSocket close.
struct Outgoing {
    struct Text {
        std::string text;
    };
    struct Frame {
        Bytes frame;
        std::shared_ptr<SessionLink> link;
    };
    struct Close {};
    std::variant<Text, Frame, Close> item;
};

// The connection's two outgoing queues; urgent items always leave first.
class OutgoingQueues {
public:
    // False once the queues are closed (the connection is gone).
    bool push(bool urgent, Outgoing item);
    std::optional<Outgoing> try_pop();
    // The next item, urgent first; none once closed.
    Task<std::optional<Outgoing>> pop();
    // Ends the queues and drops what they still hold: nothing is written
    // after the connection is gone, and a queued frame would otherwise keep
    // its session, and through it these queues, alive for ever.
    void close();
    [[nodiscard]] bool is_closed() const;

private:
    mutable std::mutex mutex_;
    std::deque<Outgoing> urgent_;
    std::deque<Outgoing> bulk_;
    bool closed_ = false;
    Notify wake_;
};

// What the pipes tell the relay task: a stream was opened for a member, a
// stream closed, the network changed.
struct OpenPipe {
    std::string peer;
    OneShot<Result<RelayPipe>>::Sender reply;
    bool urgent = false;
};
struct StreamClosed {
    wire::Uuid session{};
    wire::Uuid stream{};
};
struct NetworkChanged {
    NetworkChange change;
    MonoTime time{};
};
using Command = std::variant<OpenPipe, StreamClosed, NetworkChanged>;
using CommandQueue = AsyncQueue<Command>;

// The connection's pacing behind its own lock.
struct Paced {
    explicit Paced(flow::Pacing p) : pacing(p) {}
    std::mutex mutex;
    flow::Pacing pacing;
};

// What a signed-in connection lends to every one of its sessions.
struct Outbound {
    std::uint64_t max_frame_bytes = wire::kMaxRelayFrameSize;
    std::shared_ptr<OutgoingQueues> queues;
    std::shared_ptr<Paced> pacing;
    std::shared_ptr<CommandQueue> commands;
    Clock time;
    std::chrono::nanoseconds stall_timeout = std::chrono::seconds(10);
};

class SessionLink : public std::enable_shared_from_this<SessionLink> {
public:
    SessionLink(std::string peer_id, Outbound outbound, const wire::Uuid& session_id)
        : peer_id_(std::move(peer_id)), outbound_(std::move(outbound)), session_id_(session_id) {}

    [[nodiscard]] const std::string& peer_id() const { return peer_id_; }
    [[nodiscard]] const wire::Uuid& session_id() const { return session_id_; }
    [[nodiscard]] const Outbound& outbound() const { return outbound_; }

    // The next relay-frame sequence number; the first is 1.
    std::uint64_t next_sequence() { return sequence_.fetch_add(1) + 1; }
    [[nodiscard]] bool is_closed() const { return closed_.load(); }
    // The session ended: nothing is queued for it any more, every send
    // window goes and waiting senders wake to find their stream closed.
    void end();

    template <typename F>
    auto with_flow(F f) {
        std::lock_guard lock(flow_mutex_);
        return f(flow_);
    }
    template <typename F>
    auto with_receive(F f) {
        std::lock_guard lock(receive_mutex_);
        return f(receive_);
    }
    std::shared_ptr<Notify> subscribe_credit() { return credit_changed_.subscribe(); }
    void credit_changed() { credit_changed_.notify_all(); }

    // Builds one stream frame and queues it; false when it was not queued.
    bool enqueue(wire::StreamKind kind, const wire::Uuid& stream, std::span<const std::uint8_t> data, bool urgent);
    // Charges the pacing buckets without waiting, then enqueue.
    bool enqueue_stream_control(wire::StreamKind kind, const wire::Uuid& stream, std::span<const std::uint8_t> data,
                                bool urgent);
    // Sends the window frames of grants.
    void send_grants(const std::vector<flow::Grant>& grants);

private:
    std::string peer_id_;
    Outbound outbound_;
    wire::Uuid session_id_;
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<bool> closed_{false};
    std::mutex flow_mutex_;
    flow::SessionFlow flow_;
    std::mutex receive_mutex_;
    flow::SessionReceive receive_;
    Broadcast credit_changed_;
};

using FrameQueue = AsyncQueue<Bytes>;

// The connection's side of one stream open for receiving. Dropping it ends
// the pipe's input once what was queued has been read.
class StreamEntry {
public:
    StreamEntry(std::shared_ptr<SessionLink> link, const wire::Uuid& stream, std::shared_ptr<FrameQueue> frames)
        : link_(std::move(link)), stream_(stream), frames_(std::move(frames)) {}
    StreamEntry(StreamEntry&&) noexcept = default;
    StreamEntry& operator=(StreamEntry&&) noexcept = default;
    ~StreamEntry();

    // An incoming data frame within the stream's credit goes to the pipe;
    // false when it exceeds the credit.
    bool deliver(std::span<const std::uint8_t> data);

private:
    std::shared_ptr<SessionLink> link_;
    wire::Uuid stream_{};
    std::shared_ptr<FrameQueue> frames_;
};

struct RegisteredStream {
    RelayPipe pipe;
    StreamEntry entry;
};
// Fresh send and receive windows for the stream (replacing old ones) and
// its pipe; queues no frame.
RegisteredStream register_stream(const std::shared_ptr<SessionLink>& link, const wire::Uuid& stream, bool urgent);

}  // namespace corvane::relay

// The connected loop: one task that reads the relay's messages, the relay
// task's commands and a 200 ms tick, while the writer sends what the queues
// hold; it ends when the connection does, answers every waiting caller and
// says goodbye as the end requires.

#include "base/log.hpp"
#include "base/random.hpp"
#include "relay/relay_client.hpp"
#include "relay/wire/frames.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <random>

namespace corvane::relay {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kConnectionTick = 200ms;
constexpr auto kCheckPeriod = 1s;
constexpr auto kPongDeadline = 10s;
constexpr auto kProbeDeadline = 5s;
constexpr auto kWriteTimeout = 10s;
constexpr auto kFarewell = 1s;

// What the reader and the writer share with the loop; all of it lives on
// the connection's strand.
struct LoopShared {
    Connection* connection = nullptr;  // none once the loop ended
    std::optional<ConnectedOutcome> outcome;
    bool writer_done = false;
    bool reader_done = false;
    Notify wake;  // the loop's, for an end seen by the reader or the writer
};

ConnectionEnd transport(std::string message, MonoTime now, MonoTime since);

// The first tick of the schedule through `due` that lies after `now`: ticks
// missed while the loop ran late are dropped, not made up.
MonoTime next_on_schedule(MonoTime due, MonoTime now) {
    return due + kConnectionTick * ((now - due) / kConnectionTick + 1);
}

// Reads one message at a time and hands it to the connection at once (both
// run on the strand), so that a busy relay is held back by TCP, not by
// memory, and a message costs no hop to another task.
Task<void> read_loop(std::shared_ptr<WsStream> ws, std::shared_ptr<LoopShared> shared, Clock time) {
    while (true) {
        auto read = co_await ws->read();
        if (!shared->connection) break;  // the loop ended meanwhile
        const MonoTime now = time.mono();
        const MonoTime since = shared->connection->loop.connected_at;
        if (shared->outcome) break;
        if (!read) {
            shared->outcome = transport(fmt::format("encrypted relay connection failed: {}", read.error()), now, since);
        } else if (!*read) {
            shared->outcome = transport("encrypted relay closed the WebSocket", now, since);
        } else if (auto end = shared->connection->handle_message(**read, now)) {
            shared->outcome = std::move(*end);
        } else {
            continue;
        }
        shared->wake.notify();
        break;
    }
    shared->reader_done = true;
}

ConnectionEnd unresponsive(std::string message, MonoTime now, MonoTime since) {
    return {std::move(message), policy::Unresponsive{now - since}};
}
ConnectionEnd transport(std::string message, MonoTime now, MonoTime since) {
    return {std::move(message), policy::Transport{now - since}};
}

bool is_loopback(const IpAddress& ip) { return ip.is_loopback(); }

}  // namespace

namespace {

// The message being written, for the watchdog; both live on the writer's strand.
struct WriteWatch {
    std::optional<MonoTime> deadline;  // none between messages
};

// Ends once one message has been in writing until its deadline. One timer
// for the writer's life: a message costs no timer, no second task and no
// cancellation of its own.
Task<void> watch_writes(std::shared_ptr<WriteWatch> watch, Clock time, std::chrono::nanoseconds timeout) {
    while (true) {
        const MonoTime now = time.mono();
        if (watch->deadline && now >= *watch->deadline) co_return;
        // A message that starts meanwhile ends no earlier than a full limit from now.
        co_await wait_until(
            time, watch->deadline ? *watch->deadline : deadline_after(now, timeout).value_or(MonoTime::max()));
    }
}

Task<Status> write_items(std::shared_ptr<WsStream> ws, std::shared_ptr<OutgoingQueues> queues, Clock time,
                         std::chrono::nanoseconds timeout, std::shared_ptr<WriteWatch> watch) {
    while (auto item = co_await queues->pop()) {
        std::optional<Bytes> binary;
        if (auto* frame = std::get_if<Outgoing::Frame>(&item->item)) {
            if (frame->link->is_closed()) continue;
            auto encoded =
                wire::encode_relay_frame(frame->link->session_id(), frame->link->next_sequence(), frame->frame);
            if (!encoded) {
                log::debug("dropped an encrypted relay frame: {}", encoded.error());
                continue;
            }
            binary = std::move(*encoded);
        }
        const bool closing = std::holds_alternative<Outgoing::Close>(item->item);
        watch->deadline = deadline_after(time.mono(), timeout).value_or(MonoTime::max());
        Status sent;
        if (binary) {
            sent = co_await ws->write_binary(*binary);
        } else if (closing) {
            sent = co_await ws->close(1000);
        } else {
            sent = co_await ws->write_text(std::get<Outgoing::Text>(item->item).text);
        }
        watch->deadline.reset();
        if (!sent || closing) co_return sent;
    }
    co_return Status{};
}

}  // namespace

Task<Status> write_loop(std::shared_ptr<WsStream> ws, std::shared_ptr<OutgoingQueues> queues, Clock time,
                        std::chrono::nanoseconds timeout) {
    auto watch = std::make_shared<WriteWatch>();
    auto ended = co_await (write_items(ws, queues, time, timeout, watch) || watch_writes(watch, time, timeout));
    if (ended.index() == 1)
        co_return unexpected(Error("deadline has elapsed").context("encrypted relay write timed out"));
    co_return std::move(std::get<0>(ended));
}

namespace {

// Writes until the connection ends and tells the loop how the writing ended.
Task<void> write_and_report(std::shared_ptr<WsStream> ws, std::shared_ptr<OutgoingQueues> queues, Clock time,
                            std::shared_ptr<LoopShared> shared) {
    Status ended = co_await write_loop(ws, queues, time, kWriteTimeout);
    shared->writer_done = true;
    if (shared->connection && !shared->outcome) {
        const MonoTime now = time.mono(), since = shared->connection->loop.connected_at;
        shared->outcome = ended ? transport("The Internet relay connection ended", now, since)
                                : transport(ended.error().full(), now, since);
    }
    shared->wake.notify();
}

// What the connection may send, within the limits the relay announced.
Outbound outbound_of(const wire::Authenticated& auth, std::shared_ptr<OutgoingQueues> queues,
                     std::shared_ptr<CommandQueue> commands, Clock time, MonoTime start) {
    auto pacing = std::make_shared<Paced>(flow::Pacing(auth.max_frames_per_second, auth.max_bytes_per_second, start));
    return {std::clamp<std::uint64_t>(auth.max_frame_bytes, wire::kFrameOverhead + 1, wire::kMaxRelayFrameSize),
            std::move(queues),
            std::move(pacing),
            std::move(commands),
            time,
            10s};
}

// What the connected loop checks on each tick and how it answers the relay
// task's commands, over one signed-in connection.
class ConnectedLoop {
public:
    ConnectedLoop(RelayHost& host, Connection& connection, std::optional<IpAddress> local_address,
                  std::shared_ptr<std::atomic<MonoTime::rep>> heard, std::shared_ptr<std::atomic<std::uint64_t>> controls)
        : host_(host),
          connection_(connection),
          local_address_(local_address),
          heard_(std::move(heard)),
          controls_(std::move(controls)) {}

    std::optional<ConnectedOutcome> take(Command command, MonoTime now) {
        if (auto* open = std::get_if<OpenPipe>(&command)) connection_.handle_open_pipe(std::move(*open), now);
        else if (auto* closed = std::get_if<StreamClosed>(&command))
            connection_.handle_stream_closed(closed->session, closed->stream);
        else return network_change(std::get<NetworkChanged>(command), now);
        return std::nullopt;
    }

    // `due` is the tick's place on its schedule, `now` may be later. Silence
    // is judged at `due`: a ping goes out on a tick and the next tick is due
    // at most one tick after it, so an answer to it is never taken for
    // silence, however late the ticks run.
    std::optional<ConnectedOutcome> tick(MonoTime due, MonoTime now) {
        Connection::Loop& loop = connection_.loop;
        connection_.controls_arrived(controls_->exchange(0), now);
        if (auto end = connection_.flooding()) return std::move(*end);
        if (loop.ping_request && now >= loop.pong_deadline)
            return unresponsive("the Internet relay stopped answering", now, loop.connected_at);
        loop.last_received = std::max(loop.last_received, MonoTime(MonoTime::duration(heard_->load())));
        if (due - loop.last_received > 2 * loop.ping_interval)
            return unresponsive("nothing arrived from the Internet relay", now, loop.connected_at);
        if (!loop.ping_request && now >= loop.next_ping) connection_.send_ping(now, now + kPongDeadline);
        if (now >= loop.next_check) {
            loop.next_check = now + kCheckPeriod;
            if (auto end = check_host()) return end;
        }
        if (const auto changes = host_.group_changes(); changes != loop.group_changes) {
            loop.group_changes = changes;
            if (host_.device_credentials().identity.public_key != loop.public_key) return ReconnectFresh{};
            connection_.sync_peers(false, now);
        }
        connection_.maintain(now);
        return std::nullopt;
    }

private:
    // Whether the host still wants this connection as it was signed in.
    std::optional<ConnectedOutcome> check_host() const {
        const Connection::Loop& loop = connection_.loop;
        if (host_.is_quitting()) return Stop{};
        const auto secret = host_.group_secret();
        if (!host_.relay_wanted() || !secret) return Reconnect{};
        if (*secret != loop.secret || host_.relay_url() != loop.url ||
            host_.device_credentials().identity.public_key != loop.public_key)
            return ReconnectFresh{};
        return std::nullopt;
    }

    // A wake from sleep ends the connection, and so does losing its own
    // address; other changes have the relay probed with a ping.
    std::optional<ConnectedOutcome> network_change(const NetworkChanged& change, MonoTime now) {
        Connection::Loop& loop = connection_.loop;
        bool probe = change.time < loop.connected_at;
        if (!probe && std::holds_alternative<Resumed>(change.change))
            return ConnectionEnd{"this computer resumed from sleep", policy::Network{}};
        if (!probe) {
            const auto& addresses = std::get<InterfacesChanged>(change.change).addresses;
            probe = !local_address_ || is_loopback(*local_address_) ||
                    std::find(addresses.begin(), addresses.end(), *local_address_) != addresses.end();
            if (!probe)
                return ConnectionEnd{"the network address of the relay connection went away", policy::Network{}};
        }
        const MonoTime deadline = now + kProbeDeadline;
        if (loop.ping_request) loop.pong_deadline = std::min(loop.pong_deadline, deadline);
        else connection_.send_ping(now, deadline);
        return std::nullopt;
    }

    RelayHost& host_;
    Connection& connection_;
    std::optional<IpAddress> local_address_;
    std::shared_ptr<std::atomic<MonoTime::rep>> heard_;
    std::shared_ptr<std::atomic<std::uint64_t>> controls_;  // pings and pongs since the last tick
};

// Each pass takes one command or the tick, in a random order; messages are
// handled by the reader as they come. Ends with the first outcome.
Task<ConnectedOutcome> run_passes(ConnectedLoop& connected, LoopShared& shared, CommandQueue& commands, Clock time,
                                  MonoTime start) {
    std::minstd_rand order(static_cast<std::uint32_t>(random_u64()));
    MonoTime next_tick = start;
    while (!shared.outcome) {
        const MonoTime now = time.mono();
        const bool tick_due = now >= next_tick;
        if (commands.has_items() && (!tick_due || order() % 2 == 0)) {
            if (auto end = connected.take(*commands.try_pop(), now)) shared.outcome = std::move(*end);
        } else if (tick_due) {
            const MonoTime due = next_tick;
            next_tick = next_on_schedule(due, now);
            if (auto end = connected.tick(due, now)) shared.outcome = std::move(*end);
        } else {
            co_await (shared.wake.wait() || commands.ready() || wait_until(time, next_tick));
        }
    }
    co_return std::move(*shared.outcome);
}

// Says goodbye as the end requires, within a second: a close that the
// queues send after what they hold, or the rest of the relay's closing
// handshake. The reader and the writer then end on the closed socket and
// queues.
Task<void> say_goodbye(const ConnectedOutcome& outcome, LoopShared& shared, OutgoingQueues& queues, WsStream& ws,
                       Clock time) {
    const MonoTime farewell = time.mono() + kFarewell;
    if (!std::holds_alternative<ConnectionEnd>(outcome)) {
        (void)queues.push(true, Outgoing{Outgoing::Close{}});
        while (!shared.writer_done && time.mono() < farewell)
            co_await (shared.wake.wait() || wait_until(time, farewell));
    } else if (std::holds_alternative<policy::Closed>(std::get<ConnectionEnd>(outcome).ended) && shared.reader_done) {
        (void)co_await (ws.read() || wait_until(time, farewell));
    }
    queues.close();
    ws.abort();
}

}  // namespace

Task<ConnectedOutcome> RelayClient::run_connected(std::shared_ptr<RelayHost> host, const ConnectConfig& config,
                                                  Connected connected, std::shared_ptr<IncomingQueue> incoming) {
    const Clock& time = options_.time;
    const wire::Authenticated& auth = connected.authenticated;
    std::shared_ptr<WsStream> ws = connected.websocket;
    const MonoTime start = time.mono();
    auto queues = std::make_shared<OutgoingQueues>();
    auto shared = std::make_shared<LoopShared>();

    // Pings and pongs of the WebSocket count as something arriving, and
    // against the receive budget.
    auto heard = std::make_shared<std::atomic<MonoTime::rep>>(start.time_since_epoch().count());
    auto controls = std::make_shared<std::atomic<std::uint64_t>>(0);
    ws->set_control_observer([heard, controls, time] {
        heard->store(time.mono().time_since_epoch().count());
        controls->fetch_add(1);
    });
    const auto ping_interval = std::chrono::milliseconds(std::clamp<std::uint64_t>(auth.ping_interval_ms, 100, 15'000));
    auto connection = std::make_unique<Connection>(
        ConnectionSetup{online_, *host, config.url, config.group_secret, config.identity.public_key,
                        outbound_of(auth, queues, commands_, time, start), incoming, start, ping_interval,
                        peer_limit_of(auth.max_group_devices), host->group_changes()});
    shared->connection = connection.get();
    connection->sync_peers(true, start);
    spawn_detached(strand_, read_loop(ws, shared, time));
    spawn_detached(strand_, write_and_report(ws, queues, time, shared));

    ConnectedLoop loop(*host, *connection, connected.local_address, heard, controls);
    ConnectedOutcome outcome = co_await run_passes(loop, *shared, *commands_, time, start);

    connection->close_all("The Internet relay connection ended");
    shared->connection = nullptr;
    connection.reset();
    co_await say_goodbye(outcome, *shared, *queues, *ws, time);
    co_return outcome;
}

}  // namespace corvane::relay

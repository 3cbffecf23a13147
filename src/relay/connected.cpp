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

constexpr auto kTick = 200ms;
constexpr auto kCheckPeriod = 1s;
constexpr auto kPongDeadline = 10s;
constexpr auto kProbeDeadline = 5s;
constexpr auto kWriteTimeout = 10s;
constexpr auto kFarewell = 1s;

using ReadResult = Result<std::optional<WsMessage>>;
struct WriterEnded {
    Status status;
};
using LoopEvent = std::variant<ReadResult, WriterEnded>;
using Events = AsyncQueue<LoopEvent>;

// Reads one message at a time: the next read starts once the loop took the
// last one, so that a busy relay is held back by TCP, not by memory.
Task<void> read_loop(std::shared_ptr<WsStream> ws, std::shared_ptr<Events> events, std::shared_ptr<Wake> taken) {
    while (true) {
        ReadResult read = co_await ws->read();
        const bool last = !read || !*read || (*read)->kind == WsMessage::Kind::Close;
        if (!events->push(std::move(read)) || last) co_return;
        co_await taken->wait();
    }
}

ConnectionEnd unresponsive(std::string message, MonoTime now, MonoTime since) {
    return {std::move(message), policy::Unresponsive{now - since}};
}
ConnectionEnd transport(std::string message, MonoTime now, MonoTime since) {
    return {std::move(message), policy::Transport{now - since}};
}

bool is_loopback(const IpAddress& ip) { return ip.is_loopback(); }

}  // namespace

Task<Status> write_loop(std::shared_ptr<WsStream> ws, std::shared_ptr<OutgoingQueues> queues, TimeSource time,
                        std::chrono::nanoseconds timeout) {
    while (auto item = co_await queues->pop()) {
        std::optional<Bytes> binary;
        bool closing = false;
        if (auto* frame = std::get_if<Outgoing::Frame>(&item->item)) {
            if (frame->link->is_closed()) continue;
            auto encoded =
                wire::encode_relay_frame(frame->link->session_id(), frame->link->next_sequence(), frame->frame);
            if (!encoded) {
                log::debug("dropped an encrypted relay frame: {}", encoded.error());
                continue;
            }
            binary = std::move(*encoded);
        } else if (std::holds_alternative<Outgoing::Close>(item->item)) {
            closing = true;
        }
        auto send = [&]() -> Task<Status> {
            if (binary) co_return co_await ws->write_binary(*binary);
            if (closing) co_return co_await ws->close(1000);
            co_return co_await ws->write_text(std::get<Outgoing::Text>(item->item).text);
        };
        auto sent =
            co_await (send() || time.sleep_until(deadline_after(time.now(), timeout).value_or(MonoTime::max())));
        if (sent.index() == 1)
            co_return unexpected(Error("deadline has elapsed").context("encrypted relay write timed out"));
        if (!std::get<0>(sent)) co_return unexpected(std::move(std::get<0>(sent)).error());
        if (closing) co_return Status{};
    }
    co_return Status{};
}

Task<ConnectedOutcome> RelayClient::run_connected(std::shared_ptr<RelayHost> host, const ConnectConfig& config,
                                                  Connected connected, std::shared_ptr<IncomingQueue> incoming) {
    const TimeSource& time = options_.time;
    const wire::Authenticated& auth = connected.authenticated;
    std::shared_ptr<WsStream> ws = connected.websocket;
    const MonoTime start = time.now();

    auto queues = std::make_shared<OutgoingQueues>();
    auto pacing = std::make_shared<Paced>(flow::Pacing(auth.max_frames_per_second, auth.max_bytes_per_second, start));
    Outbound outbound{
        std::clamp<std::uint64_t>(auth.max_frame_bytes, wire::kFrameOverhead + 1, wire::kMaxRelayFrameSize),
        queues,
        pacing,
        commands_,
        time,
        10s};
    const auto ping_interval = std::chrono::milliseconds(std::clamp<std::uint64_t>(auth.ping_interval_ms, 100, 15'000));

    auto events = std::make_shared<Events>();
    auto taken = std::make_shared<Wake>();
    // Pings and pongs of the WebSocket count as something arriving.
    auto heard = std::make_shared<std::atomic<MonoTime::rep>>(start.time_since_epoch().count());
    ws->set_control_observer([heard, time] { heard->store(time.now().time_since_epoch().count()); });
    spawn_detached(strand_, read_loop(ws, events, taken));
    spawn_detached(strand_,
                   [](std::shared_ptr<WsStream> ws, std::shared_ptr<OutgoingQueues> queues, TimeSource time,
                      std::shared_ptr<Events> events) -> Task<void> {
                       Status ended = co_await write_loop(ws, queues, time, kWriteTimeout);
                       (void)events->push(WriterEnded{std::move(ended)});
                   }(ws, queues, time, events));

    auto connection = std::make_unique<Connection>(
        ConnectionSetup{online_, *host, config.url, config.group_secret, config.identity.public_key, outbound, incoming,
                        start, ping_interval, peer_limit_of(auth.max_group_devices), host->group_changes()});
    Connection::Loop& loop = connection->loop;
    connection->sync_peers(true, start);

    std::minstd_rand order(static_cast<std::uint32_t>(random_u64()));
    MonoTime next_tick = start;
    std::optional<ConnectedOutcome> outcome;

    auto network_change = [&](const NetworkChanged& change, MonoTime now) -> std::optional<ConnectedOutcome> {
        bool probe = change.time < loop.connected_at;
        if (!probe && std::holds_alternative<Resumed>(change.change))
            return ConnectionEnd{"this computer resumed from sleep", policy::Network{}};
        if (!probe) {
            const auto& addresses = std::get<InterfacesChanged>(change.change).addresses;
            const auto& local = connected.local_address;
            probe = !local || is_loopback(*local) ||
                    std::find(addresses.begin(), addresses.end(), *local) != addresses.end();
            if (!probe)
                return ConnectionEnd{"the network address of the relay connection went away", policy::Network{}};
        }
        const MonoTime deadline = now + kProbeDeadline;
        if (loop.ping_request) loop.pong_deadline = std::min(loop.pong_deadline, deadline);
        else connection->send_ping(now, deadline);
        return std::nullopt;
    };

    auto tick = [&](MonoTime now) -> std::optional<ConnectedOutcome> {
        if (loop.ping_request && now >= loop.pong_deadline)
            return unresponsive("the Internet relay stopped answering", now, loop.connected_at);
        loop.last_received = std::max(loop.last_received, MonoTime(MonoTime::duration(heard->load())));
        if (now - loop.last_received > 2 * loop.ping_interval)
            return unresponsive("nothing arrived from the Internet relay", now, loop.connected_at);
        if (!loop.ping_request && now >= loop.next_ping) connection->send_ping(now, now + kPongDeadline);
        if (now >= loop.next_check) {
            loop.next_check = now + kCheckPeriod;
            if (host->is_quitting()) return Stop{};
            const auto secret = host->group_secret();
            if (!host->relay_wanted() || !secret) return Reconnect{};
            if (*secret != loop.secret || host->relay_url() != loop.url ||
                host->device_credentials().identity.public_key != loop.public_key)
                return ReconnectFresh{};
        }
        if (const auto changes = host->group_changes(); changes != loop.group_changes) {
            loop.group_changes = changes;
            if (host->device_credentials().identity.public_key != loop.public_key) return ReconnectFresh{};
            connection->sync_peers(false, now);
        }
        connection->maintain(now);
        return std::nullopt;
    };

    while (!outcome) {
        const MonoTime now = time.now();
        // The sources that are ready, tried in a fresh random order each pass.
        std::array<int, 3> sources{0, 1, 2};
        std::shuffle(sources.begin(), sources.end(), order);
        bool handled = false;
        for (int source : sources) {
            if (source == 0 && events->has_items()) {
                LoopEvent event = *events->try_pop();
                if (auto* ended = std::get_if<WriterEnded>(&event)) {
                    outcome = ended->status ? transport("The Internet relay connection ended", now, loop.connected_at)
                                            : transport(ended->status.error().full(), now, loop.connected_at);
                } else {
                    ReadResult& read = std::get<ReadResult>(event);
                    taken->notify();
                    if (!read)
                        outcome = transport(fmt::format("encrypted relay connection failed: {}", read.error()), now,
                                            loop.connected_at);
                    else if (!*read)
                        outcome = transport("encrypted relay closed the WebSocket", now, loop.connected_at);
                    else if (auto end = connection->handle_message(**read, now)) outcome = std::move(*end);
                }
            } else if (source == 1 && commands_->has_items()) {
                Command command = *commands_->try_pop();
                if (auto* open = std::get_if<OpenPipe>(&command)) connection->handle_open_pipe(std::move(*open), now);
                else if (auto* closed = std::get_if<StreamClosed>(&command))
                    connection->handle_stream_closed(closed->session, closed->stream);
                else outcome = network_change(std::get<NetworkChanged>(command), now);
            } else if (source == 2 && now >= next_tick) {
                next_tick = now + kTick;
                outcome = tick(now);
            } else {
                continue;
            }
            handled = true;
            break;
        }
        if (!handled) co_await (events->ready() || commands_->ready() || time.sleep_until(next_tick));
    }

    connection->close_all("The Internet relay connection ended");
    connection.reset();
    const MonoTime farewell = time.now() + kFarewell;
    if (!std::holds_alternative<ConnectionEnd>(*outcome)) {
        // What is queued before the close goes out first.
        (void)queues->push(true, Outgoing{Outgoing::Close{}});
        while (time.now() < farewell) {
            if (auto event = events->try_pop(); event && std::holds_alternative<WriterEnded>(*event)) break;
            if (events->has_items()) {
                (void)events->try_pop();
                taken->notify();
                continue;
            }
            co_await (events->ready() || time.sleep_until(farewell));
        }
    } else if (std::holds_alternative<policy::Closed>(std::get<ConnectionEnd>(*outcome).ended)) {
        // Let the closing handshake finish.
        (void)co_await (ws->read() || time.sleep_until(farewell));
    }
    // The reader and the writer end on the closed socket and queues.
    queues->close();
    events->close();
    ws->abort();
    taken->notify();
    co_return std::move(*outcome);
}

}  // namespace corvane::relay

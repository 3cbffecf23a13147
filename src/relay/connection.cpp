#include "relay/connection.hpp"

#include "base/log.hpp"
#include "base/random.hpp"
#include "relay/wire/credentials.hpp"
#include "relay/wire/frames.hpp"

#include <algorithm>
#include <set>

namespace corvane::relay {

using namespace std::chrono_literals;
namespace server = wire::server;
namespace client = wire::client;

// ---------------------------------------------------------------- presence

bool Presence::contains(std::string_view id) const {
    std::shared_lock lock(mutex_);
    return online_.find(id) != online_.end();
}

std::optional<std::string> Presence::key_of(std::string_view id) const {
    std::shared_lock lock(mutex_);
    auto it = online_.find(id);
    if (it == online_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Presence::ids() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, key] : online_) out.push_back(id);
    return out;
}

std::vector<TrustedPeer> Presence::entries() const {
    std::shared_lock lock(mutex_);
    std::vector<TrustedPeer> out;
    for (const auto& [id, key] : online_) out.push_back({id, key});
    return out;
}

std::optional<std::string> Presence::put(const std::string& id, const std::string& key) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = online_.try_emplace(id, key);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, key);
}

bool Presence::remove_if(const std::string& id, const std::string& key) {
    std::unique_lock lock(mutex_);
    auto it = online_.find(id);
    if (it == online_.end() || it->second != key) return false;
    online_.erase(it);
    return true;
}

void Presence::remove(const std::string& id) {
    std::unique_lock lock(mutex_);
    online_.erase(id);
}

std::vector<std::string> Presence::take_all() {
    std::unique_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, key] : online_) out.push_back(id);
    online_.clear();
    return out;
}

std::uint64_t peer_limit_of(std::uint64_t max_group_devices) {
    return max_group_devices == 0 ? 0 : std::min<std::uint64_t>(max_group_devices, 64) - 1;
}

// ---------------------------------------------------------------- sessions

bool Connection::Session::was_closed(const wire::Uuid& stream) const {
    return std::find(recently_closed.begin(), recently_closed.end(), stream) != recently_closed.end();
}

void Connection::Session::remember_closed(const wire::Uuid& stream) {
    if (was_closed(stream)) return;
    recently_closed.push_back(stream);
    if (recently_closed.size() > kRememberedClosedStreams) recently_closed.pop_front();
}

void Connection::Session::refuse_stream(const wire::Uuid& stream) {
    if (was_closed(stream)) return;
    remember_closed(stream);
    (void)link->enqueue_stream_control(wire::StreamKind::Close, stream, {}, true);
}

void Connection::Session::drop_flow(const wire::Uuid& stream) {
    link->with_flow([&](flow::SessionFlow& f) { return f.close_stream(stream); });
    link->credit_changed();
}

void Connection::Session::deliver(const wire::Uuid& stream, std::span<const std::uint8_t> data) {
    auto entry = streams.find(stream);
    if (entry == streams.end()) return refuse_stream(stream);
    if (entry->second.deliver(data)) return;
    log::debug("encrypted relay stream exceeded its credit");
    streams.erase(entry);
    drop_flow(stream);
    refuse_stream(stream);
}

void Connection::Session::stream_closed(const wire::Uuid& stream) {
    if (streams.erase(stream) > 0) drop_flow(stream);
    remember_closed(stream);
}

void Connection::Session::window(const wire::StreamFrame& frame) {
    auto credit = wire::window_credit(frame);
    if (!credit) {
        log::debug("ignored an invalid encrypted relay window");
        return;
    }
    if (link->with_flow([&](flow::SessionFlow& f) { return f.grant(frame.stream, *credit); })) link->credit_changed();
    else if (!streams.contains(frame.stream)) refuse_stream(frame.stream);
}

Connection::Connection(ConnectionSetup setup)
    : presence_(setup.presence),
      host_(setup.host),
      outbound_(std::move(setup.outbound)),
      incoming_(std::move(setup.incoming)),
      control_bucket_(30, 30, setup.now),
      open_bucket_(20, 20, setup.now),
      receive_(setup.now),
      peer_limit_(setup.peer_limit) {
    loop.url = std::move(setup.url);
    loop.secret = std::move(setup.secret);
    loop.public_key = std::move(setup.public_key);
    loop.connected_at = setup.now;
    loop.ping_interval = setup.ping_interval;
    loop.next_ping = setup.now + setup.ping_interval;
    loop.last_received = setup.now;
    loop.next_check = setup.now + 1s;
    loop.group_changes = setup.group_changes;
}

Connection::~Connection() { close_all("The Internet relay connection ended"); }

std::optional<wire::Uuid> Connection::session_of(const std::string& id) const {
    auto it = peer_sessions_.find(id);
    if (it == peer_sessions_.end()) return std::nullopt;
    return it->second;
}

std::optional<MonoTime> Connection::retry_at(const std::string& id) const {
    auto it = retries_.find(id);
    return it == retries_.end() ? std::nullopt : it->second.retry_at;
}

std::optional<MonoTime> Connection::reopen_at(const std::string& id) const {
    auto it = reopen_at_.find(id);
    if (it == reopen_at_.end()) return std::nullopt;
    return it->second;
}

bool Connection::is_trusted(std::string_view id, std::string_view key) const {
    if (key == loop.public_key) return false;
    for (const auto& peer : host_.trusted_peers())
        if (peer.device_id == id && peer.public_key == key) return true;
    return false;
}

void Connection::send_control(const wire::ClientControl& control) {
    (void)outbound_.queues->push(true, Outgoing{Outgoing::Text{wire::to_json(control)}});
}

void Connection::sync_peers(bool force, MonoTime now) {
    const auto trusted = host_.trusted_peers();
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& peer : trusted) {
        if (peer.public_key == loop.public_key || !wire::decode_key32(peer.public_key)) continue;
        if (seen.insert(peer.public_key).second) keys.push_back(peer.public_key);
    }
    std::sort(keys.begin(), keys.end());
    if (keys.size() > peer_limit_) keys.resize(peer_limit_);
    if (force || !last_peers_ || *last_peers_ != keys) {
        last_peers_ = keys;
        controls_.push_back(client::SetPeers{std::move(keys)});
        flush_controls(now);
    }

    auto is_trusted_pair = [&](const std::string& id, const std::string& key) {
        return key != loop.public_key && std::any_of(trusted.begin(), trusted.end(), [&](const TrustedPeer& p) {
                   return p.device_id == id && p.public_key == key;
               });
    };
    for (const auto& entry : presence_.entries()) {
        if (is_trusted_pair(entry.device_id, entry.public_key)) continue;
        presence_.remove(entry.device_id);
        forget_peer_opens(entry.device_id, "The computer is no longer in this group");
        host_.drop_relay_path(entry.device_id);
        host_.publish_snapshot();
    }
    std::vector<wire::Uuid> untrusted;
    for (const auto& [id, session] : sessions_)
        if (!is_trusted_pair(session.link->peer_id(), session.peer_key)) untrusted.push_back(id);
    for (const auto& id : untrusted) drop_session(id, true, false, now);
}

void Connection::queue_open(const std::string& id) {
    if (!presence_.contains(id) || peer_sessions_.contains(id) || pending_opens_.contains(id)) return;
    if (std::find(open_queue_.begin(), open_queue_.end(), id) != open_queue_.end()) return;
    open_queue_.push_back(id);
}

void Connection::request_open(const std::string& id, MonoTime now) {
    queue_open(id);
    flush_controls(now);
}

void Connection::flush_controls(MonoTime now) {
    while (!controls_.empty()) {
        if (!control_bucket_.take(now)) return;
        wire::ClientControl control = std::move(controls_.front());
        controls_.pop_front();
        if (const auto* close = std::get_if<client::CloseSession>(&control))
            if (auto id = wire::parse_uuid(close->session_id)) recent_closes_.emplace_back(*id, now);
        send_control(control);
    }
    while (!open_queue_.empty()) {
        const std::string id = open_queue_.front();
        if (!presence_.contains(id) || peer_sessions_.contains(id) || pending_opens_.contains(id)) {
            open_queue_.pop_front();
            continue;
        }
        open_bucket_.refill(now);
        if (open_bucket_.tokens() < 1) return;
        if (!control_bucket_.take(now)) return;
        open_bucket_.take(now);
        open_queue_.pop_front();
        auto key = presence_.key_of(id);
        if (!key) continue;
        const std::string request_id = wire::uuid_text(wire::random_uuid());
        send_control(client::OpenSession{request_id, *key});
        pending_opens_.insert_or_assign(id, PendingOpen{request_id, now + open_timeout_});
    }
}

void Connection::send_ping(MonoTime now, MonoTime deadline) {
    const std::string request_id = wire::uuid_text(wire::random_uuid());
    loop.ping_request = request_id;
    loop.pong_deadline = deadline;
    loop.next_ping = now + loop.ping_interval;
    (void)control_bucket_.take(now);  // a ping goes out even without a token
    log::debug("pinged the Internet relay");
    send_control(client::Ping{request_id});
}

void Connection::controls_arrived(std::uint64_t count, MonoTime now) {
    for (std::uint64_t i = 0; i < count && !receive_.exceeded(); ++i) receive_.message(0, now);
}

std::optional<ConnectionEnd> Connection::flooding() const {
    const char* what = receive_.exceeded();
    if (!what) return std::nullopt;
    const std::string_view kind = what;
    std::string message;
    if (kind == "bytes")
        message = fmt::format("the Internet relay sent more than {:.0f} MiB a second",
                              flow::ReceiveBudget::kBytesPerSecond / (1024 * 1024));
    else if (kind == "messages")
        message = fmt::format("the Internet relay sent more than {:.0f} messages a second",
                              flow::ReceiveBudget::kMessagesPerSecond);
    else
        message = fmt::format("the Internet relay opened more than {:.0f} streams a second",
                              flow::ReceiveBudget::kOpensPerSecond);
    return ConnectionEnd{std::move(message), policy::Transport{std::nullopt}};
}

std::optional<ConnectionEnd> Connection::handle_message(const WsMessage& message, MonoTime now) {
    loop.last_received = now;
    receive_.message(message.data.size(), now);
    if (auto end = flooding()) return end;
    auto end = dispatch_message(message, now);
    if (!end) end = flooding();  // the streams it opened
    return end;
}

std::optional<ConnectionEnd> Connection::dispatch_message(const WsMessage& message, MonoTime now) {
    switch (message.kind) {
        case WsMessage::Kind::Text: {
            if (message.data.size() > wire::kMaxControlBytes) {
                log::debug("ignored an oversized encrypted relay control");
                return std::nullopt;
            }
            auto control = wire::read_server_control(message.data);
            if (!control) {
                log::debug("ignored an encrypted relay control: {}", control.error());
                return std::nullopt;
            }
            handle_control(*control, now);
            flush_controls(now);
            return std::nullopt;
        }
        case WsMessage::Kind::Binary:
            handle_frame(std::span(reinterpret_cast<const std::uint8_t*>(message.data.data()), message.data.size()),
                         now);
            return std::nullopt;
        case WsMessage::Kind::Close:
            return ConnectionEnd{fmt::format("encrypted relay closed the connection ({})", message.close_code),
                                 policy::Closed{message.close_code, now - loop.connected_at}};
    }
    return std::nullopt;
}

void Connection::handle_control(const wire::ServerControl& control, MonoTime now) {
    if (const auto* m = std::get_if<server::PeerOnline>(&control)) return peer_online(*m, now);
    if (const auto* m = std::get_if<server::SessionReady>(&control)) return session_ready(*m, now);
    if (const auto* m = std::get_if<server::PeerOffline>(&control)) {
        if (!presence_.remove_if(m->peer_device_id, m->peer_public_key_b64)) return;
        forget_peer_opens(m->peer_device_id, "The computer went offline");
        host_.relay_presence_changed(m->peer_device_id, false);
        return;
    }
    if (const auto* m = std::get_if<server::SessionFailed>(&control)) {
        if (!m->request_id) return;
        auto it = std::find_if(pending_opens_.begin(), pending_opens_.end(),
                               [&](const auto& p) { return p.second.request_id == *m->request_id; });
        if (it == pending_opens_.end()) return;
        log::debug("encrypted relay session could not open: {}", m->code);
        const std::string member = it->first;
        open_failed(member, now);
        return;
    }
    if (const auto* m = std::get_if<server::SessionClosed>(&control)) {
        auto id = wire::parse_uuid(m->session_id);
        if (!id || !sessions_.contains(*id)) return;
        log::debug("encrypted relay session closed: {}", m->code);
        drop_session(*id, false, true, now);
        return;
    }
    if (const auto* m = std::get_if<server::Pong>(&control)) {
        if (m->request_id && m->request_id == loop.ping_request) {
            loop.ping_request.reset();
            log::debug("the Internet relay answered the ping");
        }
        return;
    }
    if (const auto* m = std::get_if<server::Error>(&control)) {
        log::debug("encrypted relay control error: {}", m->code);
        if (m->code != "rate_limited") return;
        if (!m->request_id) {
            if (!resync_at_) resync_at_ = now + 1s;
        } else if (m->request_id == loop.ping_request) {
            loop.ping_request.reset();
        }
    }
}

void Connection::peer_online(const server::PeerOnline& m, MonoTime now) {
    if (!is_trusted(m.peer_device_id, m.peer_public_key_b64)) {
        log::debug("ignored relay presence for a computer outside the group");
        return;
    }
    const auto previous = presence_.put(m.peer_device_id, m.peer_public_key_b64);
    retries_.erase(m.peer_device_id);
    reopen_at_.erase(m.peer_device_id);
    request_open(m.peer_device_id, now);
    if (previous != m.peer_public_key_b64) host_.relay_presence_changed(m.peer_device_id, true);
}

void Connection::session_ready(const server::SessionReady& m, MonoTime now) {
    auto parsed = wire::parse_uuid(m.session_id);
    if (!parsed) {
        log::debug("ignored a session with an invalid id");
        return;
    }
    const wire::Uuid id = *parsed;
    const std::string& peer = m.peer_device_id;
    if (!is_trusted(peer, m.peer_public_key_b64)) {
        if (!sessions_.contains(id)) {
            controls_.push_back(client::CloseSession{wire::uuid_text(id)});
            flush_controls(now);
        }
        return;
    }
    if (sessions_.contains(id)) {
        auto pending = pending_opens_.find(peer);
        if (m.request_id && pending != pending_opens_.end() && pending->second.request_id == *m.request_id)
            pending_opens_.erase(pending);
        return;
    }
    if (auto other = peer_sessions_.find(peer); other != peer_sessions_.end()) {
        const wire::Uuid old = other->second;
        drop_session(old, false, false, now);
    }
    if (sessions_.size() >= kMaxSessions) {
        controls_.push_back(client::CloseSession{wire::uuid_text(id)});
        flush_controls(now);
        pending_opens_.erase(peer);
        fail_waiters(peer, "Too many encrypted relay sessions");
        return;
    }
    auto link = std::make_shared<SessionLink>(peer, outbound_, id);
    sessions_.emplace(id, Session{link, m.peer_public_key_b64, {}, {}, 0});
    peer_sessions_.insert_or_assign(peer, id);
    pending_opens_.erase(peer);
    std::erase(open_queue_, peer);
    retries_.erase(peer);
    reopen_at_.erase(peer);
    auto waiting = waiters_.extract(peer);
    if (waiting)
        for (auto& waiter : waiting.mapped()) (void)waiter.reply.send(create_stream(id, waiter.urgent));
    host_.relay_session_ready(peer);
}

void Connection::handle_frame(std::span<const std::uint8_t> bytes, MonoTime now) {
    auto frame = wire::decode_relay_frame(bytes);
    if (!frame) {
        log::debug("ignored an invalid encrypted relay frame");
        return;
    }
    auto it = sessions_.find(frame->session);
    if (it == sessions_.end()) return;
    Session& session = it->second;
    if (frame->sequence <= session.last_sequence) {
        log::debug("encrypted relay session sequence went backwards");
        drop_session(frame->session, true, true, now);
        return;
    }
    session.last_sequence = frame->sequence;
    auto stream = wire::decode_stream_frame(frame->payload);
    if (!stream) {
        log::debug("ignored an invalid encrypted relay stream frame");
        return;
    }
    switch (static_cast<wire::StreamKind>(stream->kind)) {
        case wire::StreamKind::Open: return stream_opened(session, stream->stream, now);
        case wire::StreamKind::Data: return session.deliver(stream->stream, stream->data);
        case wire::StreamKind::Close: return session.stream_closed(stream->stream);
        case wire::StreamKind::Window: return session.window(*stream);
    }
    log::debug("ignored an unknown encrypted relay stream frame");
}

// A stream the member opened goes to the forwarder, unless it is known or
// the session holds as many as it may.
void Connection::stream_opened(Session& session, const wire::Uuid& stream, MonoTime now) {
    if (session.streams.contains(stream) || session.was_closed(stream)) return;
    receive_.stream_opened(now);
    if (session.streams.size() >= kMaxStreamsPerSession) return session.refuse_stream(stream);
    auto registered = register_stream(session.link, stream, false);
    session.streams.emplace(stream, std::move(registered.entry));
    // A full or closed queue drops the pipe, which closes the stream.
    (void)incoming_->push(IncomingPipe{session.link->peer_id(), std::move(registered.pipe)});
}

Result<RelayPipe> Connection::create_stream(const wire::Uuid& session_id, bool urgent) {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return fail("The encrypted relay session ended");
    Session& session = it->second;
    if (session.streams.size() >= kMaxStreamsPerSession)
        return fail("The encrypted relay session has too many streams");
    const wire::Uuid stream = wire::random_uuid();
    auto registered = register_stream(session.link, stream, urgent);
    session.streams.emplace(stream, std::move(registered.entry));
    (void)session.link->enqueue_stream_control(wire::StreamKind::Open, stream, {}, true);
    return std::move(registered.pipe);
}

void Connection::drop_session(const wire::Uuid& id, bool tell_relay, bool reopen, MonoTime now) {
    auto node = sessions_.extract(id);
    if (!node) return;
    const std::string peer = node.mapped().link->peer_id();
    if (auto it = peer_sessions_.find(peer); it != peer_sessions_.end() && it->second == id) peer_sessions_.erase(it);
    node.mapped().link->end();
    node = {};  // its streams' inputs end here
    if (tell_relay) {
        controls_.push_back(client::CloseSession{wire::uuid_text(id)});
        flush_controls(now);
    }
    if (reopen && presence_.contains(peer))
        reopen_at_.insert_or_assign(peer, now + 250ms + std::chrono::milliseconds(random_u64() % 750));
}

void Connection::open_failed(const std::string& id, MonoTime now) {
    pending_opens_.erase(id);
    fail_waiters(id, "The encrypted relay session is not available");
    if (!presence_.contains(id)) {
        retries_.erase(id);
        return;
    }
    SessionRetry& retry = retries_[id];
    if (retry.attempts < std::numeric_limits<std::uint32_t>::max()) ++retry.attempts;
    const std::uint32_t shift = std::min<std::uint32_t>(retry.attempts, 9) - 1;
    retry.retry_at = now + std::min(std::chrono::seconds(std::int64_t{1} << shift), std::chrono::seconds(30));
}

void Connection::fail_waiters(const std::string& id, const std::string& text) {
    auto waiting = waiters_.extract(id);
    if (!waiting) return;
    for (auto& waiter : waiting.mapped()) (void)waiter.reply.send(fail(text));
}

void Connection::forget_peer_opens(const std::string& id, const std::string& text) {
    pending_opens_.erase(id);
    std::erase(open_queue_, id);
    retries_.erase(id);
    reopen_at_.erase(id);
    fail_waiters(id, text);
}

void Connection::handle_open_pipe(OpenPipe request, MonoTime now) {
    if (!presence_.contains(request.peer)) {
        (void)request.reply.send(fail("The computer is not reachable through the Internet relay"));
        return;
    }
    if (auto session = peer_sessions_.find(request.peer); session != peer_sessions_.end()) {
        (void)request.reply.send(create_stream(session->second, request.urgent));
        return;
    }
    auto& waiting = waiters_[request.peer];
    if (waiting.size() >= kMaxWaitersPerMember) {
        (void)request.reply.send(fail("Too many encrypted relay streams are waiting"));
        return;
    }
    waiting.push_back(Waiter{std::move(request.reply), request.urgent});
    if (auto retry = retries_.find(request.peer); retry != retries_.end()) retry->second.retry_at.reset();
    reopen_at_.erase(request.peer);
    request_open(request.peer, now);
}

void Connection::handle_stream_closed(const wire::Uuid& session_id, const wire::Uuid& stream) {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    if (it->second.streams.erase(stream) > 0) it->second.remember_closed(stream);
}

void Connection::maintain(MonoTime now) {
    std::vector<std::string> timed_out;
    for (const auto& [id, pending] : pending_opens_)
        if (pending.deadline <= now) timed_out.push_back(id);
    for (const auto& id : timed_out) {
        log::debug("encrypted relay session request timed out");
        open_failed(id, now);
    }
    for (auto& [id, retry] : retries_) {
        if (!retry.retry_at || *retry.retry_at > now) continue;
        retry.retry_at.reset();
        queue_open(id);
    }
    for (auto it = reopen_at_.begin(); it != reopen_at_.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        const std::string id = it->first;
        it = reopen_at_.erase(it);
        queue_open(id);
    }
    while (!recent_closes_.empty() && now - recent_closes_.front().second >= 5s) recent_closes_.pop_front();
    if (resync_at_ && *resync_at_ <= now) {
        resync_at_.reset();
        auto closes = std::exchange(recent_closes_, {});
        sync_peers(true, now);
        for (const auto& [id, sent] : closes) {
            controls_.push_back(client::CloseSession{wire::uuid_text(id)});
            flush_controls(now);
        }
    }
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        std::erase_if(it->second, [](const Waiter& w) { return w.reply.receiver_gone(); });
        it = it->second.empty() ? waiters_.erase(it) : std::next(it);
    }
    flush_controls(now);
}

void Connection::close_all(const std::string& text) {
    std::vector<std::string> waiting;
    for (const auto& [id, list] : waiters_) waiting.push_back(id);
    for (const auto& id : waiting) fail_waiters(id, text);
    for (auto& [id, session] : sessions_) session.link->end();
    sessions_.clear();
    peer_sessions_.clear();
}

}  // namespace corvane::relay

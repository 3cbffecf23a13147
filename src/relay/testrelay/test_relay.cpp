#include "relay/testrelay/test_relay.hpp"

#include "base/async/async.hpp"
#include "base/async/channel.hpp"
#include "base/random.hpp"
#include "protocol/keys.hpp"
#include "protocol/noise/noise.hpp"
#include "relay/websocket.hpp"
#include "relay/wire/controls.hpp"
#include "relay/wire/credentials.hpp"
#include "relay/wire/frames.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::relay::testing {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
namespace noise = protocol::noise;
namespace server = wire::server;
namespace client = wire::client;

namespace {

constexpr std::string_view kSubprotocol = "corvane-relay-v2";

// One message for a member's writer.
struct Out {
    enum class Kind { Text, Binary, Close, Ping } kind = Kind::Text;
    std::string data{};
    std::uint16_t code = 1000;
};

struct Member {
    std::string device_id;
    std::string public_key;
    wire::Key32 group_id{};
    std::shared_ptr<WsStream> ws;
    std::shared_ptr<AsyncQueue<Out>> out = std::make_shared<AsyncQueue<Out>>();
    std::optional<std::vector<std::string>> peers;  // from set_peers
    std::vector<std::string> controls;              // their "type"s
    bool rewind = false;
    bool paused = false;
    // A close asked for before the member's first control message.
    std::optional<std::uint16_t> pending_close;
    std::shared_ptr<Notify> resume = std::make_shared<Notify>();
};

struct Session {
    std::string a, b;  // device ids
    // The last sequence forwarded to each side.
    std::map<std::string, std::uint64_t> last_sent;
};

std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

struct TestRelay::State : std::enable_shared_from_this<TestRelay::State> {
    TestRelayOptions options;
    // An io_context whose pending work can be destroyed before the state is:
    // the tasks parked on it hold the state.
    struct Context : asio::io_context {
        using asio::io_context::shutdown;
    };
    Context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::optional<tcp::acceptor> acceptor;
    std::shared_ptr<ServerTls> tls;
    protocol::KeyPair identity;  // the relay's static Noise key

    mutable std::mutex mutex;  // guards everything below
    std::optional<HttpRefusal> refusal;
    bool omit_subprotocol = false;
    int pre_pings = 0;
    std::optional<std::uint16_t> close_code;
    bool silent = false;
    bool hold_pongs = false;
    std::vector<std::pair<std::string, std::string>> held_pongs;  // member, request id
    RelayLimits limits;
    std::map<std::string, std::shared_ptr<Member>> members;         // signed in, by device id
    std::map<std::string, std::vector<std::string>> history;        // controls of members, kept after they leave
    std::map<std::string, Session> sessions;                        // by session id text
    std::map<std::string, std::vector<std::uint16_t>> close_codes;  // closes members sent
    int sign_in_count = 0;
    int upgrade_count = 0;
    int open_connections = 0;
    std::uint64_t forwarded = 0;

    void send(const std::shared_ptr<Member>& m, const wire::ServerControl& control) {
        (void)m->out->push(Out{Out::Kind::Text, wire::to_json(control)});
    }

    std::string authenticated_json(const std::string& device_id, const wire::Key32& group_id) {
        std::string json = wire::to_json(wire::Authenticated{.type = "authenticated",
                                                             .protocol = std::string(wire::kProtocolName),
                                                             .version = wire::kProtocolVersion,
                                                             .device_id = device_id,
                                                             .connection_id = random_uuid_v4(),
                                                             .group_id_b64 = base64url_encode(group_id)});
        // Only the six required members and the limits the test chose.
        std::string out = json.substr(0, json.find(",\"idle_timeout_ms\""));
        auto add = [&](const char* name, const std::optional<std::uint64_t>& v) {
            if (v) out += fmt::format(",\"{}\":{}", name, *v);
        };
        add("ping_interval_ms", limits.ping_interval_ms);
        add("max_frame_bytes", limits.max_frame_bytes);
        add("max_frames_per_second", limits.max_frames_per_second);
        add("max_bytes_per_second", limits.max_bytes_per_second);
        add("max_group_devices", limits.max_group_devices);
        return out + "}";
    }

    Task<void> accept_loop() {
        while (true) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            spawn_detached(io.get_executor(), serve(shared_from_this(), std::move(socket)));
        }
    }

    static Task<void> writer(std::shared_ptr<WsStream> ws, std::shared_ptr<AsyncQueue<Out>> out,
                             OneShot<bool>::Sender done) {
        (void)done;  // dropped at the end: the connection may close
        while (auto item = co_await out->pop()) {
            Status sent;
            switch (item->kind) {
                case Out::Kind::Text: sent = co_await ws->write_text(item->data); break;
                case Out::Kind::Binary: sent = co_await ws->write_binary(bytes_of(item->data)); break;
                case Out::Kind::Ping: sent = co_await ws->ping(); break;
                case Out::Kind::Close: (void)co_await ws->close(item->code); co_return;
            }
            if (!sent) co_return;
        }
    }

    UpgradeAnswer decide(const UpgradeRequest& request) {
        std::lock_guard lock(mutex);
        ++upgrade_count;
        UpgradeAnswer answer;
        if (refusal) {
            answer.status = refusal->status;
            if (refusal->retry_after) answer.headers.emplace_back("Retry-After", *refusal->retry_after);
            return answer;
        }
        if (!omit_subprotocol && request.subprotocols && request.subprotocols->find(kSubprotocol) != std::string::npos)
            answer.subprotocol = std::string(kSubprotocol);
        return answer;
    }

    // Reads the next data message; none when the connection ended.
    static Task<std::optional<WsMessage>> next(WsStream& ws) {
        auto read = co_await ws.read();
        if (!read || !*read || (*read)->kind == WsMessage::Kind::Close) co_return std::nullopt;
        co_return std::move(**read);
    }

    static Task<void> serve(std::shared_ptr<State> self, tcp::socket socket) {
        // Named first: g++ 12 destroys a lambda made inside a co_await expression twice.
        std::function<UpgradeAnswer(const UpgradeRequest&)> decide = [self](const UpgradeRequest& r) {
            return self->decide(r);
        };
        auto accepted = co_await ws_accept(std::move(socket), self->tls, std::move(decide));
        if (!accepted) co_return;
        std::shared_ptr<WsStream> ws = *accepted;
        {
            std::lock_guard lock(self->mutex);
            ++self->open_connections;
        }
        auto out = std::make_shared<AsyncQueue<Out>>();
        auto [done, written] = OneShot<bool>::make();
        spawn_detached(self->io.get_executor(), writer(ws, out, std::move(done)));
        auto member = co_await self->sign_in(ws, out);
        if (member) co_await self->serve_member(member);
        out->close();
        // What was queued (a close, say) goes out before the socket does.
        (void)co_await (written.receive() || sleep_for(2s));
        {
            std::lock_guard lock(self->mutex);
            --self->open_connections;
        }
        ws->abort();
    }

    // The relay's side of the sign-in; the member once signed in.
    Task<std::shared_ptr<Member>> sign_in(std::shared_ptr<WsStream> ws, std::shared_ptr<AsyncQueue<Out>> out) {
        int pings;
        bool quiet;
        {
            std::lock_guard lock(mutex);
            pings = pre_pings;
            quiet = silent;
        }
        if (quiet) {
            while (co_await next(*ws)) {}
            co_return nullptr;
        }
        for (int i = 0; i < pings; ++i) (void)out->push(Out{Out::Kind::Ping});
        const SentChallenge challenge = send_challenge(*out);
        auto claimed = co_await accept_claim(*ws, *out, challenge);
        if (auto* code = std::get_if<std::uint16_t>(&claimed)) co_return refuse(*out, *code);
        auto& signing_in = std::get<SigningIn>(claimed);
        auto group_key = co_await read_membership(*ws, signing_in);
        if (auto* code = std::get_if<std::uint16_t>(&group_key)) co_return refuse(*out, *code);

        auto member = std::make_shared<Member>();
        member->device_id = signing_in.device_id;
        member->public_key = base64url_encode(signing_in.device_key);
        member->group_id = wire::group_id_of(std::get<wire::Key32>(group_key));
        member->ws = ws;
        member->out = out;
        if (auto code = admit(member)) co_return refuse(*out, *code);
        co_return member;
    }

    struct SentChallenge {
        wire::Uuid id;
        std::array<std::uint8_t, 32> bytes;
    };

    // A claim that proved its device key, and the transport after it.
    struct SigningIn {
        std::string device_id;
        wire::Key32 device_key;
        wire::Key32 handshake_hash;
        noise::TransportState transport;
    };

    static std::shared_ptr<Member> refuse(AsyncQueue<Out>& out, std::uint16_t code) {
        (void)out.push(Out{Out::Kind::Close, {}, code});
        return nullptr;
    }

    // A fresh challenge for this connection, valid for 30 s.
    SentChallenge send_challenge(AsyncQueue<Out>& out) const {
        const SentChallenge sent{wire::random_uuid(), random_array<32>()};
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        wire::Challenge c{"challenge",
                          std::string(wire::kProtocolName),
                          wire::kProtocolVersion,
                          wire::uuid_text(sent.id),
                          base64url_encode(sent.bytes),
                          base64url_encode(identity.public_key),
                          options.auth_context,
                          std::string(noise::kProtocolName),
                          static_cast<std::uint64_t>(now_ms.count()) + 30'000};
        (void)out.push(Out{Out::Kind::Text, wire::to_json(c)});
        return sent;
    }

    // The first handshake message, whose claim must answer the challenge
    // with the device id of the key it proves; then the relay's answer.
    // Gives the close code of a refusal.
    Task<std::variant<SigningIn, std::uint16_t>> accept_claim(WsStream& ws, AsyncQueue<Out>& out,
                                                              const SentChallenge& challenge) {
        auto first = co_await next(ws);
        if (!first || first->kind != WsMessage::Kind::Binary) co_return std::uint16_t{1002};
        auto prologue = wire::noise_prologue(options.auth_context);
        noise::HandshakeConfig config;
        config.prologue = *prologue;
        auto handshake = noise::HandshakeState::responder(identity.private_key.bytes(), config);
        std::array<std::uint8_t, wire::kNoiseBufferSize> payload{};
        auto claim_size = handshake->read_message(bytes_of(first->data), payload);
        if (!claim_size) co_return std::uint16_t{4003};
        auto claim = wire::read_claim(std::span(payload).first(*claim_size));
        const auto device_key = *handshake->remote_static();
        if (!claim || claim->challenge_id != challenge.id || claim->challenge != challenge.bytes ||
            claim->device_id != protocol::device_id_of_key(device_key))
            co_return std::uint16_t{4003};
        {
            std::lock_guard lock(mutex);
            if (close_code) co_return *close_code;
        }
        std::array<std::uint8_t, wire::kNoiseBufferSize> answer{};
        auto answer_size = handshake->write_message({}, answer);
        const wire::Key32 hash = handshake->handshake_hash();
        auto transport = std::move(*handshake).into_transport();
        (void)out.push(Out{Out::Kind::Binary, text_of(std::span(answer).first(*answer_size))});
        co_return SigningIn{claim->device_id, device_key, hash, std::move(*transport)};
    }

    // The membership record sealed after the handshake: the group key it
    // proves, or the close code of a refusal.
    static Task<std::variant<wire::Key32, std::uint16_t>> read_membership(WsStream& ws, SigningIn& signing_in) {
        auto sealed = co_await next(ws);
        if (!sealed || sealed->kind != WsMessage::Kind::Binary) co_return std::uint16_t{1002};
        Bytes record(sealed->data.size());
        auto record_size = signing_in.transport.read_message(bytes_of(sealed->data), record);
        if (!record_size) co_return std::uint16_t{4003};
        auto group_key = wire::verify_join_record(std::span(record).first(*record_size), signing_in.handshake_hash,
                                                  signing_in.device_key);
        if (!group_key) co_return std::uint16_t{4003};
        co_return *group_key;
    }

    // Signs the member in unless it is signed in already or its group is
    // full, and tells it and the group's others of each other; else the
    // close code.
    std::optional<std::uint16_t> admit(const std::shared_ptr<Member>& member) {
        std::lock_guard lock(mutex);
        if (members.contains(member->device_id)) return 4009;
        std::vector<std::shared_ptr<Member>> group;
        for (const auto& [id, other] : members)
            if (other->group_id == member->group_id) group.push_back(other);
        const std::uint64_t capacity = limits.max_group_devices.value_or(64);
        if (group.size() + 1 > capacity) return 4004;
        (void)member->out->push(Out{Out::Kind::Text, authenticated_json(member->device_id, member->group_id)});
        members[member->device_id] = member;
        ++sign_in_count;
        for (const auto& other : group) {
            send(other, server::PeerOnline{member->device_id, member->public_key});
            send(member, server::PeerOnline{other->device_id, other->public_key});
        }
        return std::nullopt;
    }

    std::shared_ptr<Member> find(const std::string& id) {
        auto it = members.find(id);
        return it == members.end() ? nullptr : it->second;
    }

    static bool trusts(const Member& m, const std::string& key) {
        return m.peers && std::find(m.peers->begin(), m.peers->end(), key) != m.peers->end();
    }

    void handle_control(const std::shared_ptr<Member>& m, const std::string& text) {
        std::lock_guard lock(mutex);
        if (text.size() > wire::kMaxControlBytes) return;
        auto control = wire::read_client_control(text);
        if (!control) return;
        static constexpr const char* kTypes[] = {"set_peers", "open_session", "close_session", "ping"};
        m->controls.push_back(kTypes[control->index()]);
        history[m->device_id].push_back(kTypes[control->index()]);
        if (m->pending_close)
            (void)m->out->push(Out{Out::Kind::Close, {}, *std::exchange(m->pending_close, std::nullopt)});
        if (silent) return;
        if (auto* set = std::get_if<client::SetPeers>(&*control)) {
            m->peers = set->peers;
        } else if (auto* open = std::get_if<client::OpenSession>(&*control)) {
            std::shared_ptr<Member> target;
            for (const auto& [id, other] : members)
                if (other != m && other->group_id == m->group_id && other->public_key == open->peer_public_key_b64)
                    target = other;
            if (!target) return send(m, server::SessionFailed{open->request_id, "peer_offline"});
            if (!trusts(*m, target->public_key) || !trusts(*target, m->public_key))
                return send(m, server::SessionFailed{open->request_id, "not_trusted"});
            for (const auto& [sid, s] : sessions)
                if ((s.a == m->device_id && s.b == target->device_id) ||
                    (s.b == m->device_id && s.a == target->device_id))
                    return send(m, server::SessionReady{sid, open->request_id, target->device_id, target->public_key});
            const std::string sid = random_uuid_v4();
            sessions[sid] = Session{m->device_id, target->device_id, {}};
            send(m, server::SessionReady{sid, open->request_id, target->device_id, target->public_key});
            send(target, server::SessionReady{sid, std::nullopt, m->device_id, m->public_key});
        } else if (auto* close = std::get_if<client::CloseSession>(&*control)) {
            auto it = sessions.find(close->session_id);
            if (it == sessions.end() || (it->second.a != m->device_id && it->second.b != m->device_id)) return;
            const std::string other = it->second.a == m->device_id ? it->second.b : it->second.a;
            sessions.erase(it);
            if (auto peer = find(other)) send(peer, server::SessionClosed{close->session_id, "closed_by_peer"});
        } else if (auto* ping = std::get_if<client::Ping>(&*control)) {
            if (hold_pongs) held_pongs.emplace_back(m->device_id, ping->request_id);
            else send(m, server::Pong{ping->request_id});
        }
    }

    void forward(const std::shared_ptr<Member>& m, const std::string& bytes) {
        std::lock_guard lock(mutex);
        if (silent) return;
        auto frame = wire::decode_relay_frame(bytes_of(bytes));
        if (!frame) return;
        auto it = sessions.find(wire::uuid_text(frame->session));
        if (it == sessions.end() || (it->second.a != m->device_id && it->second.b != m->device_id)) return;
        const std::string other = it->second.a == m->device_id ? it->second.b : it->second.a;
        auto peer = find(other);
        if (!peer) return;
        std::uint64_t& last = it->second.last_sent[other];
        std::string out = bytes;
        if (peer->rewind && last > 0) {
            peer->rewind = false;
            auto again = wire::encode_relay_frame(frame->session, last, frame->payload);
            out = text_of(*again);
        } else {
            last = frame->sequence;
        }
        ++forwarded;
        (void)peer->out->push(Out{Out::Kind::Binary, std::move(out)});
    }

    Task<void> serve_member(std::shared_ptr<Member> m) {
        while (true) {
            while (true) {
                {
                    std::lock_guard lock(mutex);
                    if (!m->paused) break;
                }
                co_await m->resume->wait();
            }
            auto read = co_await m->ws->read();
            if (!read || !*read) break;
            const WsMessage& message = **read;
            if (message.kind == WsMessage::Kind::Close) {
                std::lock_guard lock(mutex);
                close_codes[m->device_id].push_back(message.close_code);
                break;
            }
            if (message.kind == WsMessage::Kind::Text) handle_control(m, message.data);
            else forward(m, message.data);
        }
        std::lock_guard lock(mutex);
        members.erase(m->device_id);
        m->out->close();
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->second.a != m->device_id && it->second.b != m->device_id) {
                ++it;
                continue;
            }
            const std::string other = it->second.a == m->device_id ? it->second.b : it->second.a;
            if (auto peer = find(other)) send(peer, server::SessionClosed{it->first, "peer_left"});
            it = sessions.erase(it);
        }
        for (const auto& [id, other] : members)
            if (other->group_id == m->group_id) send(other, server::PeerOffline{m->device_id, m->public_key});
    }
};

std::unique_ptr<TestRelay> TestRelay::start(TestRelayOptions options) {
    std::unique_ptr<TestRelay> relay(new TestRelay());
    auto state = std::make_shared<State>();
    relay->state_ = state;
    state->options = std::move(options);
    state->limits = state->options.limits;
    state->identity = *protocol::generate_noise_keypair();
    if (!state->options.tls_certificate_pem.empty()) {
        auto tls = server_tls(state->options.tls_certificate_pem, state->options.tls_key_pem);
        if (!tls) throw std::runtime_error("test relay TLS: " + tls.error().message());
        state->tls = *tls;
    }
    state->acceptor.emplace(
        state->io, tcp::endpoint(asio::ip::make_address_v4(state->options.listen_address), state->options.port));
    state->work.emplace(state->io.get_executor());
    spawn_detached(state->io.get_executor(), state->accept_loop());
    state->thread = std::thread([state] { state->io.run(); });
    return relay;
}

TestRelay::~TestRelay() {
    // The listener and every member's connection close before the loop stops,
    // as when a relay process dies: a handler still queued at stop would never
    // run, and the sockets would stay open and the port taken.
    if (!state_->thread.joinable()) return;  // start failed before the loop ran
    std::promise<void> closed;
    asio::post(state_->io, [state = state_, &closed] {
        boost::system::error_code ignored;
        state->acceptor->close(ignored);
        {
            std::lock_guard lock(state->mutex);
            for (auto& [id, m] : state->members) m->ws->abort();
        }
        closed.set_value();
    });
    closed.get_future().wait();
    state_->work.reset();
    state_->io.stop();
    state_->thread.join();
    state_->io.shutdown();
}

std::uint16_t TestRelay::port() const { return state_->acceptor->local_endpoint().port(); }

std::string TestRelay::url() const {
    return fmt::format("{}://{}:{}/v2/connect", state_->tls ? "wss" : "ws", state_->options.auth_context, port());
}

void TestRelay::refuse_upgrades(std::optional<HttpRefusal> refusal) {
    std::lock_guard lock(state_->mutex);
    state_->refusal = std::move(refusal);
}
void TestRelay::omit_subprotocol(bool omit) {
    std::lock_guard lock(state_->mutex);
    state_->omit_subprotocol = omit;
}
void TestRelay::ping_before_challenge(int count) {
    std::lock_guard lock(state_->mutex);
    state_->pre_pings = count;
}
void TestRelay::close_sign_ins(std::optional<std::uint16_t> code) {
    std::lock_guard lock(state_->mutex);
    state_->close_code = code;
}
void TestRelay::stay_silent(bool silent) {
    std::lock_guard lock(state_->mutex);
    state_->silent = silent;
}
void TestRelay::hold_pongs(bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->hold_pongs = hold;
}
void TestRelay::release_pongs() {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, request] : state_->held_pongs)
        if (auto m = state_->find(id)) state_->send(m, server::Pong{request});
    state_->held_pongs.clear();
}
void TestRelay::set_limits(RelayLimits limits) {
    std::lock_guard lock(state_->mutex);
    state_->limits = limits;
}

void TestRelay::close_member(const std::string& device_id, std::uint16_t code) {
    std::lock_guard lock(state_->mutex);
    auto m = state_->find(device_id);
    if (!m) return;
    // A close that starts while the member's first message (its peer list,
    // sent right after sign-in) is arriving was seen to stall the closing
    // handshake here; such a close waits for that message.
    if (m->controls.empty()) m->pending_close = code;
    else (void)m->out->push(Out{Out::Kind::Close, {}, code});
}
void TestRelay::send_text(const std::string& device_id, std::string text) {
    std::lock_guard lock(state_->mutex);
    if (auto m = state_->find(device_id)) (void)m->out->push(Out{Out::Kind::Text, std::move(text)});
}
void TestRelay::send_binary(const std::string& device_id, Bytes bytes) {
    std::lock_guard lock(state_->mutex);
    if (auto m = state_->find(device_id)) (void)m->out->push(Out{Out::Kind::Binary, text_of(bytes)});
}
bool TestRelay::sending_to(const std::string& device_id) const {
    std::lock_guard lock(state_->mutex);
    auto m = state_->find(device_id);
    return m && m->out->has_items();
}
double TestRelay::cpu_seconds() const {
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(state_->thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0)
        return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}
void TestRelay::rewind_sequence(const std::string& device_id) {
    std::lock_guard lock(state_->mutex);
    if (auto m = state_->find(device_id)) m->rewind = true;
}
void TestRelay::offer_session(const std::string& device_id, const std::string& peer_device_id,
                              const std::string& peer_key) {
    std::lock_guard lock(state_->mutex);
    if (auto m = state_->find(device_id))
        state_->send(m, server::SessionReady{random_uuid_v4(), std::nullopt, peer_device_id, peer_key});
}
void TestRelay::stop_reading(const std::string& device_id, bool stop) {
    std::lock_guard lock(state_->mutex);
    if (auto m = state_->find(device_id)) {
        m->paused = stop;
        if (!stop) m->resume->notify();
    }
}

int TestRelay::sign_ins() const {
    std::lock_guard lock(state_->mutex);
    return state_->sign_in_count;
}
int TestRelay::upgrades() const {
    std::lock_guard lock(state_->mutex);
    return state_->upgrade_count;
}
bool TestRelay::is_signed_in(const std::string& device_id) const {
    std::lock_guard lock(state_->mutex);
    return state_->members.contains(device_id);
}
std::vector<std::string> TestRelay::controls_from(const std::string& device_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->history.find(device_id);
    return it == state_->history.end() ? std::vector<std::string>{} : it->second;
}
std::vector<std::uint16_t> TestRelay::closes_from(const std::string& device_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->close_codes.find(device_id);
    return it == state_->close_codes.end() ? std::vector<std::uint16_t>{} : it->second;
}
std::optional<std::vector<std::string>> TestRelay::peers_of(const std::string& device_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->members.find(device_id);
    if (it == state_->members.end()) return std::nullopt;
    return it->second->peers;
}
std::size_t TestRelay::session_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}
std::uint64_t TestRelay::frames_forwarded() const {
    std::lock_guard lock(state_->mutex);
    return state_->forwarded;
}
int TestRelay::pings_held() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->held_pongs.size());
}
int TestRelay::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_connections;
}

bool TestRelay::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool TestRelay::wait_for_sign_ins(int count, std::chrono::milliseconds limit) {
    return wait_until([&] { return sign_ins() >= count; }, limit);
}

bool TestRelay::wait_for_control(const std::string& device_id, const std::string& type, std::size_t nth,
                                 std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            const auto seen = controls_from(device_id);
            return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), type)) >= nth;
        },
        limit);
}

}  // namespace corvane::relay::testing

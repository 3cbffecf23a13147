#include "relay/signin.hpp"

#include "protocol/keys.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvane::relay {

using namespace boost::asio::experimental::awaitable_operators;
namespace noise = protocol::noise;

namespace {

ConnectError transport(std::string message) { return {std::move(message), policy::Transport{}}; }

using AuthMessage = std::variant<WsMessage, ConnectError>;

// The next text or binary message of a sign-in step.
Task<AuthMessage> next_auth_message(WsStream& ws, const Clock& time, MonoTime deadline, std::string_view step) {
    auto read = co_await (ws.read() || wait_until(time, deadline));
    if (read.index() == 1) co_return transport(fmt::format("encrypted relay {} timed out", step));
    auto& got = std::get<0>(read);
    if (!got) co_return transport(fmt::format("encrypted relay connection failed during sign-in: {}", got.error()));
    if (!*got) co_return transport("encrypted relay closed the connection during sign-in");
    WsMessage& message = **got;
    if (message.kind == WsMessage::Kind::Close)
        co_return ConnectError{"The Internet relay closed the connection during sign-in",
                               policy::Closed{message.close_code, std::nullopt}};
    co_return std::move(message);
}

Task<std::optional<ConnectError>> send_auth_message(WsStream& ws, const Clock& time,
                                                    std::span<const std::uint8_t> bytes) {
    const MonoTime deadline = time.mono() + kSignInStepTimeout;
    auto sent = co_await (ws.write_binary(bytes) || wait_until(time, deadline));
    if (sent.index() == 1) co_return transport("encrypted relay write timed out");
    if (!std::get<0>(sent))
        co_return transport(fmt::format("encrypted relay write failed: {}", std::get<0>(sent).error()));
    co_return std::nullopt;
}

bool is_visible_ascii(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

ConnectError wrong_version() {
    return {"encrypted relay did not select the required protocol version", policy::Refused{426, std::nullopt}};
}

// A step's outcome, or why the sign-in ended there.
template <typename T>
using Step = std::variant<T, ConnectError>;

// Opening: TCP, TLS and the upgrade within one limit, to a relay that
// selects this client's protocol version.
Task<Step<std::shared_ptr<WsStream>>> open_websocket(asio::any_io_executor executor, const ConnectConfig& config,
                                                     const Clock& time) {
    const MonoTime connect_deadline = time.mono() + kConnectTimeout;
    auto opening = co_await (ws_open(executor, config.endpoint.target, std::string(kSubprotocol)) ||
                             wait_until(time, connect_deadline));
    if (opening.index() == 1) co_return transport("encrypted relay connection timed out");
    auto& opened = std::get<0>(opening).outcome;
    if (auto* refused = std::get_if<WsRefused>(&opened)) {
        std::optional<policy::Duration> delay;
        if (refused->retry_after) delay = policy::parse_retry_after(*refused->retry_after);
        co_return ConnectError{
            fmt::format("encrypted relay refused the connection with {} {}", refused->status, refused->reason),
            policy::Refused{refused->status, delay}};
    }
    if (auto* error = std::get_if<Error>(&opened))
        co_return transport(fmt::format("could not reach the Internet relay: {}", *error));
    auto& ok = std::get<WsOpened>(opened);
    if (!ok.subprotocol || !is_visible_ascii(*ok.subprotocol) || *ok.subprotocol != kSubprotocol)
        co_return wrong_version();
    co_return ok.stream;
}

struct RelayChallenge {
    wire::Challenge challenge;
    wire::Key32 relay_key;
};

// The relay's challenge, valid for the host this client dialled.
Task<Step<RelayChallenge>> read_relay_challenge(WsStream& ws, const ConnectConfig& config, const Clock& time) {
    auto step = co_await next_auth_message(ws, time, time.mono() + kSignInStepTimeout, "challenge");
    if (auto* e = std::get_if<ConnectError>(&step)) co_return std::move(*e);
    const WsMessage& message = std::get<WsMessage>(step);
    if (message.kind != WsMessage::Kind::Text) co_return transport("encrypted relay sent an invalid challenge");
    auto challenge = wire::read_challenge(message.data);
    if (!challenge) co_return transport(fmt::format("encrypted relay challenge is invalid: {}", challenge.error()));
    auto relay_key = wire::validate_challenge(*challenge, config.endpoint.host);
    if (!relay_key) co_return transport(relay_key.error().message());
    co_return RelayChallenge{std::move(*challenge), *relay_key};
}

// The first handshake message, which carries the claim; the handshake
// waiting for the relay's answer.
Task<Step<noise::HandshakeState>> send_claim(WsStream& ws, const ConnectConfig& config, const RelayChallenge& relay,
                                             const Clock& time) {
    const wire::Challenge& challenge = relay.challenge;
    auto claim = wire::auth_claim(challenge.challenge_id, challenge.challenge_b64, config.identity.id);
    if (!claim) co_return transport(claim.error().message());
    auto handshake = wire::relay_initiator(challenge.auth_context, config.private_key.bytes(), relay.relay_key);
    if (!handshake) co_return transport(handshake.error().message());
    std::array<std::uint8_t, wire::kNoiseBufferSize> buffer{};
    auto written = handshake->write_message(*claim, buffer);
    if (!written) co_return transport(written.error().message());
    if (auto e = co_await send_auth_message(ws, time, std::span(buffer).first(*written))) co_return std::move(*e);
    co_return std::move(*handshake);
}

// The relay's answer, then the membership record sealed after it.
Task<std::optional<ConnectError>> send_membership(WsStream& ws, noise::HandshakeState handshake,
                                                  const ConnectConfig& config, const Clock& time) {
    auto step = co_await next_auth_message(ws, time, time.mono() + kSignInStepTimeout, "Noise response");
    if (auto* e = std::get_if<ConnectError>(&step)) co_return std::move(*e);
    const WsMessage& answer = std::get<WsMessage>(step);
    if (answer.kind != WsMessage::Kind::Binary) co_return transport("encrypted relay sent an invalid Noise response");
    std::array<std::uint8_t, wire::kNoiseBufferSize> buffer{};
    const auto* answer_bytes = reinterpret_cast<const std::uint8_t*>(answer.data.data());
    if (auto read = handshake.read_message(std::span(answer_bytes, answer.data.size()), buffer); !read)
        co_return transport(fmt::format("encrypted relay Noise response failed: {}", read.error()));
    auto device_key = protocol::decode_key(config.identity.public_key);
    if (!device_key) co_return transport("invalid device public key");
    auto record = wire::finish_relay_handshake(std::move(handshake), config.group_key, *device_key);
    if (!record) co_return transport(record.error().message());
    co_return co_await send_auth_message(ws, time, *record);
}

// The relay's Authenticated, for this computer in this group.
Task<Step<wire::Authenticated>> read_authenticated(WsStream& ws, const ConnectConfig& config, const Clock& time) {
    auto step = co_await next_auth_message(ws, time, time.mono() + kSignInStepTimeout, "authentication");
    if (auto* e = std::get_if<ConnectError>(&step)) co_return std::move(*e);
    const WsMessage& reply = std::get<WsMessage>(step);
    if (reply.kind != WsMessage::Kind::Text) co_return transport("encrypted relay sent an invalid authentication reply");
    auto authenticated = wire::read_authenticated(reply.data);
    if (!authenticated)
        co_return transport(fmt::format("encrypted relay authentication reply is invalid: {}", authenticated.error()));
    if (auto verified = authenticated->verify(config.identity.id, config.group_key.group_id_b64()); !verified)
        co_return transport(verified.error().message());
    co_return std::move(*authenticated);
}

}  // namespace

Result<ConnectConfig> build_connect_config(std::string url, DeviceCredentials credentials, const Bytes& group_secret) {
    TRY_ASSIGN(RelayEndpoint endpoint, relay_endpoint(url));
    TRY_ASSIGN(wire::GroupKey group_key, wire::GroupKey::derive(group_secret));
    return ConnectConfig{std::move(url), std::move(endpoint),     std::move(credentials.identity),
                         group_secret,   credentials.private_key, std::move(group_key)};
}

Task<SignInResult> connect_and_authenticate(asio::any_io_executor executor, const ConnectConfig& config, Clock time) {
    auto opened = co_await open_websocket(executor, config, time);
    if (auto* e = std::get_if<ConnectError>(&opened)) co_return std::move(*e);
    std::shared_ptr<WsStream> ws = std::move(std::get<0>(opened));
    const std::optional<IpAddress> local_address = ws->local_address();

    auto challenge = co_await read_relay_challenge(*ws, config, time);
    if (auto* e = std::get_if<ConnectError>(&challenge)) co_return std::move(*e);
    auto handshake = co_await send_claim(*ws, config, std::get<0>(challenge), time);
    if (auto* e = std::get_if<ConnectError>(&handshake)) co_return std::move(*e);
    if (auto e = co_await send_membership(*ws, std::move(std::get<0>(handshake)), config, time)) co_return std::move(*e);
    auto authenticated = co_await read_authenticated(*ws, config, time);
    if (auto* e = std::get_if<ConnectError>(&authenticated)) co_return std::move(*e);
    co_return Connected{std::move(ws), std::move(std::get<0>(authenticated)), local_address};
}

}  // namespace corvane::relay

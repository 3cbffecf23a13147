#include "relay/wire/controls.hpp"

#include "model/codec/codec.hpp"

#include <array>

namespace corvane::codec {

namespace w = relay::wire;

template <>
struct RecordInfo<w::Challenge> {
    using R = w::Challenge;
    static constexpr std::string_view name = "Challenge";
    static constexpr auto fields = std::make_tuple(
        field("type", &R::type), field("protocol", &R::protocol), field("version", &R::version),
        field("challenge_id", &R::challenge_id), field("challenge_b64", &R::challenge_b64),
        field("server_public_key_b64", &R::server_public_key_b64), field("auth_context", &R::auth_context),
        field("noise_pattern", &R::noise_pattern), field("expires_at_ms", &R::expires_at_ms));
};

template <std::uint64_t V>
void set_to(std::uint64_t& out) {
    out = V;
}

template <>
struct RecordInfo<w::Authenticated> {
    using R = w::Authenticated;
    static constexpr std::string_view name = "Authenticated";
    static constexpr auto fields =
        std::make_tuple(field("type", &R::type), field("protocol", &R::protocol), field("version", &R::version),
                        field("device_id", &R::device_id), field("connection_id", &R::connection_id),
                        field("group_id_b64", &R::group_id_b64),
                        default_field("idle_timeout_ms", &R::idle_timeout_ms, &set_to<300'000>),
                        default_field("ping_interval_ms", &R::ping_interval_ms, &set_to<15'000>),
                        default_field("presence_timeout_ms", &R::presence_timeout_ms, &set_to<40'000>),
                        default_field("max_frame_bytes", &R::max_frame_bytes, &set_to<262'144>),
                        default_field("max_frames_per_second", &R::max_frames_per_second, &set_to<600>),
                        default_field("frame_burst", &R::frame_burst, &set_to<1'800>),
                        default_field("max_bytes_per_second", &R::max_bytes_per_second, &set_to<8'388'608>),
                        default_field("byte_burst", &R::byte_burst, &set_to<25'165'824>),
                        default_field("max_group_devices", &R::max_group_devices, &set_to<64>));
};

// The kinds of the control messages, one record each. The record's name
// completes the reader's "expected struct ..." in its errors.
#define CORVANE_CONTROL_KIND(variant, space, kind, ...)                          \
    template <>                                                                  \
    struct RecordInfo<w::space::kind> {                                          \
        using R = w::space::kind;                                                \
        static constexpr std::string_view name = "variant " #variant "::" #kind; \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);             \
    };

CORVANE_CONTROL_KIND(ClientControl, client, SetPeers, field("peers", &R::peers))
CORVANE_CONTROL_KIND(ClientControl, client, OpenSession, field("request_id", &R::request_id),
                     field("peer_public_key_b64", &R::peer_public_key_b64))
CORVANE_CONTROL_KIND(ClientControl, client, CloseSession, field("session_id", &R::session_id))
CORVANE_CONTROL_KIND(ClientControl, client, Ping, field("request_id", &R::request_id))

CORVANE_CONTROL_KIND(ServerControl, server, PeerOnline, field("peer_device_id", &R::peer_device_id),
                     field("peer_public_key_b64", &R::peer_public_key_b64))
CORVANE_CONTROL_KIND(ServerControl, server, PeerOffline, field("peer_device_id", &R::peer_device_id),
                     field("peer_public_key_b64", &R::peer_public_key_b64))
CORVANE_CONTROL_KIND(ServerControl, server, SessionReady, field("session_id", &R::session_id),
                     optional_field("request_id", &R::request_id), field("peer_device_id", &R::peer_device_id),
                     field("peer_public_key_b64", &R::peer_public_key_b64))
CORVANE_CONTROL_KIND(ServerControl, server, SessionFailed, optional_field("request_id", &R::request_id),
                     field("code", &R::code))
CORVANE_CONTROL_KIND(ServerControl, server, SessionClosed, field("session_id", &R::session_id), field("code", &R::code))
CORVANE_CONTROL_KIND(ServerControl, server, Pong, optional_field("request_id", &R::request_id))
CORVANE_CONTROL_KIND(ServerControl, server, Error, optional_field("request_id", &R::request_id),
                     field("code", &R::code))

#undef CORVANE_CONTROL_KIND

}  // namespace corvane::codec

namespace corvane::relay::wire {

namespace {

constexpr std::array<std::string_view, 4> kClientKinds = {"set_peers", "open_session", "close_session", "ping"};
constexpr std::array<std::string_view, 7> kServerKinds = {
    "peer_online", "peer_offline", "session_ready", "session_failed", "session_closed", "pong", "error"};

// "type" first, then the kind's members in their declared order.
template <typename V, std::size_t N>
std::string write_tagged(const V& control, const std::array<std::string_view, N>& kinds) {
    return std::visit(
        [&](const auto& kind) {
            std::string members = codec::to_json(kind);
            std::string out = "{\"type\":";
            codec::write_json_string(out, kinds[control.index()]);
            if (members.size() > 2) out += ',';
            out.append(members, 1);
            return out;
        },
        control);
}

template <typename V, std::size_t... I>
Status read_kind(codec::JsonReader& r, V& out, std::size_t index, std::index_sequence<I...>) {
    Status status;
    (void)((index == I
                ? (status = codec::Codec<std::variant_alternative_t<I, V>>::read(r, out.template emplace<I>()), true)
                : false) ||
           ...);
    return status;
}

// An internally tagged message: "type" is found wherever it stands, then the
// whole object is read again as that kind, which skips "type" as unknown.
template <typename V, std::size_t N>
Result<V> read_tagged(std::string_view text, std::string_view enum_name, const std::array<std::string_view, N>& kinds) {
    codec::JsonReader scan(text);
    TRY_ASSIGN(codec::Kind kind, scan.peek());
    if (kind != codec::Kind::Map)
        return unexpected(codec::type_error(scan, fmt::format("internally tagged enum {}", enum_name)));
    TRY_STATUS(scan.begin_map());
    std::optional<std::size_t> index;
    while (true) {
        TRY_ASSIGN(bool more, scan.map_has_next());
        if (!more) break;
        TRY_ASSIGN(codec::Kind key_kind, scan.peek());
        if (key_kind != codec::Kind::Str) return unexpected(codec::type_error(scan, "field identifier"));
        TRY_ASSIGN(std::string_view key, scan.read_str());
        const bool is_type = key == "type";
        TRY_STATUS(scan.after_key());
        if (!is_type) {
            TRY_STATUS(scan.skip());
            continue;
        }
        if (index) return unexpected(scan.error(codec::duplicate_field("type").message()));
        TRY_ASSIGN(index, codec::read_variant_identifier(scan, kinds));
    }
    TRY_STATUS(scan.end_map());
    TRY_STATUS(scan.finish());
    if (!index) return unexpected(scan.error(codec::missing_field("type").message()));

    codec::JsonReader r(text);
    V out;
    TRY_STATUS(read_kind(r, out, *index, std::make_index_sequence<std::variant_size_v<V>>{}));
    TRY_STATUS(r.finish());
    return out;
}

}  // namespace

std::string to_json(const ClientControl& control) { return write_tagged(control, kClientKinds); }
std::string to_json(const ServerControl& control) { return write_tagged(control, kServerKinds); }
std::string to_json(const Challenge& challenge) { return codec::to_json(challenge); }
std::string to_json(const Authenticated& authenticated) { return codec::to_json(authenticated); }

Result<ServerControl> read_server_control(std::string_view text) {
    return read_tagged<ServerControl>(text, "ServerControl", kServerKinds);
}
Result<ClientControl> read_client_control(std::string_view text) {
    return read_tagged<ClientControl>(text, "ClientControl", kClientKinds);
}
Result<Challenge> read_challenge(std::string_view text) { return codec::from_json<Challenge>(text); }
Result<Authenticated> read_authenticated(std::string_view text) { return codec::from_json<Authenticated>(text); }

}  // namespace corvane::relay::wire

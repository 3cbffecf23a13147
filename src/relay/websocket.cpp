// The only translation unit with Beast in it: the WebSocket stream, plain or
// over TLS, opening and accepting. Beast's WebSocket and HTTP templates are
// instantiated once, over a byte stream that hides which of the two layers
// carries the bytes: instantiating them per layer doubled this unit's
// compile time.

#include "relay/websocket.hpp"

#include "base/sockets.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <mutex>

namespace corvane::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// Named, not anonymous: WsStream::Impl holds these types.
namespace ws_layer {

using Tcp = beast::tcp_stream;
using Tls = beast::ssl_stream<beast::tcp_stream>;

// The first non-empty buffers of a sequence, by value: a read or write of
// some bytes may take fewer than were offered, and Beast's sequences are
// shorter than this.
template <typename Buffer>
struct FirstBuffers {
    static constexpr std::size_t kMax = 8;
    std::array<Buffer, kMax> items{};
    std::size_t count = 0;

    template <typename Sequence>
    explicit FirstBuffers(const Sequence& sequence) {
        for (auto it = asio::buffer_sequence_begin(sequence), end = asio::buffer_sequence_end(sequence);
             it != end && count < kMax; ++it) {
            const Buffer buffer(*it);
            if (buffer.size() != 0) items[count++] = buffer;
        }
    }
    [[nodiscard]] const Buffer* begin() const { return items.data(); }
    [[nodiscard]] const Buffer* end() const { return items.data() + count; }
};

// TCP, or TLS over TCP, as one stream type. The TLS layer stays Beast's
// ssl_stream, which coalesces the buffers of a write into one record.
class ByteStream {
public:
    using executor_type = asio::any_io_executor;
    using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
    using TeardownHandler = asio::any_completion_handler<void(error_code)>;

    // From an executor or a connected socket; TLS when given a context.
    template <typename Arg>
    ByteStream(Arg&& arg, ssl::context* tls) : layer_(make(std::forward<Arg>(arg), tls)) {}
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    executor_type get_executor() noexcept { return tcp().get_executor(); }
    Tcp& tcp() {
        if (auto* secure = tls()) return secure->next_layer();
        return std::get<Tcp>(layer_);
    }
    [[nodiscard]] const Tcp& tcp() const {
        if (const auto* secure = std::get_if<Tls>(&layer_)) return secure->next_layer();
        return std::get<Tcp>(layer_);
    }
    Tls* tls() { return std::get_if<Tls>(&layer_); }

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return initiate<asio::mutable_buffer>(&ByteStream::start_read, buffers, std::forward<Token>(token));
    }
    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return initiate<asio::const_buffer>(&ByteStream::start_write, buffers, std::forward<Token>(token));
    }

    // Found by argument-dependent lookup from Beast's WebSocket: the closing
    // handshake's end (a TLS close_notify, then the TCP shutdown) and the
    // closing of the socket on a timeout or a cancelled close.
    friend void teardown(beast::role_type role, ByteStream& stream, error_code& ec) { stream.finish(role, ec); }
    template <typename Handler>
    friend void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
        stream.start_teardown(role, TeardownHandler(std::forward<Handler>(handler)));
    }
    friend void beast_close_socket(ByteStream& stream) { beast::close_socket(stream.tcp()); }

private:
    template <typename Arg>
    static std::variant<Tcp, Tls> make(Arg&& arg, ssl::context* tls) {
        if (tls) return std::variant<Tcp, Tls>(std::in_place_type<Tls>, std::forward<Arg>(arg), *tls);
        return std::variant<Tcp, Tls>(std::in_place_type<Tcp>, std::forward<Arg>(arg));
    }
    template <typename Buffer, typename Sequence, typename Token>
    auto initiate(void (ByteStream::*start)(const FirstBuffers<Buffer>&, IoHandler), const Sequence& buffers,
                  Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this, start](IoHandler handler, const FirstBuffers<Buffer>& first) {
                (this->*start)(first, std::move(handler));
            },
            token, FirstBuffers<Buffer>(buffers));
    }
    template <typename Handler>
    auto on_stream(Handler handler);
    void start_read(const FirstBuffers<asio::mutable_buffer>& buffers, IoHandler handler);
    void start_write(const FirstBuffers<asio::const_buffer>& buffers, IoHandler handler);
    void start_teardown(beast::role_type role, TeardownHandler handler);
    void finish(beast::role_type role, error_code& ec);

    std::variant<Tcp, Tls> layer_;
};

// Asio 1.81's any_completion_executor cannot post, which the inner layers
// do: their completions run on the stream's executor instead, where all of
// the stream's operations run anyway.
template <typename Handler>
auto ByteStream::on_stream(Handler handler) {
    return asio::bind_executor(get_executor(), std::move(handler));
}

void ByteStream::start_read(const FirstBuffers<asio::mutable_buffer>& buffers, IoHandler handler) {
    if (auto* secure = tls()) secure->async_read_some(buffers, on_stream(std::move(handler)));
    else std::get<Tcp>(layer_).async_read_some(buffers, on_stream(std::move(handler)));
}

void ByteStream::start_write(const FirstBuffers<asio::const_buffer>& buffers, IoHandler handler) {
    if (auto* secure = tls()) secure->async_write_some(buffers, on_stream(std::move(handler)));
    else std::get<Tcp>(layer_).async_write_some(buffers, on_stream(std::move(handler)));
}

void ByteStream::start_teardown(beast::role_type role, TeardownHandler handler) {
    using websocket::async_teardown;
    if (auto* secure = tls()) async_teardown(role, *secure, on_stream(std::move(handler)));
    else async_teardown(role, std::get<Tcp>(layer_), on_stream(std::move(handler)));
}

void ByteStream::finish(beast::role_type role, error_code& ec) {
    using websocket::teardown;
    if (auto* secure = tls()) teardown(role, *secure, ec);
    else teardown(role, std::get<Tcp>(layer_), ec);
}

}  // namespace ws_layer

using ws_layer::ByteStream;

namespace {

void install_tls_provider() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

std::optional<IpAddress> to_ip(const asio::ip::address& a) {
    IpAddress ip;
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    } else {
        ip.v6 = true;
        const auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    }
    return ip;
}

std::string unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

// A failed TLS handshake, with the verifier's reason when the relay's
// certificate did not verify (expired, not yet valid, another name, an
// issuer this computer does not trust), where the TLS error alone reads
// "certificate verify failed".
Error tls_failure(ws_layer::Tls& tls, const error_code& ec) {
    const long verified = SSL_get_verify_result(tls.native_handle());
    if (verified != X509_V_OK)
        return Error(fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified)));
    return Error(ec.message());
}

Status status_of(const error_code& ec) {
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

struct WsStream::Impl {
    template <typename Arg>
    Impl(Arg&& arg, std::shared_ptr<ssl::context> tls_context)
        : context(std::move(tls_context)), ws(std::forward<Arg>(arg), context.get()), executor(ws.get_executor()) {
        ws.read_message_max(kMaxWsMessage);
        ws.write_buffer_bytes(kWsWriteBuffer);
        ws.auto_fragment(false);
    }

    std::shared_ptr<ssl::context> context;  // outlives the stream that uses it
    websocket::stream<ByteStream> ws;
    asio::any_io_executor executor;
    std::function<void()> observer;

    void watch_control() {
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close && observer) observer();
        });
    }

    Task<Status> write(bool text, asio::const_buffer bytes) {
        ws.text(text);
        error_code ec;
        co_await ws.async_write(bytes, asio::redirect_error(asio::use_awaitable, ec));
        co_return status_of(ec);
    }
};

WsStream::WsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsStream::~WsStream() = default;

Task<Result<std::optional<WsMessage>>> WsStream::read() {
    auto& s = impl_->ws;
    std::string data;
    auto buffer = asio::dynamic_buffer(data, kMaxWsMessage);
    error_code ec;
    co_await s.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
        const auto code = static_cast<std::uint16_t>(s.reason().code);
        co_return std::optional<WsMessage>(
            WsMessage{WsMessage::Kind::Close, {}, code == 0 ? std::uint16_t{1005} : code});
    }
    if (ec == asio::error::eof || ec == beast::error::timeout || ec == ssl::error::stream_truncated)
        co_return std::optional<WsMessage>();
    if (ec) co_return fail(ec.message());
    const auto kind = s.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    co_return std::optional<WsMessage>(WsMessage{kind, std::move(data), 1005});
}

Task<Status> WsStream::write_text(std::string_view text) {
    return impl_->write(true, asio::buffer(text.data(), text.size()));
}

Task<Status> WsStream::write_binary(std::span<const std::uint8_t> bytes) {
    return impl_->write(false, asio::buffer(bytes.data(), bytes.size()));
}

Task<Status> WsStream::ping() {
    error_code ec;
    co_await impl_->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    co_return status_of(ec);
}

Task<Status> WsStream::close(std::uint16_t code) {
    error_code ec;
    co_await impl_->ws.async_close(websocket::close_reason(code), asio::redirect_error(asio::use_awaitable, ec));
    co_return status_of(ec);
}

void WsStream::abort() {
    auto& socket = impl_->ws.next_layer().tcp().socket();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void WsStream::set_control_observer(std::function<void()> observer) { impl_->observer = std::move(observer); }

std::optional<IpAddress> WsStream::local_address() const {
    error_code ec;
    const auto endpoint = impl_->ws.next_layer().tcp().socket().local_endpoint(ec);
    if (ec) return std::nullopt;
    return to_ip(endpoint.address());
}

asio::any_io_executor WsStream::executor() const { return impl_->executor; }

namespace {

// Tries the endpoints in turn, each on a socket made closed on exec
// (base/sockets.hpp): Asio's connect over a range opens its sockets without
// the flag, and a web process started meanwhile would keep the relay
// connection open after the program let it go.
Task<error_code> connect_closed_on_exec(ws_layer::Tcp& stream, const tcp::resolver::results_type& endpoints) {
    error_code ec = asio::error::not_found;
    for (const auto& entry : endpoints) {
        auto& socket = stream.socket();
        error_code ignored;
        socket.close(ignored);
        ec = open_closed_on_exec(socket, entry.endpoint().protocol());
        if (ec) continue;
        // An open socket is connected as it is, not opened anew.
        co_await stream.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;
    }
    co_return ec;
}

}  // namespace

Task<WsOpenResult> ws_open(asio::any_io_executor executor, WsTarget target, std::string subprotocol) {
    install_tls_provider();
    const std::string host = unbracketed(target.host);
    error_code ec;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(target.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return WsOpenResult{Error(ec.message())};

    std::shared_ptr<ssl::context> context;
    if (target.secure) {
        context = std::make_shared<ssl::context>(ssl::context::tls_client);
        context->set_default_verify_paths(ec);
        if (ec) co_return WsOpenResult{Error(ec.message())};
        context->set_verify_mode(ssl::verify_peer);
    }
    auto impl = std::make_unique<WsStream::Impl>(executor, std::move(context));
    auto& s = impl->ws;
    if (auto* tls = s.next_layer().tls()) {
        error_code not_ip;
        (void)asio::ip::make_address(host, not_ip);
        // Server name indication is for names only.
        if (not_ip && !SSL_set_tlsext_host_name(tls->native_handle(), host.c_str()))
            co_return WsOpenResult{Error("could not set the TLS server name")};
        // The verifier checks the name itself, so that a mismatch has its
        // own reason like every other failure.
        X509_VERIFY_PARAM* param = SSL_get0_param(tls->native_handle());
        const int named = not_ip ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                                 : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        if (named != 1) co_return WsOpenResult{Error("could not set the name the relay's certificate must have")};
    }
    const std::string host_header =
        target.host + ((target.port == (target.secure ? 443 : 80)) ? "" : ":" + std::to_string(target.port));

    auto& tcp_layer = s.next_layer().tcp();
    ec = co_await connect_closed_on_exec(tcp_layer, endpoints);
    if (ec) co_return WsOpenResult{Error(ec.message())};
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);
    if (auto* tls = s.next_layer().tls()) {
        co_await tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return WsOpenResult{tls_failure(*tls, ec)};
    }
    s.set_option(websocket::stream_base::decorator([&subprotocol](websocket::request_type& request) {
        request.set(http::field::sec_websocket_protocol, subprotocol);
        request.set(http::field::user_agent, "Corvane");
    }));
    websocket::response_type response;
    co_await s.async_handshake(response, host_header, target.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) {
        WsRefused refused{static_cast<std::uint16_t>(response.result_int()),
                          std::string(http::obsolete_reason(response.result())), std::nullopt};
        if (auto it = response.find(http::field::retry_after); it != response.end())
            refused.retry_after = std::string(it->value());
        co_return WsOpenResult{refused};
    }
    if (ec) co_return WsOpenResult{Error(ec.message())};
    std::optional<std::string> chosen;
    if (auto it = response.find(http::field::sec_websocket_protocol); it != response.end())
        chosen = std::string(it->value());
    impl->watch_control();
    co_return WsOpenResult{WsOpened{std::make_shared<WsStream>(std::move(impl)), std::move(chosen)}};
}

class ServerTls {
public:
    ServerTls() : context(ssl::context::tls_server) {}
    ssl::context context;
};

Result<std::shared_ptr<ServerTls>> server_tls(const std::string& certificate_chain_pem, const std::string& key_pem) {
    auto tls = std::make_shared<ServerTls>();
    error_code ec;
    tls->context.use_certificate_chain(asio::buffer(certificate_chain_pem), ec);
    if (!ec) tls->context.use_private_key(asio::buffer(key_pem), ssl::context::pem, ec);
    if (ec) return fail(ec.message());
    return tls;
}

Task<Result<std::shared_ptr<WsStream>>> ws_accept(tcp::socket socket, std::shared_ptr<ServerTls> tls,
                                                  std::function<UpgradeAnswer(const UpgradeRequest&)> decide) {
    install_tls_provider();
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<ssl::context> context;
    if (tls) context = std::shared_ptr<ssl::context>(tls, &tls->context);
    auto impl = std::make_unique<WsStream::Impl>(std::move(socket), std::move(context));
    auto& s = impl->ws;
    if (auto* secure = s.next_layer().tls()) {
        co_await secure->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(ec.message());
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(s.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    UpgradeRequest seen{std::string(request.target()), std::nullopt};
    if (auto it = request.find(http::field::sec_websocket_protocol); it != request.end())
        seen.subprotocols = std::string(it->value());
    const UpgradeAnswer answer = decide(seen);
    if (answer.status != 101 || !websocket::is_upgrade(request)) {
        http::response<http::string_body> refusal{static_cast<http::status>(answer.status), request.version()};
        for (const auto& [name, value] : answer.headers) refusal.set(name, value);
        refusal.keep_alive(false);
        refusal.prepare_payload();
        co_await http::async_write(s.next_layer(), refusal, asio::redirect_error(asio::use_awaitable, ec));
        co_return fail(fmt::format("refused the upgrade with {}", answer.status));
    }
    s.set_option(websocket::stream_base::decorator([&answer](websocket::response_type& response) {
        if (answer.subprotocol) response.set(http::field::sec_websocket_protocol, *answer.subprotocol);
        for (const auto& [name, value] : answer.headers) response.set(name, value);
    }));
    co_await s.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    impl->watch_control();
    co_return std::make_shared<WsStream>(std::move(impl));
}

}  // namespace corvane::relay

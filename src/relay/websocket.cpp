// The only translation unit with Beast in it (it costs about a minute to
// compile): the WebSocket stream, plain or over TLS, opening and accepting.

#include "relay/websocket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <mutex>

namespace corvane::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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

template <typename S>
void configure(S& ws) {
    ws.read_message_max(kMaxWsMessage);
    ws.write_buffer_bytes(kWsWriteBuffer);
    ws.auto_fragment(false);
}

std::string unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

}  // namespace

struct WsStream::Impl {
    std::shared_ptr<ssl::context> context;  // outlives the stream that uses it
    std::variant<std::monostate, Plain, Secure> ws;
    std::function<void()> observer;
    asio::any_io_executor executor;

    template <typename F>
    decltype(auto) with(F&& f) {
        if (auto* p = std::get_if<Plain>(&ws)) return f(*p);
        return f(std::get<Secure>(ws));
    }
    template <typename F>
    decltype(auto) with(F&& f) const {
        if (auto* p = std::get_if<Plain>(&ws)) return f(*p);
        return f(std::get<Secure>(ws));
    }

    template <typename S>
    void watch_control(S& s) {
        s.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close && observer) observer();
        });
    }

    template <typename S>
    static Task<Result<std::optional<WsMessage>>> read(S& s) {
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

    template <typename S, typename Op>
    static Task<Status> run(S& s, Op op) {
        error_code ec;
        co_await op(s, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(ec.message());
        co_return Status{};
    }
};

WsStream::WsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsStream::~WsStream() = default;

Task<Result<std::optional<WsMessage>>> WsStream::read() {
    if (auto* p = std::get_if<Plain>(&impl_->ws)) co_return co_await Impl::read(*p);
    co_return co_await Impl::read(std::get<Secure>(impl_->ws));
}

Task<Status> WsStream::write_text(std::string_view text) {
    auto op = [text](auto& s, auto token) {
        s.text(true);
        return s.async_write(asio::buffer(text.data(), text.size()), token);
    };
    if (auto* p = std::get_if<Plain>(&impl_->ws)) co_return co_await Impl::run(*p, op);
    co_return co_await Impl::run(std::get<Secure>(impl_->ws), op);
}

Task<Status> WsStream::write_binary(std::span<const std::uint8_t> bytes) {
    auto op = [bytes](auto& s, auto token) {
        s.binary(true);
        return s.async_write(asio::buffer(bytes.data(), bytes.size()), token);
    };
    if (auto* p = std::get_if<Plain>(&impl_->ws)) co_return co_await Impl::run(*p, op);
    co_return co_await Impl::run(std::get<Secure>(impl_->ws), op);
}

Task<Status> WsStream::ping() {
    auto op = [](auto& s, auto token) { return s.async_ping({}, token); };
    if (auto* p = std::get_if<Plain>(&impl_->ws)) co_return co_await Impl::run(*p, op);
    co_return co_await Impl::run(std::get<Secure>(impl_->ws), op);
}

Task<Status> WsStream::close(std::uint16_t code) {
    auto op = [code](auto& s, auto token) { return s.async_close(websocket::close_reason(code), token); };
    if (auto* p = std::get_if<Plain>(&impl_->ws)) co_return co_await Impl::run(*p, op);
    co_return co_await Impl::run(std::get<Secure>(impl_->ws), op);
}

void WsStream::abort() {
    impl_->with([](auto& s) {
        error_code ignored;
        beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(s).socket().close(ignored);
    });
}

void WsStream::set_control_observer(std::function<void()> observer) { impl_->observer = std::move(observer); }

std::optional<IpAddress> WsStream::local_address() const {
    return impl_->with([](const auto& s) -> std::optional<IpAddress> {
        error_code ec;
        const auto endpoint = beast::get_lowest_layer(s).socket().local_endpoint(ec);
        if (ec) return std::nullopt;
        return to_ip(endpoint.address());
    });
}

asio::any_io_executor WsStream::executor() const { return impl_->executor; }

Task<WsOpenResult> ws_open(asio::any_io_executor executor, WsTarget target, std::string subprotocol) {
    install_tls_provider();
    const std::string host = unbracketed(target.host);
    error_code ec;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(target.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return WsOpenResult{Error(ec.message())};

    auto impl = std::make_unique<WsStream::Impl>();
    impl->executor = executor;
    if (target.secure) {
        impl->context = std::make_shared<ssl::context>(ssl::context::tls_client);
        impl->context->set_default_verify_paths(ec);
        if (ec) co_return WsOpenResult{Error(ec.message())};
        impl->context->set_verify_mode(ssl::verify_peer);
        auto& s = impl->ws.emplace<Secure>(executor, *impl->context);
        error_code not_ip;
        (void)asio::ip::make_address(host, not_ip);
        // Server name indication is for names only.
        if (not_ip && !SSL_set_tlsext_host_name(s.next_layer().native_handle(), host.c_str()))
            co_return WsOpenResult{Error("could not set the TLS server name")};
        s.next_layer().set_verify_callback(ssl::host_name_verification(host));
    } else {
        impl->ws.emplace<Plain>(executor);
    }
    const std::string host_header =
        target.host + ((target.port == (target.secure ? 443 : 80)) ? "" : ":" + std::to_string(target.port));

    auto open = [&](auto& s) -> Task<WsOpenResult> {
        auto& tcp_layer = beast::get_lowest_layer(s);
        co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return WsOpenResult{Error(ec.message())};
        tcp_layer.socket().set_option(tcp::no_delay(true), ec);
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Secure>) {
            co_await s.next_layer().async_handshake(ssl::stream_base::client,
                                                    asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return WsOpenResult{Error(ec.message())};
        }
        configure(s);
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
        co_return WsOpenResult{WsOpened{nullptr, std::move(chosen)}};
    };
    // (g++ 12 mishandles co_await inside a conditional expression.)
    WsOpenResult result;
    if (std::holds_alternative<Plain>(impl->ws)) result = co_await open(std::get<Plain>(impl->ws));
    else result = co_await open(std::get<Secure>(impl->ws));
    if (auto* opened = std::get_if<WsOpened>(&result.outcome)) {
        auto* raw = impl.get();
        impl->with([raw](auto& s) { raw->watch_control(s); });
        opened->stream = std::make_shared<WsStream>(std::move(impl));
    }
    co_return result;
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
    auto impl = std::make_unique<WsStream::Impl>();
    impl->executor = socket.get_executor();
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
        impl->context = std::shared_ptr<ssl::context>(tls, &tls->context);
        auto& s = impl->ws.emplace<Secure>(std::move(socket), *impl->context);
        co_await s.next_layer().async_handshake(ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(ec.message());
    } else {
        impl->ws.emplace<Plain>(std::move(socket));
    }
    auto accept = [&](auto& s) -> Task<Status> {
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
        configure(s);
        s.set_option(websocket::stream_base::decorator([&answer](websocket::response_type& response) {
            if (answer.subprotocol) response.set(http::field::sec_websocket_protocol, *answer.subprotocol);
            for (const auto& [name, value] : answer.headers) response.set(name, value);
        }));
        co_await s.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(ec.message());
        co_return Status{};
    };
    Status accepted;
    if (std::holds_alternative<Plain>(impl->ws)) accepted = co_await accept(std::get<Plain>(impl->ws));
    else accepted = co_await accept(std::get<Secure>(impl->ws));
    if (!accepted) co_return unexpected(std::move(accepted).error());
    auto* raw = impl.get();
    impl->with([raw](auto& s) { raw->watch_control(s); });
    co_return std::make_shared<WsStream>(std::move(impl));
}

}  // namespace corvane::relay

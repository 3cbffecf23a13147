#pragma once
// The WebSocket the relay runs on, plain or over TLS, without Beast in the
// header (Beast lives in websocket.cpp alone). One task reads while another
// writes; both must run on the executor the stream was opened with (a
// strand). The client opens streams (ws_open); the test relay accepts them
// (ws_accept).

#include "base/async/async.hpp"
#include "base/encoding.hpp"
#include "base/result.hpp"
#include "model/peer.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvane::relay {

// The settings of the client's WebSocket.
inline constexpr std::size_t kMaxWsMessage = 262'144;
inline constexpr std::size_t kWsWriteBuffer = 16'384;

struct WsMessage {
    enum class Kind { Text, Binary, Close };
    Kind kind = Kind::Text;
    std::string data;
    std::uint16_t close_code = 1005;  // for Close: 1005 when the close carried no code
};

class WsStream {
public:
    struct Impl;
    explicit WsStream(std::unique_ptr<Impl> impl);
    ~WsStream();

    // The next text, binary or close message; none when the stream ended
    // without a close; an error when reading failed. Pings and pongs are
    // answered and reported to the control observer.
    Task<Result<std::optional<WsMessage>>> read();
    Task<Status> write_text(std::string_view text);
    Task<Status> write_binary(std::span<const std::uint8_t> bytes);
    Task<Status> ping();
    // Sends a close with the code and waits for the closing handshake.
    Task<Status> close(std::uint16_t code);
    // Closes the socket at once; pending operations end with an error.
    void abort();

    void set_control_observer(std::function<void()> observer);
    [[nodiscard]] std::optional<IpAddress> local_address() const;
    [[nodiscard]] asio::any_io_executor executor() const;

private:
    std::unique_ptr<Impl> impl_;
};

struct WsTarget {
    bool secure = true;
    std::string host;  // as in the URL: an IPv6 address in brackets
    std::uint16_t port = 443;
    std::string target = "/";  // path and query
};

struct WsOpened {
    std::shared_ptr<WsStream> stream;
    std::optional<std::string> subprotocol;  // what the server's answer named, if anything
};
// The server answered the upgrade with an HTTP status.
struct WsRefused {
    std::uint16_t status = 0;
    std::string reason;  // the status's standard reason phrase
    std::optional<std::string> retry_after;
};
// Kept in a record: a bare variant would merge with the alternatives of a
// time limit around the opening.
struct WsOpenResult {
    std::variant<WsOpened, WsRefused, Error> outcome;
};

// TCP (no delay), TLS with the system's trust store and host-name checks
// when secure, then the upgrade asking for `subprotocol`. No time limit of
// its own: cancel it from outside.
Task<WsOpenResult> ws_open(asio::any_io_executor executor, WsTarget target, std::string subprotocol);

// ---- the accepting side, for the test relay

class ServerTls;
// A TLS server identity from PEM texts.
Result<std::shared_ptr<ServerTls>> server_tls(const std::string& certificate_chain_pem, const std::string& key_pem);

struct UpgradeRequest {
    std::string target;
    std::optional<std::string> subprotocols;  // the client's Sec-WebSocket-Protocol
};
struct UpgradeAnswer {
    std::uint16_t status = 101;  // anything else refuses with that status
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> subprotocol;  // named in a 101
};

// TLS (when given), then the HTTP upgrade as `decide` answers it. A refusal
// is written and gives an error.
Task<Result<std::shared_ptr<WsStream>>> ws_accept(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerTls> tls,
                                                  std::function<UpgradeAnswer(const UpgradeRequest&)> decide);

}  // namespace corvane::relay

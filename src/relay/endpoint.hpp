#pragma once
// Which relay URLs the client signs in to: "wss" anywhere, "ws" only to a
// loopback host (127.0.0.0/8, ::1, "localhost") for tests and local QA; no
// credentials and no fragment.

#include "base/result.hpp"
#include "relay/websocket.hpp"

#include <string>
#include <string_view>

namespace corvane::relay {

struct RelayEndpoint {
    std::string endpoint;  // the URL in its normalised form
    std::string host;      // an IPv6 address in brackets
    WsTarget target;
};

Result<RelayEndpoint> relay_endpoint(std::string_view url);

}  // namespace corvane::relay

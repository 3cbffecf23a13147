// Which relay URLs the client accepts, and what it dials for them.

#include "relay/endpoint.hpp"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

TEST(RelayEndpoint, UrlRules) {
    const std::string loopback_only = "unencrypted relay URLs are allowed only for loopback QA";
    const std::string credentials = "encrypted relay URL contains unsupported credentials or fragment";
    struct Case {
        std::string url;
        std::string error = "";
        std::string host = "";
        std::uint16_t port = 0;
        std::string target = "";
    } cases[] = {
        {.url = "  wss://Relay.Example.com/v2/connect \n",
         .host = "relay.example.com",
         .port = 443,
         .target = "/v2/connect"},
        {.url = "wss://relay.example.com:8443/v2/connect?x=1",
         .host = "relay.example.com",
         .port = 8443,
         .target = "/v2/connect?x=1"},
        {.url = "wss://relay.example.com", .host = "relay.example.com", .port = 443, .target = "/"},
        {.url = "ws://127.0.0.5:9000/v2/connect", .host = "127.0.0.5", .port = 9000, .target = "/v2/connect"},
        {.url = "ws://[::1]:9000/v2/connect", .host = "[::1]", .port = 9000, .target = "/v2/connect"},
        {.url = "ws://LOCALHOST/v2/connect", .host = "localhost", .port = 80, .target = "/v2/connect"},
        {.url = "ws://192.168.1.2/v2/connect", .error = loopback_only},
        {.url = "ws://localhost.example.com/", .error = loopback_only},
        {.url = "https://relay.example.com/", .error = "encrypted relay URL must use wss"},
        {.url = "wss://user@relay.example.com/", .error = credentials},
        {.url = "wss://:secret@relay.example.com/", .error = credentials},
        {.url = "wss://relay.example.com/#part", .error = credentials},
        {.url = "wss:/v2/connect", .error = "encrypted relay URL omitted its host"},
        {.url = "relay.example.com", .error = "encrypted relay URL is invalid"},
        {.url = "wss://relay.example.com:99999/", .error = "encrypted relay URL is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto endpoint = relay_endpoint(c.url);
        if (!c.error.empty()) {
            ASSERT_FALSE(endpoint);
            EXPECT_EQ(endpoint.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(endpoint) << endpoint.error().full();
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->target.host, c.host);
        EXPECT_EQ(endpoint->target.port, c.port);
        EXPECT_EQ(endpoint->target.target, c.target);
        EXPECT_EQ(endpoint->target.secure, c.url.find("wss") != std::string::npos);
    }
    EXPECT_EQ(relay_endpoint(" wss://Relay.Example.com ")->endpoint, "wss://relay.example.com/");
}

}  // namespace
}  // namespace corvane::relay

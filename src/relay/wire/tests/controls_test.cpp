// The relay's JSON messages: strict reading of what the relay sends, the
// compact form of what the client sends, and the relay side of both.

#include "relay/wire/controls.hpp"

#include <gtest/gtest.h>

namespace corvane::relay::wire {
namespace {

// The reader's own wording, without the place it stopped at.
std::string reason(const corvane::Error& e) { return e.message().substr(0, e.message().find(" at line ")); }

TEST(RelayControls, ServerControlReading) {
    struct Case {
        std::string text;
        ServerControl expected = server::Pong{};
        std::string error = "";
    } cases[] = {
        {.text = R"({"type":"pong"})", .expected = server::Pong{}},
        {.text = R"({"type":"pong","request_id":null})", .expected = server::Pong{}},
        {.text = R"( {"request_id":"r1","type":"pong"} )", .expected = server::Pong{"r1"}},
        {.text = R"({"type":"session_ready","session_id":"S","peer_device_id":"d","peer_public_key_b64":"k"})",
         .expected = server::SessionReady{"S", std::nullopt, "d", "k"}},
        {.text = R"({"peer_device_id":"d","peer_public_key_b64":"k","extra":[1,{"x":2}],"type":"peer_online"})",
         .expected = server::PeerOnline{"d", "k"}},
        {.text = R"({"type":"peer_offline","peer_device_id":"d","peer_public_key_b64":"k"})",
         .expected = server::PeerOffline{"d", "k"}},
        {.text = R"({"type":"session_failed","code":"busy"})", .expected = server::SessionFailed{std::nullopt, "busy"}},
        {.text = R"({"type":"session_closed","session_id":"S","code":"bye"})",
         .expected = server::SessionClosed{"S", "bye"}},
        {.text = R"({"type":"error","request_id":"r","code":"rate_limited"})",
         .expected = server::Error{"r", "rate_limited"}},
        {.text = R"({"type":"session_ready","peer_device_id":"d","peer_public_key_b64":"k"})",
         .error = "missing field `session_id`"},
        {.text = R"({"type":"pong","type":"pong"})", .error = "duplicate field `type`"},
        {.text = R"({"type":"error","code":"a","code":"b"})", .error = "duplicate field `code`"},
        {.text = R"({"request_id":"r"})", .error = "missing field `type`"},
        {.text = R"({"type":"hello"})",
         .error = "unknown variant `hello`, expected one of `peer_online`, `peer_offline`, `session_ready`, "
                  "`session_failed`, `session_closed`, `pong`, `error`"},
        {.text = R"({"type":7})", .error = "invalid type: integer `7`, expected variant identifier"},
        {.text = R"({"type":"session_failed","code":5})", .error = "invalid type: integer `5`, expected a string"},
        {.text = R"(["pong"])", .error = "invalid type: sequence, expected internally tagged enum ServerControl"},
        {.text = R"({"type":"pong"} x)", .error = "trailing characters"},
        {.text = R"({"type":"pong"}{})", .error = "trailing characters"},
        {.text = R"({"type":"pong")", .error = "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_server_control(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(to_json(*read), to_json(c.expected));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(reason(read.error()), c.error);
        }
    }
}

TEST(RelayControls, AuthenticatedTakesItsDefaultsAndStrictTypes) {
    const std::string required =
        R"("type":"authenticated","protocol":"corvane-relay","device_id":"d","connection_id":"c","group_id_b64":"g")";
    auto minimal = read_authenticated("{" + required + R"(,"version":2})");
    ASSERT_TRUE(minimal) << minimal.error().message();
    EXPECT_EQ(minimal->ping_interval_ms, 15'000u);
    EXPECT_EQ(minimal->max_frame_bytes, 262'144u);
    EXPECT_EQ(minimal->max_frames_per_second, 600u);
    EXPECT_EQ(minimal->max_bytes_per_second, 8'388'608u);
    EXPECT_EQ(minimal->max_group_devices, 64u);
    EXPECT_EQ(minimal->idle_timeout_ms, 300'000u);

    auto limited = read_authenticated("{" + required + R"(,"version":2,"max_group_devices":1,"frame_burst":null)");
    EXPECT_FALSE(limited) << "a null limit is no number";
    limited = read_authenticated("{" + required +
                                 R"(,"version":2,"max_group_devices":1,"max_frame_bytes":18446744073709551615})");
    ASSERT_TRUE(limited) << limited.error().message();
    EXPECT_EQ(limited->max_group_devices, 1u);
    EXPECT_EQ(limited->max_frame_bytes, 18'446'744'073'709'551'615u);

    auto later = read_authenticated("{" + required + R"(,"version":3})");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->version, 3u);

    struct Case {
        std::string members;
        std::string error;
    } refused[] = {
        {R"(,"version":"2")", "invalid type: string \"2\", expected u64"},
        {R"(,"version":2.0)", "invalid type: floating point `2.0`, expected u64"},
        {R"(,"version":-2)", "invalid value: integer `-2`, expected u64"},
        {R"(,"version":18446744073709551616)", "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {"", "missing field `version`"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.members);
        auto read = read_authenticated("{" + required + c.members + "}");
        ASSERT_FALSE(read);
        EXPECT_EQ(reason(read.error()), c.error);
    }
    auto not_object = read_authenticated("5");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(reason(not_object.error()), "invalid type: integer `5`, expected struct Authenticated");
}

TEST(RelayControls, ChallengeNeedsItsExpiryButNotAFutureOne) {
    const std::string members =
        R"("type":"challenge","protocol":"corvane-relay","version":2,"challenge_id":"i","challenge_b64":"c",)"
        R"("server_public_key_b64":"k","auth_context":"h","noise_pattern":"p")";
    auto missing = read_challenge("{" + members + "}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(reason(missing.error()), "missing field `expires_at_ms`");
    auto past = read_challenge("{" + members + R"(,"expires_at_ms":1})");
    ASSERT_TRUE(past) << past.error().message();
    EXPECT_EQ(past->expires_at_ms, 1u);
    auto twice = read_challenge("{" + members + R"(,"type":"challenge","expires_at_ms":1})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(reason(twice.error()), "duplicate field `type`");
}

TEST(RelayControls, ClientControlsAreCompactWithTheTypeFirst) {
    struct Case {
        ClientControl control;
        std::string json;
    } cases[] = {
        {client::SetPeers{}, R"({"type":"set_peers","peers":[]})"},
        {client::SetPeers{{"a", "b\"c"}}, R"({"type":"set_peers","peers":["a","b\"c"]})"},
        {client::OpenSession{"r", "k"}, R"({"type":"open_session","request_id":"r","peer_public_key_b64":"k"})"},
        {client::CloseSession{"s"}, R"({"type":"close_session","session_id":"s"})"},
        {client::Ping{"p"}, R"({"type":"ping","request_id":"p"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.control), c.json);
        // The relay's reader takes them back.
        auto back = read_client_control(c.json);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(to_json(*back), c.json);
    }
}

TEST(RelayControls, WhatTheRelayWritesTheClientReads) {
    const ServerControl all[] = {
        server::PeerOnline{"d", "k"},
        server::PeerOffline{"d", "k"},
        server::SessionReady{"s", "r", "d", "k"},
        server::SessionFailed{"r", "busy"},
        server::SessionClosed{"s", "x"},
        server::Pong{"p"},
        server::Error{std::nullopt, "rate_limited"},
    };
    for (const auto& control : all) {
        const std::string text = to_json(control);
        auto back = read_server_control(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->index(), control.index());
        EXPECT_EQ(to_json(*back), text);
    }
    Challenge challenge{"challenge", "corvane-relay", 2, "i", "c", "k", "h", "p", 9};
    auto challenge_back = read_challenge(to_json(challenge));
    ASSERT_TRUE(challenge_back);
    EXPECT_EQ(to_json(*challenge_back), to_json(challenge));
    Authenticated authenticated{.type = "authenticated",
                                .protocol = "corvane-relay",
                                .device_id = "d",
                                .connection_id = "c",
                                .group_id_b64 = "g",
                                .max_group_devices = 3};
    auto authenticated_back = read_authenticated(to_json(authenticated));
    ASSERT_TRUE(authenticated_back);
    EXPECT_EQ(authenticated_back->max_group_devices, 3u);
}

}  // namespace
}  // namespace corvane::relay::wire

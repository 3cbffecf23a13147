#include "protocol/noise/noise.hpp"

#include "model/codec/json_value.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::protocol::noise;

namespace {

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string read_vector_file(const std::string& name) {
    const char* root = std::getenv("CORVANE_TEST_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/src/protocol/tests/vectors/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes hex_field(const codec::JsonValue& v, std::string_view key) {
    const codec::JsonValue* field = v.get(key);
    return field && field->as_string() ? from_hex(*field->as_string()) : Bytes{};
}

std::string hex(ByteSpan b) { return to_hex(b); }

// Plays one vector: both handshake messages, then transport messages
// alternating from the initiator, checking every byte on the wire.
void replay(const codec::JsonValue& v) {
    const std::string* name = (v.get("protocol_name") ? v.get("protocol_name") : v.get("name"))->as_string();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, kProtocolName);

    Bytes init_prologue = hex_field(v, "init_prologue"), init_e = hex_field(v, "init_ephemeral");
    Bytes resp_prologue = hex_field(v, "resp_prologue"), resp_e = hex_field(v, "resp_ephemeral");
    Bytes init_static = hex_field(v, "init_static");
    auto initiator =
        HandshakeState::initiator(init_static, hex_field(v, "init_remote_static"), {init_prologue, init_e}).value();
    auto responder = HandshakeState::responder(hex_field(v, "resp_static"), {resp_prologue, resp_e}).value();

    const auto& messages = *v.get("messages")->as_array();
    ASSERT_GE(messages.size(), 3u);
    Bytes wire(kMaxMessageSize), plain(kMaxMessageSize);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        HandshakeState& writer = i == 0 ? initiator : responder;
        HandshakeState& reader = i == 0 ? responder : initiator;
        Bytes payload = hex_field(messages[i], "payload");
        std::size_t n = writer.write_message(payload, wire).value();
        EXPECT_EQ(hex(std::span(wire).first(n)), *messages[i].get("ciphertext")->as_string());
        std::size_t m = reader.read_message(std::span(wire).first(n), plain).value();
        EXPECT_EQ(hex(std::span(plain).first(m)), hex(payload));
    }
    ASSERT_TRUE(initiator.is_finished() && responder.is_finished());
    EXPECT_EQ(*responder.remote_static(), public_key_of(init_static).value());
    EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
    if (const auto* h = v.get("handshake_hash")) {
        EXPECT_EQ(hex(initiator.handshake_hash()), *h->as_string());
    }

    TransportState to_responder = std::move(initiator).into_transport().value();
    TransportState to_initiator = std::move(responder).into_transport().value();
    for (std::size_t i = 2; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        TransportState& sender = i % 2 == 0 ? to_responder : to_initiator;
        TransportState& receiver = i % 2 == 0 ? to_initiator : to_responder;
        Bytes payload = hex_field(messages[i], "payload");
        std::size_t n = sender.write_message(payload, wire).value();
        EXPECT_EQ(hex(std::span(wire).first(n)), *messages[i].get("ciphertext")->as_string());
        std::size_t m = receiver.read_message(std::span(wire).first(n), plain).value();
        EXPECT_EQ(hex(std::span(plain).first(m)), hex(payload));
    }
}

struct Pair {
    KeyPair initiator = generate_noise_keypair().value();
    KeyPair responder = generate_noise_keypair().value();
};

}  // namespace

TEST(NoiseVectors, EveryFileReplaysByteForByte) {
    for (const char* file : {"noise_ik_25519_chachapoly_blake2s.json", "noise_ik_25519_chachapoly_blake2s.snow.json",
                             "noise_ik_25519_chachapoly_blake2s.noise-c.json"}) {
        SCOPED_TRACE(file);
        auto root = codec::parse_json(read_vector_file(file));
        ASSERT_TRUE(root) << root.error().full();
        const auto* vectors = root->get("vectors")->as_array();
        ASSERT_TRUE(vectors && !vectors->empty());
        for (const auto& v : *vectors) replay(v);
    }
}

TEST(NoiseHandshake, TamperingOrAnotherPrologueFailsToRead) {
    struct Case {
        const char* name;
        int message;          // which handshake message is damaged
        std::size_t flip_at;  // byte to flip; npos flips none
        bool other_prologue;
    };
    const Case cases[] = {
        {"ephemeral key of message 1", 0, 3, false}, {"encrypted static key", 0, 40, false},
        {"tag of message 1", 0, 95, false},          {"ephemeral key of message 2", 1, 0, false},
        {"tag of message 2", 1, 47, false},          {"prologues differ", 0, std::string::npos, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair keys;
        const Bytes prologue{'x'};
        auto initiator =
            HandshakeState::initiator(keys.initiator.private_key.bytes(), keys.responder.public_key).value();
        auto responder = HandshakeState::responder(keys.responder.private_key.bytes(),
                                                   {c.other_prologue ? ByteSpan(prologue) : ByteSpan()})
                             .value();
        std::array<std::uint8_t, 1024> wire{}, plain{};
        std::size_t n = initiator.write_message({}, wire).value();
        ASSERT_EQ(n, 96u);
        if (c.message == 0) {
            if (c.flip_at != std::string::npos) wire[c.flip_at] ^= 0x01;
            auto r = responder.read_message(std::span(wire).first(n), plain);
            ASSERT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(responder.read_message(std::span(wire).first(n), plain));
        n = responder.write_message({}, wire).value();
        ASSERT_EQ(n, 48u);
        wire[c.flip_at] ^= 0x01;
        EXPECT_FALSE(initiator.read_message(std::span(wire).first(n), plain));
        EXPECT_EQ(initiator.read_message(std::span(wire).first(n), plain).error().message(),
                  "noise handshake has failed");
    }
}

TEST(NoiseHandshake, BadKeysAreErrors) {
    Pair keys;
    const Key32 zero{};  // a point of small order: the shared secret is all zeros
    Key32 one{};
    one[0] = 1;
    std::array<std::uint8_t, 1024> wire{}, plain{};
    for (const Key32& low : {zero, one}) {
        auto initiator = HandshakeState::initiator(keys.initiator.private_key.bytes(), low).value();
        auto r = initiator.write_message({}, wire);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "noise key agreement failed");
    }
    {
        // A first message whose ephemeral key has small order.
        auto initiator =
            HandshakeState::initiator(keys.initiator.private_key.bytes(), keys.responder.public_key).value();
        auto responder = HandshakeState::responder(keys.responder.private_key.bytes()).value();
        std::size_t n = initiator.write_message({}, wire).value();
        std::fill_n(wire.begin(), 32, 0);
        auto r = responder.read_message(std::span(wire).first(n), plain);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "noise key agreement failed");
    }
    EXPECT_EQ(HandshakeState::initiator(keys.initiator.private_key.bytes(), Bytes(31)).error().message(),
              "invalid noise remote static key length");
    EXPECT_EQ(HandshakeState::responder(Bytes{}).error().message(), "invalid noise static key length");
}

TEST(NoiseHandshake, RefusesMessagesOutOfTurn) {
    Pair keys;
    auto initiator = HandshakeState::initiator(keys.initiator.private_key.bytes(), keys.responder.public_key).value();
    auto responder = HandshakeState::responder(keys.responder.private_key.bytes()).value();
    std::array<std::uint8_t, 1024> wire{}, plain{};
    EXPECT_EQ(responder.write_message({}, wire).error().message(), "noise handshake message out of turn");
    EXPECT_EQ(initiator.read_message(std::span(wire).first(48), plain).error().message(),
              "noise handshake message out of turn");
    std::size_t n = initiator.write_message({}, wire).value();
    EXPECT_EQ(responder.read_message(std::span(wire).first(n - 1), plain).error().message(),
              "noise handshake message is too short");
    ASSERT_TRUE(responder.read_message(std::span(wire).first(n), plain));
    EXPECT_EQ(std::move(responder).into_transport().error().message(), "noise handshake is not finished");
}

TEST(NoiseTransport, LimitsOfOneMessage) {
    Key32 k{};
    k[0] = 7;
    Bytes big(kMaxMessageSize + 1), out(kMaxMessageSize + 32);
    struct Case {
        const char* name;
        bool encrypt;
        std::size_t size;
        std::uint64_t nonce;
        const char* error;  // nullptr: succeeds
    };
    const Case cases[] = {
        {"largest plaintext", true, kMaxMessageSize - kTagSize, 0, nullptr},
        {"one byte more", true, kMaxMessageSize - kTagSize + 1, 0, "noise message is too large"},
        {"last usable nonce", true, 10, std::numeric_limits<std::uint64_t>::max() - 1, nullptr},
        {"reserved nonce", true, 10, std::numeric_limits<std::uint64_t>::max(), "noise nonce is exhausted"},
        {"ciphertext above the limit", false, kMaxMessageSize + 1, 0, "noise message is too large"},
        {"ciphertext shorter than a tag", false, kTagSize - 1, 0, "noise message is too short"},
        {"garbage of tag size", false, kTagSize, 0, "noise decryption failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CipherState cipher(k);
        cipher.set_nonce(c.nonce);
        auto input = std::span(big).first(c.size);
        auto r = c.encrypt ? cipher.encrypt_with_ad({}, input, out) : cipher.decrypt_with_ad({}, input, out);
        if (!c.error) {
            EXPECT_TRUE(r);
            EXPECT_EQ(cipher.nonce(), c.nonce + 1);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_EQ(cipher.nonce(), c.nonce);
        }
    }
}

TEST(NoiseTransport, ReplayedOrReorderedMessagesFail) {
    Key32 a{}, b{};
    a[0] = 1;
    b[0] = 2;
    auto sender = TransportState::from_keys(a, b);
    auto receiver = TransportState::from_keys(b, a);
    std::array<std::uint8_t, 64> first{}, second{}, plain{};
    const Bytes text{'h', 'i'};
    std::size_t n1 = sender.write_message(text, first).value();
    std::size_t n2 = sender.write_message(text, second).value();
    EXPECT_NE(hex(std::span(first).first(n1)), hex(std::span(second).first(n2)));
    EXPECT_FALSE(receiver.read_message(std::span(second).first(n2), plain));  // out of order
    ASSERT_EQ(receiver.read_message(std::span(first).first(n1), plain).value(), 2u);
    EXPECT_FALSE(receiver.read_message(std::span(first).first(n1), plain));  // repeated
    EXPECT_TRUE(receiver.read_message(std::span(second).first(n2), plain));
}

// The sign-in credentials: strict keys, the prologue, the challenge checks,
// the claim, the group key and its membership record, the relay's answer;
// and a whole exchange with a relay-side responder.

#include "relay/wire/credentials.hpp"

#include "protocol/keys.hpp"
#include "relay/wire/labels.hpp"

#include <gtest/gtest.h>

namespace corvane::relay::wire {
namespace {

namespace noise = protocol::noise;

std::string message_of(const Status& s) { return s ? "" : s.error().message(); }
template <typename T>
std::string message_of(const Result<T>& r) {
    return r ? "" : r.error().message();
}

const std::string kKey = base64url_encode(Key32{1, 2, 3});  // a valid 43-character key

TEST(RelayCredentials, KeysAreStrictAndCanonical) {
    std::string plus = kKey, trailing = kKey;
    plus[5] = '+';
    trailing.back() = 'B';  // non-zero trailing bits
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {kKey, ""},
        {kKey + "=", "relay key is not URL-safe base64"},
        {plus, "relay key is not URL-safe base64"},
        {"AAAA/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "relay key is not URL-safe base64"},
        {trailing, "relay key is not URL-safe base64"},
        {kKey.substr(0, 42), "relay key has the wrong length"},
        {base64url_encode(Bytes(33)), "relay key has the wrong length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message_of(decode_key32(c.text)), c.error);
    }
    EXPECT_EQ(*decode_key32(kKey), (Key32{1, 2, 3}));
}

TEST(RelayCredentials, PrologueOfTheAuthContext) {
    const std::string longest(255, 'a');
    auto prologue = noise_prologue(longest);
    ASSERT_TRUE(prologue);
    EXPECT_EQ(prologue->size(), 276u);
    EXPECT_EQ(std::string(prologue->begin(), prologue->begin() + 20), labels::kPrologue);
    EXPECT_EQ((*prologue)[20], 0);
    EXPECT_TRUE(noise_prologue("relay-1.example.com:443"));
    EXPECT_TRUE(noise_prologue("::1"));
    for (std::string bad :
         {std::string(256, 'a'), std::string(), std::string("a/b"), std::string("a_b"), std::string("a b")})
        EXPECT_EQ(message_of(noise_prologue(bad)), "encrypted relay auth context is invalid") << bad;
}

Challenge good_challenge() {
    return {"challenge",
            "corvane-relay",
            2,
            "6f1c2a9e-4b7d-4c1e-9a3f-0d2b5e8c7a14",
            base64url_encode(Key32{9}),
            kKey,
            "Relay.Example",
            "Noise_IK_25519_ChaChaPoly_BLAKE2s",
            1};
}

TEST(RelayCredentials, ChallengeChecksComeInOrder) {
    auto with = [](auto change) {
        Challenge c = good_challenge();
        change(c);
        return c;
    };
    struct Case {
        std::string name;
        Challenge challenge;
        std::string host;
        std::string error;
    } cases[] = {
        {"valid, host differs in case", good_challenge(), "relay.example", ""},
        {"another pattern", with([](Challenge& c) { c.noise_pattern = "Noise_XX_25519_ChaChaPoly_BLAKE2s"; }),
         "relay.example", "encrypted relay protocol version is incompatible"},
        {"version 3", with([](Challenge& c) { c.version = 3; }), "relay.example",
         "encrypted relay protocol version is incompatible"},
        {"another kind", with([](Challenge& c) { c.type = "challenge2"; }), "relay.example",
         "encrypted relay protocol version is incompatible"},
        {"bad context", with([](Challenge& c) { c.auth_context = "a_b"; }), "a_b",
         "encrypted relay auth context is invalid"},
        {"context with a port", with([](Challenge& c) { c.auth_context = "relay.example:443"; }), "relay.example",
         "encrypted relay auth context did not match the endpoint host"},
        {"bracketed IPv6 host", with([](Challenge& c) { c.auth_context = "::1"; }), "[::1]", ""},
        {"upper-case id", with([](Challenge& c) { c.challenge_id = "6F1C2A9E-4B7D-4C1E-9A3F-0D2B5E8C7A14"; }),
         "relay.example", "encrypted relay challenge ID is not canonical lowercase UUID text"},
        {"id without hyphens", with([](Challenge& c) { c.challenge_id = "6f1c2a9e4b7d4c1e9a3f0d2b5e8c7a14"; }),
         "relay.example", "encrypted relay challenge ID is not canonical lowercase UUID text"},
        {"braced id", with([](Challenge& c) { c.challenge_id = "{6f1c2a9e-4b7d-4c1e-9a3f-0d2b5e8c7a14}"; }),
         "relay.example", "encrypted relay challenge ID is not canonical lowercase UUID text"},
        {"no UUID", with([](Challenge& c) { c.challenge_id = "challenge-1"; }), "relay.example",
         "encrypted relay challenge ID is not a UUID"},
        {"challenge of 31 bytes", with([](Challenge& c) { c.challenge_b64 = base64url_encode(Bytes(31)); }),
         "relay.example", "encrypted relay challenge has the wrong length"},
        {"challenge of 33 bytes before a bad key", with([](Challenge& c) {
             c.challenge_b64 = base64url_encode(Bytes(33));
             c.server_public_key_b64 = "x";
         }),
         "relay.example", "encrypted relay challenge has the wrong length"},
        {"padded challenge", with([](Challenge& c) { c.challenge_b64 += "="; }), "relay.example",
         "encrypted relay challenge is not URL-safe base64"},
        {"bad relay key", with([](Challenge& c) { c.server_public_key_b64 = kKey + "="; }), "relay.example",
         "encrypted relay public key is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = validate_challenge(c.challenge, c.host);
        EXPECT_EQ(message_of(key), c.error);
        if (key) {
            EXPECT_EQ(*key, (Key32{1, 2, 3}));
        }
    }
    auto bad_key =
        validate_challenge(with([](Challenge& c) { c.server_public_key_b64 = kKey + "="; }), "relay.example");
    EXPECT_EQ(bad_key.error().full(),
              "encrypted relay public key is invalid: relay key is not URL-safe base64: "
              "invalid unpadded URL-safe base64 text");
}

TEST(RelayCredentials, ClaimLayoutAndDeviceIdRule) {
    const Challenge c = good_challenge();
    auto claim = auth_claim(c.challenge_id, c.challenge_b64, "0123456789abcdef01234567");
    ASSERT_TRUE(claim);
    EXPECT_EQ(std::string(claim->begin(), claim->begin() + 4), "CVR2");
    EXPECT_EQ((*claim)[4], 1);
    EXPECT_EQ((*claim)[5], 0x6f);
    EXPECT_EQ((*claim)[20], 0x14);
    EXPECT_EQ((*claim)[21], 9);
    EXPECT_EQ(std::string(claim->begin() + 53, claim->end()), "0123456789abcdef01234567");
    auto read = read_claim(*claim);
    ASSERT_TRUE(read);
    EXPECT_EQ(uuid_text(read->challenge_id), c.challenge_id);
    EXPECT_EQ(read->device_id, "0123456789abcdef01234567");
    for (std::string id : {"0123456789ABCDEF01234567", "0123456789abcdef0123456", "0123456789abcdef012345678"})
        EXPECT_EQ(message_of(auth_claim(c.challenge_id, c.challenge_b64, id)),
                  "local device ID is invalid for relay authentication")
            << id;
}

TEST(RelayCredentials, GroupKeyAndMembershipRecord) {
    const Bytes secret(32, 7);
    auto a = GroupKey::derive(secret), b = GroupKey::derive(secret);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->public_key(), b->public_key());
    EXPECT_EQ(a->group_id(), b->group_id());
    EXPECT_EQ(a->group_id(), group_id_of(a->public_key()));
    EXPECT_EQ(a->group_id_b64().size(), 43u);
    EXPECT_NE(GroupKey::derive(Bytes(32, 8))->public_key(), a->public_key());
    EXPECT_EQ(message_of(GroupKey::derive(Bytes(31, 7))), "the group secret has the wrong length");

    Key32 hash{5}, device{6};
    const auto record = a->join_record(hash, device);
    EXPECT_EQ(record, b->join_record(hash, device));
    EXPECT_EQ(std::string(record.begin(), record.begin() + 4), "CVRJ");
    EXPECT_EQ(record[4], 2);
    EXPECT_TRUE(std::equal(a->public_key().begin(), a->public_key().end(), record.begin() + 5));
    EXPECT_EQ(*verify_join_record(record, hash, device), a->public_key());
    Key32 other_hash = hash;
    other_hash[31] ^= 1;
    EXPECT_NE(a->join_record(other_hash, device), record);
    EXPECT_FALSE(verify_join_record(record, other_hash, device));
    EXPECT_FALSE(verify_join_record(record, hash, Key32{7}));
}

TEST(RelayCredentials, AuthenticatedMustNameThisDeviceAndGroup) {
    const std::string device = "0123456789abcdef01234567", group = base64url_encode(Key32{3});
    const Authenticated good{"authenticated", "corvane-relay", 2, device, "0d2b5e8c7a146f1c2a9e4b7d4c1e9a3f", group};
    auto with = [&](auto change) {
        Authenticated a = good;
        change(a);
        return a;
    };
    struct Case {
        std::string name;
        Authenticated reply;
        std::string error;
    } cases[] = {
        {"valid, connection id without hyphens", good, ""},
        {"another kind", with([](Authenticated& a) { a.type = "challenge"; }),
         "encrypted relay sent an invalid authentication reply"},
        {"version 3", with([](Authenticated& a) { a.version = 3; }),
         "encrypted relay sent an invalid authentication reply"},
        {"device in upper case", with([](Authenticated& a) { a.device_id = "0123456789ABCDEF01234567"; }),
         "encrypted relay authenticated a different device"},
        {"another group", with([](Authenticated& a) { a.group_id_b64 = base64url_encode(Key32{4}); }),
         "encrypted relay registered a different group"},
        {"connection id no UUID", with([](Authenticated& a) { a.connection_id = "c-1"; }),
         "encrypted relay connection ID is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of(c.reply.verify(device, group)), c.error);
    }
}

TEST(RelayCredentials, TheWholeExchangeConvincesARelay) {
    auto device = *protocol::generate_noise_keypair();
    auto relay = *protocol::generate_noise_keypair();
    const auto group = *GroupKey::derive(Bytes(32, 1));
    const std::string device_id = protocol::device_id_of_key(device.public_key);
    const Challenge challenge = good_challenge();

    auto initiator = relay_initiator("relay.example", device.private_key.bytes(), relay.public_key);
    ASSERT_TRUE(initiator);
    const auto claim = *auth_claim(challenge.challenge_id, challenge.challenge_b64, device_id);
    std::array<std::uint8_t, kNoiseBufferSize> first{}, payload{};
    const std::size_t first_size = *initiator->write_message(claim, first);

    auto prologue = *noise_prologue("relay.example");
    noise::HandshakeConfig config;
    config.prologue = prologue;
    auto responder = *noise::HandshakeState::responder(relay.private_key.bytes(), config);
    const std::size_t claim_size = *responder.read_message(std::span(first).first(first_size), payload);
    auto read = read_claim(std::span(payload).first(claim_size));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->device_id, device_id);
    EXPECT_EQ(*responder.remote_static(), device.public_key);
    std::array<std::uint8_t, kNoiseBufferSize> second{};
    const std::size_t second_size = *responder.write_message({}, second);
    const Key32 relay_hash = responder.handshake_hash();
    auto relay_transport = *std::move(responder).into_transport();

    ASSERT_TRUE(initiator->read_message(std::span(second).first(second_size), payload));
    auto sealed = finish_relay_handshake(std::move(*initiator), group, device.public_key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), kSealedJoinRecordSize);
    Bytes record(sealed->size());
    const std::size_t record_size = *relay_transport.read_message(*sealed, record);
    EXPECT_EQ(record_size, kJoinRecordSize);
    auto proved = verify_join_record(std::span(record).first(record_size), relay_hash, device.public_key);
    ASSERT_TRUE(proved) << proved.error().message();
    EXPECT_EQ(*proved, group.public_key());

    // A relay that expects another auth context cannot read the first message.
    auto other_prologue = *noise_prologue("other.example");
    config.prologue = other_prologue;
    auto stranger = *noise::HandshakeState::responder(relay.private_key.bytes(), config);
    EXPECT_FALSE(stranger.read_message(std::span(first).first(first_size), payload));
}

}  // namespace
}  // namespace corvane::relay::wire

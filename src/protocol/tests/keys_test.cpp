#include "protocol/keys.hpp"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::protocol;

TEST(Keys, GeneratedPairIsConsistentAndCanonical) {
    auto pair = generate_noise_keypair().value();
    EXPECT_EQ(public_key_of(pair.private_key.bytes()).value(), pair.public_key);
    std::string text = encode_key(pair.public_key);
    ASSERT_EQ(text.size(), 43u);
    auto decoded = decode_key(text).value();
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), pair.public_key.begin(), pair.public_key.end()));
    std::string id = device_id_of_key(pair.public_key);
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(generate_noise_keypair().value().public_key, pair.public_key);
}

TEST(Keys, DecodeKeyRefusesNonCanonicalText) {
    Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    std::string text = encode_key(k);
    std::string trailing_b = text.substr(0, 42) + "B";
    std::string trailing_a = text.substr(0, 42) + "A";
    for (const std::string& bad : {text + "=", std::string("ab+c"), std::string("ab/c"), trailing_b}) {
        auto r = decode_key(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "invalid device public key");
    }
    EXPECT_TRUE(decode_key(trailing_a));
    EXPECT_EQ(decode_key("").value().size(), 0u);
    EXPECT_EQ(decode_key(text.substr(0, 40) + "AA").value().size(), 31u);  // 42 characters
}

TEST(Keys, DeviceIdIsHexOfDigestPrefix) {
    // SHA-256 of 32 zero bytes begins 66687aadf862bd776c8fc18b.
    Key32 zero{};
    EXPECT_EQ(device_id_of_key(zero), "66687aadf862bd776c8fc18b");
    EXPECT_EQ(device_id(Bytes{0x0a, 0xff}), "0aff");
    EXPECT_EQ(device_id_of_key(Bytes{1, 2, 3}).size(), 24u);
}

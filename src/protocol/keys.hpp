#pragma once
// Static X25519 key pairs of the secure channel, their text form and the
// device id derived from a public key.

#include "base/encoding.hpp"
#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace corvane::protocol {

using Key32 = std::array<std::uint8_t, 32>;

// A private key that is wiped when dropped.
class PrivateKey {
public:
    PrivateKey() = default;
    explicit PrivateKey(const Key32& bytes) : bytes_(bytes) {}
    PrivateKey(const PrivateKey&) = default;
    PrivateKey& operator=(const PrivateKey&) = default;
    ~PrivateKey();
    [[nodiscard]] const Key32& bytes() const { return bytes_; }

private:
    Key32 bytes_{};
};

struct KeyPair {
    PrivateKey private_key;
    Key32 public_key{};
};

// A fresh key pair from the operating system's random source.
Result<KeyPair> generate_noise_keypair();
// The X25519 public key of a private key.
Result<Key32> public_key_of(std::span<const std::uint8_t> private_key);

// An X25519 private key loaded into OpenSSL, with its public half.
struct X25519Key {
    struct Deleter {
        void operator()(evp_pkey_st* key) const;
    };
    std::unique_ptr<evp_pkey_st, Deleter> pkey;
    Key32 public_key{};
};
// Fails as public_key_of does.
Result<X25519Key> load_x25519_key(std::span<const std::uint8_t> private_key);

// Canonical unpadded URL-safe base64 (43 characters for 32 bytes).
std::string encode_key(std::span<const std::uint8_t> key);
// Strict reading of a key text; the length is not checked.
// Fails with "invalid device public key".
Result<Bytes> decode_key(std::string_view text);

// Lowercase hexadecimal text of the bytes, two digits per byte.
std::string device_id(std::span<const std::uint8_t> bytes);
// The 24-character device id of a raw public key: the first 12 bytes of its SHA-256 digest.
std::string device_id_of_key(std::span<const std::uint8_t> public_key);

}  // namespace corvane::protocol

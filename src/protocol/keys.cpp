#include "protocol/keys.hpp"

#include "base/digest.hpp"
#include "base/random.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace corvane::protocol {

PrivateKey::~PrivateKey() { secure_wipe(bytes_.data(), bytes_.size()); }

namespace {
std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    char buf[256] = {};
    if (code) ERR_error_string_n(code, buf, sizeof buf);
    return code ? fmt::format("{}: {}", what, buf) : std::string(what);
}
}  // namespace

void X25519Key::Deleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<X25519Key> load_x25519_key(std::span<const std::uint8_t> private_key) {
    if (private_key.size() != 32) return fail("invalid X25519 private key length");
    X25519Key key;
    key.pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    if (!key.pkey) return fail(openssl_error("could not load X25519 private key"));
    std::size_t len = key.public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.pkey.get(), key.public_key.data(), &len) != 1 || len != 32)
        return fail(openssl_error("could not derive X25519 public key"));
    return key;
}

Result<Key32> public_key_of(std::span<const std::uint8_t> private_key) {
    TRY_ASSIGN(X25519Key key, load_x25519_key(private_key));
    return key.public_key;
}

Result<KeyPair> generate_noise_keypair() {
    Key32 secret = random_array<32>();
    auto pub = public_key_of(secret);
    KeyPair pair{PrivateKey(secret), {}};
    secure_wipe(secret.data(), secret.size());
    if (!pub) return unexpected(std::move(pub).error());
    pair.public_key = *pub;
    return pair;
}

std::string encode_key(std::span<const std::uint8_t> key) { return base64url_encode(key); }

Result<Bytes> decode_key(std::string_view text) {
    auto bytes = base64url_decode(text);
    if (!bytes) return unexpected(Error("invalid base64 key text").context("invalid device public key"));
    return std::move(*bytes);
}

std::string device_id(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }

std::string device_id_of_key(std::span<const std::uint8_t> public_key) {
    auto digest = sha256(public_key);
    return device_id(std::span(digest).first(12));
}

}  // namespace corvane::protocol

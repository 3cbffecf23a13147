#pragma once
// The Noise engine for exactly "Noise_IK_25519_ChaChaPoly_BLAKE2s": X25519,
// ChaCha20-Poly1305 and BLAKE2s on OpenSSL. Sans-I/O: callers move the bytes.
//
// Every key and intermediate secret is wiped when its holder is dropped.

#include "base/digest.hpp"
#include "base/result.hpp"
#include "protocol/keys.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

struct evp_cipher_ctx_st;

namespace corvane::protocol::noise {

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kTagSize = 16;
// Largest Noise message, handshake or transport.
inline constexpr std::size_t kMaxMessageSize = 65535;

using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

// Fixed-size secret bytes, wiped when dropped.
template <std::size_t N>
struct Secret {
    std::array<std::uint8_t, N> bytes{};

    Secret() = default;
    explicit Secret(const std::array<std::uint8_t, N>& b) : bytes(b) {}
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { secure_wipe(bytes.data(), N); }
};

// One direction's ChaCha20-Poly1305 key and 64-bit nonce counter.
class CipherState {
public:
    CipherState();
    explicit CipherState(const Key32& key);
    CipherState(CipherState&&) noexcept;
    CipherState& operator=(CipherState&&) noexcept;
    ~CipherState();

    void initialize_key(const Key32& key);
    [[nodiscard]] std::uint64_t nonce() const { return nonce_; }
    void set_nonce(std::uint64_t n) { nonce_ = n; }

    // Writes the ciphertext (plaintext + 16-byte tag) to `out`, which may
    // start at the plaintext itself. Without a key the plaintext is copied.
    Result<std::size_t> encrypt_with_ad(ByteSpan ad, ByteSpan plaintext, MutableByteSpan out);
    // Writes the plaintext to `out`, which may start at the ciphertext
    // itself; the nonce advances only on success.
    Result<std::size_t> decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext, MutableByteSpan out);

private:
    struct CtxDeleter {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    Result<std::size_t> crypt(bool encrypt, ByteSpan ad, ByteSpan in, std::size_t body, MutableByteSpan out);

    Secret<kKeySize> key_;
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
    std::unique_ptr<evp_cipher_ctx_st, CtxDeleter> ctx_;
};

// The chaining key, handshake hash and the handshake's cipher state.
class SymmetricState {
public:
    static Result<SymmetricState> create(std::string_view protocol_name);

    Status mix_key(ByteSpan input_key_material);
    Status mix_hash(ByteSpan data);
    Result<std::size_t> encrypt_and_hash(ByteSpan plaintext, MutableByteSpan out);
    Result<std::size_t> decrypt_and_hash(ByteSpan ciphertext, MutableByteSpan out);
    // The two transport cipher states: initiator-to-responder first.
    Result<std::pair<CipherState, CipherState>> split() const;

    [[nodiscard]] const Key32& handshake_hash() const { return h_.bytes; }

private:
    SymmetricState() = default;

    Secret<kHashSize> ck_;
    Secret<kHashSize> h_;
    CipherState cipher_;
};

// The two cipher states after a handshake: one to send, one to receive.
class TransportState {
public:
    TransportState(CipherState send, CipherState receive) : send_(std::move(send)), receive_(std::move(receive)) {}
    // Fixed keys with nonces at zero (benchmarks, fuzzing, tests).
    static TransportState from_keys(const Key32& send_key, const Key32& receive_key) {
        return {CipherState(send_key), CipherState(receive_key)};
    }

    // Encrypts one transport message of plaintext + 16 bytes into `out`.
    Result<std::size_t> write_message(ByteSpan plaintext, MutableByteSpan out) {
        return send_.encrypt_with_ad({}, plaintext, out);
    }
    // Decrypts one transport message into `out` (at least ciphertext - 16 bytes).
    Result<std::size_t> read_message(ByteSpan ciphertext, MutableByteSpan out) {
        return receive_.decrypt_with_ad({}, ciphertext, out);
    }

private:
    CipherState send_;
    CipherState receive_;
};

enum class Role { Initiator, Responder };

struct HandshakeConfig {
    ByteSpan prologue{};
    // A fixed ephemeral private key (tests); empty draws a fresh one.
    ByteSpan ephemeral_private{};
};

// The IK handshake: message 1 "-> e, es, s, ss", message 2 "<- e, ee, se".
class HandshakeState {
public:
    static Result<HandshakeState> initiator(ByteSpan static_private, ByteSpan remote_static_public,
                                            const HandshakeConfig& config = {});
    static Result<HandshakeState> responder(ByteSpan static_private, const HandshakeConfig& config = {});

    HandshakeState(HandshakeState&&) noexcept;
    HandshakeState& operator=(HandshakeState&&) noexcept;
    ~HandshakeState();

    // Writes the next handshake message carrying `payload` into `out`.
    Result<std::size_t> write_message(ByteSpan payload, MutableByteSpan out);
    // Reads the next handshake message; its payload goes to `payload_out`.
    Result<std::size_t> read_message(ByteSpan message, MutableByteSpan payload_out);

    [[nodiscard]] bool is_finished() const { return step_ >= 2; }
    // The peer's static public key, once known.
    [[nodiscard]] const std::optional<Key32>& remote_static() const { return rs_; }
    [[nodiscard]] const Key32& handshake_hash() const { return symmetric_.handshake_hash(); }

    // The transport phase; fails unless the handshake is finished.
    Result<TransportState> into_transport() &&;

private:
    HandshakeState(Role role, SymmetricState symmetric) : role_(role), symmetric_(std::move(symmetric)) {}
    static Result<HandshakeState> start(Role role, ByteSpan static_private, std::optional<Key32> remote_static,
                                        const HandshakeConfig& config);
    Status make_ephemeral();
    Status mix_dh(const X25519Key& local, const Key32& remote);

    Role role_;
    int step_ = 0;  // handshake messages done
    SymmetricState symmetric_;
    X25519Key s_;
    std::optional<X25519Key> e_;
    std::optional<Key32> rs_;
    std::optional<Key32> re_;
    Secret<kKeySize> fixed_ephemeral_;
    bool has_fixed_ephemeral_ = false;
};

}  // namespace corvane::protocol::noise

#include "protocol/noise/noise.hpp"

#include "base/random.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace corvane::protocol::noise {

namespace {

constexpr std::size_t kBlockSize = 64;  // BLAKE2s block, for HMAC
constexpr std::size_t kSliceSize = 8 * 1024;

// Drops OpenSSL's queued error details: our texts stand on their own.
Unexpected<Error> crypto_failure(std::string text) {
    ERR_clear_error();
    return fail(std::move(text));
}

const EVP_CIPHER* chacha20_poly1305() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

const EVP_MD* blake2s() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return md;
}

using Digest = Secret<kHashSize>;

// BLAKE2s-256 over the concatenation of the parts.
Status hash_all(std::span<const ByteSpan> parts, Digest& out) {
    // One context per thread: a handshake hashes about a hundred times.
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const EVP_MD* md = blake2s();
    if (!ctx || !md || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1)
        return crypto_failure("noise hash is unavailable");
    for (ByteSpan part : parts)
        if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
            return crypto_failure("noise hash failed");
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.bytes.data(), &len) != 1 || len != kHashSize)
        return crypto_failure("noise hash failed");
    return {};
}

Status hash(std::initializer_list<ByteSpan> parts, Digest& out) {
    return hash_all(std::span(parts.begin(), parts.size()), out);
}

// HMAC-BLAKE2s with a 32-byte key and at most three message parts.
Status hmac(const Digest& key, std::initializer_list<ByteSpan> parts, Digest& out) {
    Secret<kBlockSize> pad;
    std::memcpy(pad.bytes.data(), key.bytes.data(), kHashSize);
    for (auto& b : pad.bytes) b ^= 0x36;
    std::array<ByteSpan, 4> inner_parts{};
    std::size_t count = 0;
    inner_parts[count++] = pad.bytes;
    for (ByteSpan part : parts) inner_parts[count++] = part;
    Digest inner;
    TRY_STATUS(hash_all(std::span(inner_parts).first(count), inner));
    for (auto& b : pad.bytes) b ^= 0x36 ^ 0x5c;
    return hash({pad.bytes, inner.bytes}, out);
}

// HKDF with two outputs, as Noise defines it.
Status hkdf2(const Digest& chaining_key, ByteSpan input_key_material, Digest& out1, Digest& out2) {
    Digest temp_key;
    TRY_STATUS(hmac(chaining_key, {input_key_material}, temp_key));
    const std::uint8_t one = 0x01, two = 0x02;
    TRY_STATUS(hmac(temp_key, {ByteSpan(&one, 1)}, out1));
    return hmac(temp_key, {out1.bytes, ByteSpan(&two, 1)}, out2);
}

using DhKey = X25519Key;

Result<DhKey> dh_key_from_private(ByteSpan private_key) {
    if (private_key.size() != kKeySize) return fail("invalid noise static key length");
    auto key = load_x25519_key(private_key);
    if (!key) return crypto_failure("could not load noise private key");
    return std::move(*key);
}

// A key whose public half is already known: no scalar multiplication.
Result<DhKey> dh_key_from_pair(ByteSpan private_key, const Key32& public_key) {
    using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr), EVP_PKEY_CTX_free);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<std::uint8_t*>(private_key.data()),
                                          private_key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(public_key.data()),
                                          public_key.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* pkey = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) != 1)
        return crypto_failure("could not load noise private key");
    DhKey key;
    key.pkey.reset(pkey);
    key.public_key = public_key;
    return key;
}

// Every handshake loads this computer's static key, and deriving its public
// half costs as much as a key agreement; so each thread remembers the public
// halves of the last two static keys it loaded (two: a key rotation, or both
// ends in one process), found by a digest of the private key.
Result<DhKey> static_key_from_private(ByteSpan private_key) {
    if (private_key.size() != kKeySize) return fail("invalid noise static key length");
    struct Remembered {
        Digest id;
        Key32 public_key{};
        bool valid = false;
    };
    thread_local std::array<Remembered, 2> remembered;
    thread_local std::size_t next = 0;
    static constexpr std::string_view label = "corvane static key id";
    Digest id;
    TRY_STATUS(hash({ByteSpan(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), private_key}, id));
    for (const Remembered& r : remembered)
        if (r.valid && CRYPTO_memcmp(r.id.bytes.data(), id.bytes.data(), kHashSize) == 0)
            return dh_key_from_pair(private_key, r.public_key);
    TRY_ASSIGN(DhKey key, dh_key_from_private(private_key));
    Remembered& slot = remembered[next];
    next = (next + 1) % remembered.size();
    slot.id = id;
    slot.public_key = key.public_key;
    slot.valid = true;
    return key;
}

Result<Key32> key_from(ByteSpan bytes, std::string_view what) {
    if (bytes.size() != kKeySize) return failf("invalid noise {} length", what);
    Key32 key{};
    std::memcpy(key.data(), bytes.data(), kKeySize);
    return key;
}

}  // namespace

// ---------------------------------------------------------------- CipherState

void CipherState::CtxDeleter::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

CipherState::CipherState() = default;
CipherState::CipherState(const Key32& key) { initialize_key(key); }
CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_), has_key_(other.has_key_), nonce_(other.nonce_), ctx_(std::move(other.ctx_)) {
    other.key_ = {};
    other.has_key_ = false;
}
CipherState& CipherState::operator=(CipherState&& other) noexcept {
    if (this != &other) {
        key_ = other.key_;
        has_key_ = other.has_key_;
        nonce_ = other.nonce_;
        ctx_ = std::move(other.ctx_);
        other.key_ = {};
        other.has_key_ = false;
    }
    return *this;
}
CipherState::~CipherState() = default;

void CipherState::initialize_key(const Key32& key) {
    key_.bytes = key;
    has_key_ = true;
    nonce_ = 0;
}

Result<std::size_t> CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext, MutableByteSpan out) {
    const std::size_t total = plaintext.size() + (has_key_ ? kTagSize : 0);
    if (total > kMaxMessageSize) return fail("noise message is too large");
    if (out.size() < total) return fail("noise output buffer is too small");
    return crypt(true, ad, plaintext, plaintext.size(), out);
}

Result<std::size_t> CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext, MutableByteSpan out) {
    if (ciphertext.size() > kMaxMessageSize) return fail("noise message is too large");
    if (has_key_ && ciphertext.size() < kTagSize) return fail("noise message is too short");
    const std::size_t body = ciphertext.size() - (has_key_ ? kTagSize : 0);
    if (out.size() < body) return fail("noise output buffer is too small");
    return crypt(false, ad, ciphertext, body, out);
}

// `body` is the length of the plaintext; `in` holds the tag after it when
// decrypting.
Result<std::size_t> CipherState::crypt(bool encrypt, ByteSpan ad, ByteSpan in, std::size_t body, MutableByteSpan out) {
    if (!has_key_) {
        if (body) std::memmove(out.data(), in.data(), body);
        return body;
    }
    // Nonce 2^64 - 1 is reserved; reaching it means the channel is worn out.
    if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail("noise nonce is exhausted");

    if (!ctx_) {
        const EVP_CIPHER* cipher = chacha20_poly1305();
        ctx_.reset(EVP_CIPHER_CTX_new());
        if (!ctx_ || !cipher || EVP_CipherInit_ex2(ctx_.get(), cipher, nullptr, nullptr, 1, nullptr) != 1) {
            ctx_.reset();
            return crypto_failure("noise cipher is unavailable");
        }
    }
    std::array<std::uint8_t, 12> iv{};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));

    EVP_CIPHER_CTX* ctx = ctx_.get();
    int len = 0;
    if (EVP_CipherInit_ex2(ctx, nullptr, key_.bytes.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1)
        return crypto_failure("noise cipher failed");
    if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return crypto_failure("noise cipher failed");
    if (!encrypt) {
        // The tag is read first: the plaintext may overwrite the ciphertext.
        std::array<std::uint8_t, kTagSize> tag{};
        std::memcpy(tag.data(), in.data() + body, kTagSize);
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1)
            return crypto_failure("noise cipher failed");
    }
    // Slices that stay in the first-level cache between the cipher's pass
    // and the authenticator's pass over the same bytes.
    for (std::size_t done = 0; done < body;) {
        const std::size_t n = std::min(kSliceSize, body - done);
        if (EVP_CipherUpdate(ctx, out.data() + done, &len, in.data() + done, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(len) != n)
            return crypto_failure("noise cipher failed");
        done += n;
    }
    std::array<std::uint8_t, 32> rest{};  // a stream cipher leaves nothing here
    if (EVP_CipherFinal_ex(ctx, rest.data(), &len) != 1) {
        if (!encrypt) {
            secure_wipe(out.data(), body);
            return crypto_failure("noise decryption failed");
        }
        return crypto_failure("noise encryption failed");
    }
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + body) != 1)
        return crypto_failure("noise encryption failed");
    ++nonce_;
    return encrypt ? body + kTagSize : body;
}

// ---------------------------------------------------------------- SymmetricState

Result<SymmetricState> SymmetricState::create(std::string_view protocol_name) {
    SymmetricState state;
    auto name = ByteSpan(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
    if (name.size() <= kHashSize) std::memcpy(state.h_.bytes.data(), name.data(), name.size());
    else TRY_STATUS(hash({name}, state.h_));
    state.ck_ = state.h_;
    return state;
}

Status SymmetricState::mix_key(ByteSpan input_key_material) {
    Digest ck, temp_key;
    TRY_STATUS(hkdf2(ck_, input_key_material, ck, temp_key));
    ck_ = ck;
    cipher_.initialize_key(temp_key.bytes);
    return {};
}

Status SymmetricState::mix_hash(ByteSpan data) {
    Digest h;
    TRY_STATUS(hash({h_.bytes, data}, h));
    h_ = h;
    return {};
}

Result<std::size_t> SymmetricState::encrypt_and_hash(ByteSpan plaintext, MutableByteSpan out) {
    TRY_ASSIGN(std::size_t n, cipher_.encrypt_with_ad(h_.bytes, plaintext, out));
    TRY_STATUS(mix_hash(out.first(n)));
    return n;
}

Result<std::size_t> SymmetricState::decrypt_and_hash(ByteSpan ciphertext, MutableByteSpan out) {
    // The next hash covers the ciphertext, which decryption may overwrite.
    Digest next;
    TRY_STATUS(hash({h_.bytes, ciphertext}, next));
    TRY_ASSIGN(std::size_t n, cipher_.decrypt_with_ad(h_.bytes, ciphertext, out));
    h_ = next;
    return n;
}

Result<std::pair<CipherState, CipherState>> SymmetricState::split() const {
    Digest k1, k2;
    TRY_STATUS(hkdf2(ck_, {}, k1, k2));
    return std::pair<CipherState, CipherState>(CipherState(k1.bytes), CipherState(k2.bytes));
}

// ---------------------------------------------------------------- HandshakeState

HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState& HandshakeState::operator=(HandshakeState&&) noexcept = default;
HandshakeState::~HandshakeState() = default;

Result<HandshakeState> HandshakeState::initiator(ByteSpan static_private, ByteSpan remote_static_public,
                                                 const HandshakeConfig& config) {
    TRY_ASSIGN(Key32 rs, key_from(remote_static_public, "remote static key"));
    return start(Role::Initiator, static_private, rs, config);
}

Result<HandshakeState> HandshakeState::responder(ByteSpan static_private, const HandshakeConfig& config) {
    return start(Role::Responder, static_private, std::nullopt, config);
}

Result<HandshakeState> HandshakeState::start(Role role, ByteSpan static_private, std::optional<Key32> remote_static,
                                             const HandshakeConfig& config) {
    TRY_ASSIGN(SymmetricState symmetric, SymmetricState::create(kProtocolName));
    HandshakeState state(role, std::move(symmetric));
    TRY_ASSIGN(state.s_, static_key_from_private(static_private));
    if (!config.ephemeral_private.empty()) {
        TRY_ASSIGN(Key32 e, key_from(config.ephemeral_private, "ephemeral key"));
        state.fixed_ephemeral_.bytes = e;
        state.has_fixed_ephemeral_ = true;
        secure_wipe(e.data(), e.size());
    }
    TRY_STATUS(state.symmetric_.mix_hash(config.prologue));
    // Pre-message "<- s": both sides hash the responder's static key.
    state.rs_ = remote_static;
    TRY_STATUS(state.symmetric_.mix_hash(role == Role::Initiator ? *state.rs_ : state.s_.public_key));
    return state;
}

Status HandshakeState::make_ephemeral() {
    Secret<kKeySize> secret;
    if (has_fixed_ephemeral_) secret = fixed_ephemeral_;
    else random_fill(secret.bytes);
    TRY_ASSIGN(DhKey e, dh_key_from_private(secret.bytes));
    e_ = std::move(e);
    return symmetric_.mix_hash(e_->public_key);
}

Status HandshakeState::mix_dh(const X25519Key& local, const Key32& remote) {
    using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()), EVP_PKEY_free);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, local.pkey.get(), nullptr), EVP_PKEY_CTX_free);
    Secret<kKeySize> shared;
    std::size_t len = shared.bytes.size();
    // A low-order peer key gives an all-zero result, which OpenSSL refuses.
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.bytes.data(), &len) != 1 || len != kKeySize)
        return crypto_failure("noise key agreement failed");
    return symmetric_.mix_key(shared.bytes);
}

namespace {
constexpr int kFailedStep = 3;
constexpr std::size_t kSealedKeySize = kKeySize + kTagSize;  // encrypted s
// Bytes before the payload: e and encrypted s in message 1, e in message 2.
constexpr std::size_t kFirstFixed = kKeySize + kSealedKeySize;
constexpr std::size_t kSecondFixed = kKeySize;

Status check_turn(int step, Role role, bool writing) {
    if (step >= kFailedStep) return fail("noise handshake has failed");
    if (step >= 2) return fail("noise handshake is already finished");
    bool initiator_turn = step == 0;
    if (writing != (initiator_turn == (role == Role::Initiator))) return fail("noise handshake message out of turn");
    return {};
}
}  // namespace

Result<std::size_t> HandshakeState::write_message(ByteSpan payload, MutableByteSpan out) {
    TRY_STATUS(check_turn(step_, role_, true));
    const std::size_t fixed = step_ == 0 ? kFirstFixed : kSecondFixed;
    const std::size_t total = fixed + payload.size() + kTagSize;
    if (total > kMaxMessageSize) return fail("noise message is too large");
    if (out.size() < total) return fail("noise output buffer is too small");

    const int step = step_;
    step_ = kFailedStep;  // restored on success
    TRY_STATUS(make_ephemeral());
    std::memcpy(out.data(), e_->public_key.data(), kKeySize);
    std::size_t at = kKeySize;
    if (step == 0) {
        TRY_STATUS(mix_dh(*e_, *rs_));  // es
        TRY_ASSIGN(std::size_t n, symmetric_.encrypt_and_hash(s_.public_key, out.subspan(at)));
        at += n;
        TRY_STATUS(mix_dh(s_, *rs_));  // ss
    } else {
        TRY_STATUS(mix_dh(*e_, *re_));  // ee
        TRY_STATUS(mix_dh(*e_, *rs_));  // se
    }
    TRY_ASSIGN(std::size_t n, symmetric_.encrypt_and_hash(payload, out.subspan(at)));
    step_ = step + 1;
    return at + n;
}

Result<std::size_t> HandshakeState::read_message(ByteSpan message, MutableByteSpan payload_out) {
    TRY_STATUS(check_turn(step_, role_, false));
    const std::size_t fixed = step_ == 0 ? kFirstFixed : kSecondFixed;
    if (message.size() > kMaxMessageSize) return fail("noise message is too large");
    if (message.size() < fixed + kTagSize) return fail("noise handshake message is too short");
    if (payload_out.size() < message.size() - fixed - kTagSize) return fail("noise output buffer is too small");

    const int step = step_;
    step_ = kFailedStep;  // restored on success
    TRY_ASSIGN(Key32 re, key_from(message.first(kKeySize), "ephemeral key"));
    re_ = re;
    TRY_STATUS(symmetric_.mix_hash(re));
    std::size_t at = kKeySize;
    if (step == 0) {
        TRY_STATUS(mix_dh(s_, re));  // es
        Key32 rs{};
        TRY_ASSIGN(std::size_t n, symmetric_.decrypt_and_hash(message.subspan(at, kSealedKeySize), rs));
        at += kSealedKeySize;
        if (n != kKeySize) return fail("noise handshake message is too short");
        rs_ = rs;
        TRY_STATUS(mix_dh(s_, rs));  // ss
    } else {
        TRY_STATUS(mix_dh(*e_, re));  // ee
        TRY_STATUS(mix_dh(s_, re));   // se
    }
    TRY_ASSIGN(std::size_t n, symmetric_.decrypt_and_hash(message.subspan(at), payload_out));
    step_ = step + 1;
    return n;
}

Result<TransportState> HandshakeState::into_transport() && {
    if (step_ != 2) return fail("noise handshake is not finished");
    TRY_ASSIGN(auto ciphers, symmetric_.split());
    e_.reset();
    if (role_ == Role::Initiator) return TransportState(std::move(ciphers.first), std::move(ciphers.second));
    return TransportState(std::move(ciphers.second), std::move(ciphers.first));
}

}  // namespace corvane::protocol::noise

#include "relay/wire/credentials.hpp"

#include "base/digest.hpp"
#include "relay/wire/labels.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace corvane::relay::wire {

namespace {

namespace noise = protocol::noise;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool allowed_context_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == ':';
}

bool valid_auth_context(std::string_view context) {
    if (context.empty() || context.size() > 255) return false;
    for (char c : context)
        if (!allowed_context_char(c)) return false;
    return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Label, zero byte, handshake hash, device key, group key.
Bytes membership_message(std::span<const std::uint8_t> handshake_hash, std::span<const std::uint8_t> device_public_key,
                         std::span<const std::uint8_t> group_public_key) {
    Bytes message;
    message.reserve(labels::kMembership.size() + 1 + handshake_hash.size() + device_public_key.size() + 32);
    append(message, labels::kMembership);
    message.push_back(0);
    append(message, handshake_hash);
    append(message, device_public_key);
    append(message, group_public_key);
    return message;
}

constexpr std::uint8_t kClaimMagic[4] = {'C', 'V', 'R', '2'};
constexpr std::uint8_t kClaimVersion = 1;
constexpr std::uint8_t kRecordMagic[4] = {'C', 'V', 'R', 'J'};
constexpr std::uint8_t kRecordVersion = 2;

bool is_device_id(std::string_view id) {
    if (id.size() != 24) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

Result<Key32> decode_key32(std::string_view text) {
    auto bytes = base64url_decode(text);
    if (!bytes)
        return unexpected(Error("invalid unpadded URL-safe base64 text").context("relay key is not URL-safe base64"));
    if (bytes->size() != 32) return fail("relay key has the wrong length");
    Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    if (base64url_encode(key) != text) return fail("relay key is not canonically encoded");
    return key;
}

Result<Bytes> noise_prologue(std::string_view auth_context) {
    if (!valid_auth_context(auth_context)) return fail("encrypted relay auth context is invalid");
    Bytes prologue;
    prologue.reserve(labels::kPrologue.size() + 1 + auth_context.size());
    append(prologue, labels::kPrologue);
    prologue.push_back(0);
    append(prologue, auth_context);
    return prologue;
}

Result<Key32> validate_challenge(const Challenge& challenge, std::string_view endpoint_host) {
    if (challenge.type != "challenge" || challenge.protocol != kProtocolName || challenge.version != kProtocolVersion ||
        challenge.noise_pattern != noise::kProtocolName)
        return fail("encrypted relay protocol version is incompatible");
    if (!valid_auth_context(challenge.auth_context)) return fail("encrypted relay auth context is invalid");
    std::string_view host = endpoint_host;
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    if (!equal_ignoring_ascii_case(host, challenge.auth_context))
        return fail("encrypted relay auth context did not match the endpoint host");
    TRY_STATUS(auth_claim(challenge.challenge_id, challenge.challenge_b64, std::string(24, '0')));
    auto key = decode_key32(challenge.server_public_key_b64);
    if (!key) return unexpected(std::move(key).error().context("encrypted relay public key is invalid"));
    return *key;
}

Result<std::array<std::uint8_t, kClaimSize>> auth_claim(std::string_view challenge_id, std::string_view challenge_b64,
                                                        std::string_view device_id) {
    auto id = parse_uuid(challenge_id);
    if (!id) return unexpected(std::move(id).error().context("encrypted relay challenge ID is not a UUID"));
    if (uuid_text(*id) != challenge_id)
        return fail("encrypted relay challenge ID is not canonical lowercase UUID text");
    auto challenge = base64url_decode(challenge_b64);
    if (!challenge)
        return unexpected(
            Error("invalid unpadded URL-safe base64 text").context("encrypted relay challenge is not URL-safe base64"));
    if (challenge->size() != 32) return fail("encrypted relay challenge has the wrong length");
    if (!is_device_id(device_id)) return fail("local device ID is invalid for relay authentication");
    std::array<std::uint8_t, kClaimSize> claim{};
    std::memcpy(claim.data(), kClaimMagic, 4);
    claim[4] = kClaimVersion;
    std::copy(id->begin(), id->end(), claim.begin() + 5);
    std::copy(challenge->begin(), challenge->end(), claim.begin() + 21);
    std::copy(device_id.begin(), device_id.end(), claim.begin() + 53);
    return claim;
}

Result<Claim> read_claim(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kClaimSize || std::memcmp(bytes.data(), kClaimMagic, 4) != 0 || bytes[4] != kClaimVersion)
        return fail("relay sign-in claim is invalid");
    Claim claim;
    std::copy_n(bytes.begin() + 5, 16, claim.challenge_id.begin());
    std::copy_n(bytes.begin() + 21, 32, claim.challenge.begin());
    claim.device_id.assign(bytes.begin() + 53, bytes.end());
    if (!is_device_id(claim.device_id)) return fail("relay sign-in claim is invalid");
    return claim;
}

Key32 group_id_of(std::span<const std::uint8_t> group_public_key) {
    Bytes input;
    append(input, labels::kGroupId);
    input.push_back(0);
    append(input, group_public_key);
    return sha256(input);
}

GroupKey::~GroupKey() { secure_wipe(seed_.data(), seed_.size()); }

Result<GroupKey> GroupKey::derive(std::span<const std::uint8_t> secret) {
    if (secret.size() != 32) return fail("the group secret has the wrong length");
    GroupKey key;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    std::size_t length = key.seed_.size();
    const auto* salt = reinterpret_cast<const unsigned char*>(labels::kGroupKeySalt.data());
    const auto* info = reinterpret_cast<const unsigned char*>(labels::kGroupKeyInfo.data());
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, static_cast<int>(labels::kGroupKeySalt.size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, static_cast<int>(labels::kGroupKeyInfo.size())) != 1 ||
        EVP_PKEY_derive(ctx.get(), key.seed_.data(), &length) != 1 || length != key.seed_.size())
        return fail("could not derive the relay group key");
    Pkey signing(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed_.data(), key.seed_.size()));
    std::size_t public_length = key.public_key_.size();
    if (!signing || EVP_PKEY_get_raw_public_key(signing.get(), key.public_key_.data(), &public_length) != 1 ||
        public_length != key.public_key_.size())
        return fail("could not derive the relay group key");
    key.group_id_ = group_id_of(key.public_key_);
    return key;
}

std::array<std::uint8_t, kJoinRecordSize> GroupKey::join_record(std::span<const std::uint8_t> handshake_hash,
                                                                std::span<const std::uint8_t> device_public_key) const {
    const Bytes message = membership_message(handshake_hash, device_public_key, public_key_);
    std::array<std::uint8_t, kJoinRecordSize> record{};
    std::memcpy(record.data(), kRecordMagic, 4);
    record[4] = kRecordVersion;
    std::copy(public_key_.begin(), public_key_.end(), record.begin() + 5);
    Pkey signing(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    std::size_t signature_length = 64;
    // Signing a buffer with a loaded Ed25519 key has no failure but memory
    // running out, which nothing here could mend.
    if (!signing || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, signing.get()) != 1 ||
        EVP_DigestSign(md.get(), record.data() + 37, &signature_length, message.data(), message.size()) != 1 ||
        signature_length != 64)
        std::abort();
    return record;
}

Result<Key32> verify_join_record(std::span<const std::uint8_t> record, std::span<const std::uint8_t> handshake_hash,
                                 std::span<const std::uint8_t> device_public_key) {
    if (record.size() != kJoinRecordSize || std::memcmp(record.data(), kRecordMagic, 4) != 0 ||
        record[4] != kRecordVersion)
        return fail("relay membership record is invalid");
    Key32 group_key{};
    std::copy_n(record.begin() + 5, 32, group_key.begin());
    const Bytes message = membership_message(handshake_hash, device_public_key, group_key);
    Pkey verifying(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, group_key.data(), group_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!verifying || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, verifying.get()) != 1 ||
        EVP_DigestVerify(md.get(), record.data() + 37, 64, message.data(), message.size()) != 1)
        return fail("relay membership signature is invalid");
    return group_key;
}

Status Authenticated::verify(std::string_view own_device_id, std::string_view own_group_id_b64) const {
    if (type != "authenticated" || protocol != kProtocolName || version != kProtocolVersion)
        return fail("encrypted relay sent an invalid authentication reply");
    if (device_id != own_device_id) return fail("encrypted relay authenticated a different device");
    if (group_id_b64 != own_group_id_b64) return fail("encrypted relay registered a different group");
    auto id = parse_uuid(connection_id);
    if (!id) return unexpected(std::move(id).error().context("encrypted relay connection ID is invalid"));
    return {};
}

Result<noise::HandshakeState> relay_initiator(std::string_view auth_context,
                                              std::span<const std::uint8_t> static_private, const Key32& relay_key) {
    TRY_ASSIGN(Bytes prologue, noise_prologue(auth_context));
    noise::HandshakeConfig config;
    config.prologue = prologue;
    return noise::HandshakeState::initiator(static_private, relay_key, config);
}

Result<Bytes> finish_relay_handshake(noise::HandshakeState handshake, const GroupKey& group_key,
                                     std::span<const std::uint8_t> device_public_key) {
    const Key32 hash = handshake.handshake_hash();
    TRY_ASSIGN(noise::TransportState transport, std::move(handshake).into_transport());
    const auto record = group_key.join_record(hash, device_public_key);
    Bytes sealed(kSealedJoinRecordSize);
    TRY_ASSIGN(std::size_t n, transport.write_message(record, sealed));
    sealed.resize(n);
    return sealed;
}

}  // namespace corvane::relay::wire

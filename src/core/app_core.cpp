#include "core/app_core.hpp"

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "permissions/permissions.hpp"
#include "storage/migrate.hpp"

#include <algorithm>

namespace corvane::core {

namespace {

Error system_error(const boost::system::error_code& ec) { return Error(ec.message()); }

}  // namespace

AppCore::AppCore(Key, CoreOptions options, storage::StateStore store_in, storage::PersistedState state_in,
                 protocol::PrivateKey key, std::shared_ptr<asio::ip::udp::socket> udp_in,
                 std::uint16_t listening_port_in)
    : app(std::move(options.app)),
      store(std::move(store_in)),
      clock(std::move(options.clock)),
      executor(std::move(options.executor)),
      state(std::move(state_in)),
      static_key(std::make_shared<const protocol::PrivateKey>(key)),
      udp(std::move(udp_in)),
      listening_port(listening_port_in),
      udp_port(udp->local_endpoint().port()),
      relay_client(relay::RelayClient::create()),
      session_id(random_array<16>()) {}

Task<Result<CreatedCore>> AppCore::create(CoreOptions options) {
    auto store =
        options.data_dir ? storage::StateStore::in_directory(*options.data_dir) : storage::StateStore::create();
    if (!store) co_return unexpected(std::move(store).error());
    auto loaded = store->load_or_create();
    if (!loaded) co_return unexpected(std::move(loaded).error());
    storage::PersistedState saved = std::move(*loaded);

    if (storage::migrate_persisted_state(saved, input::display_topology())) {
        // Saved before any socket is bound, so a later failure keeps the migrated file.
        CO_TRY_STATUS(store->save(saved));
    }

    auto key = storage::decode_private_key(saved.device.private_key);
    if (!key) co_return unexpected(std::move(key).error());

    using asio::ip::tcp;
    using asio::ip::udp;
    boost::system::error_code ec;
    tcp::acceptor listener(options.executor);
    if (listener.open(tcp::v4(), ec); ec) co_return unexpected(system_error(ec));
    const auto bind_address = options.bind_address.value_or(asio::ip::address_v4::any());
    if (listener.bind(tcp::endpoint(bind_address, 0), ec); ec) co_return unexpected(system_error(ec));
    if (listener.listen(asio::socket_base::max_listen_connections, ec); ec) co_return unexpected(system_error(ec));
    auto listening = listener.local_endpoint(ec);
    if (ec) co_return unexpected(system_error(ec));

    auto socket = std::make_shared<udp::socket>(options.executor);
    if (socket->open(udp::v4(), ec); ec) co_return unexpected(system_error(ec));
    if (socket->bind(udp::endpoint(bind_address, 0), ec); ec) co_return unexpected(system_error(ec));
    (void)socket->local_endpoint(ec);
    if (ec) co_return unexpected(system_error(ec));

    auto core = std::make_shared<AppCore>(Key{}, std::move(options), std::move(*store), std::move(saved),
                                          std::move(*key), std::move(socket), listening.port());
    co_return CreatedCore{std::move(core), std::move(listener)};
}

void AppCore::set_error(std::string message) {
    log::warn("{}", message);
    runtime.with([&](RuntimeInternal& r) { r.last_error = std::move(message); });
    emit_snapshot();
}

// ---------------------------------------------------------------- accessors

DeviceIdentity AppCore::identity() const {
    return state.with([](const storage::PersistedState& s) { return s.device.identity; });
}

AppSettings AppCore::settings() const {
    auto out = state.with([](const storage::PersistedState& s) { return s.settings; });
    if (!permissions::READY.load(std::memory_order_acquire)) out.sharing_paused = true;
    return out;
}

bool AppCore::sharing_paused() const {
    if (!permissions::READY.load(std::memory_order_acquire)) return true;
    return state.with([](const storage::PersistedState& s) { return s.settings.sharing_paused; });
}

GroupMember AppCore::local_member() const {
    auto paused = sharing_paused();
    GroupMember me = group::member_from_identity(identity());
    me.paused = paused;
    return me;
}

std::optional<GroupState> AppCore::group_state() const {
    return state.with([](const storage::PersistedState& s) -> std::optional<GroupState> {
        if (!s.group) return std::nullopt;
        return s.group->state;
    });
}

std::optional<GroupPackage> AppCore::group_package() const {
    return state.with([](const storage::PersistedState& s) -> std::optional<GroupPackage> {
        if (!s.group) return std::nullopt;
        auto secret = base64url_decode(s.group->secret);
        if (!secret) return std::nullopt;
        return GroupPackage{s.group->state, std::move(*secret)};
    });
}

std::optional<Bytes> AppCore::group_secret() const {
    return state.with([](const storage::PersistedState& s) -> std::optional<Bytes> {
        if (!s.group) return std::nullopt;
        return base64url_decode(s.group->secret);
    });
}

std::vector<std::string> AppCore::group_member_ids() const {
    return state.with([&](const storage::PersistedState& s) {
        std::vector<std::string> ids;
        if (!s.group) return ids;
        for (const auto& m : s.group->state.members)
            if (m.id != s.device.identity.id) ids.push_back(m.id);
        return ids;
    });
}

bool AppCore::is_group_member(std::string_view device_id) const {
    return state.with([&](const storage::PersistedState& s) {
        return s.group && group::find_member(s.group->state.members, device_id);
    });
}

protocol::WireMessage AppCore::group_sync_of(GroupPackage package) const {
    return protocol::WireMessage(protocol::GroupSync{std::move(package), identity(), listening_port, udp_port});
}

std::optional<protocol::WireMessage> AppCore::group_sync_message() const {
    auto package = group_package();
    if (!package) return std::nullopt;
    return group_sync_of(std::move(*package));
}

DeviceCredentials AppCore::device_credentials() const {
    auto locked = state.lock();
    DeviceCredentials out{locked->device.identity, *static_key.read()};
    return out;
}

group::EffectivePolicy AppCore::internet_policy() const {
    return state.with(
        [](const storage::PersistedState& s) { return group::effective_policy(s.group ? &s.group->state : nullptr); });
}

namespace {

// The trust rule for one member of the saved group.
bool trusted(const storage::PersistedState& s, const GroupMember& m) {
    return m.id != s.device.identity.id && !group::is_removed(s.group->state.removed, m.public_key) &&
           group::identity_matches_key(m.id, m.public_key);
}

}  // namespace

std::optional<GroupMember> AppCore::trusted_member(std::string_view device_id) const {
    return state.with([&](const storage::PersistedState& s) -> std::optional<GroupMember> {
        if (!s.group) return std::nullopt;
        const GroupMember* m = group::find_member(s.group->state.members, device_id);
        if (!m || !trusted(s, *m)) return std::nullopt;
        return *m;
    });
}

bool AppCore::is_trusted_member_key(std::string_view device_id, std::span<const std::uint8_t> key) const {
    const std::string encoded = protocol::encode_key(key);
    return state.with([&](const storage::PersistedState& s) {
        if (!s.group) return false;
        const GroupMember* m = group::find_member(s.group->state.members, device_id);
        // The key comparison is cheap and fails first; the trust rule hashes.
        return m && m->public_key == encoded && trusted(s, *m);
    });
}

std::vector<TrustedPeer> AppCore::trusted_peers() const {
    return state.with([](const storage::PersistedState& s) {
        std::vector<TrustedPeer> out;
        if (!s.group) return out;
        for (const auto& m : s.group->state.members) {
            if (m.public_key == s.device.identity.public_key || !trusted(s, m)) continue;
            bool seen =
                std::any_of(out.begin(), out.end(), [&](const TrustedPeer& p) { return p.public_key == m.public_key; });
            if (!seen) out.push_back({m.id, m.public_key});
        }
        return out;
    });
}

void AppCore::note_relay_video_stream(std::string lease_id) {
    relay_video_lease.with([&](auto& slot) { slot = std::move(lease_id); });
}

void AppCore::note_group_change() {
    group_changes.fetch_add(1, std::memory_order_acq_rel);
    group_changes.notify_all();
}

Status AppCore::rotate_device_key() {
    TRY_STATUS(rotate_key(false));
    return {};
}

Result<KeyRotation> AppCore::rotate_device_key_outside_group() { return rotate_key(true); }

Result<KeyRotation> AppCore::rotate_key(bool only_outside_group) {
    TRY_ASSIGN(auto keys, protocol::generate_noise_keypair());
    {
        auto saved = state.lock();
        if (only_outside_group && saved->group) return KeyRotation::InGroup;
        storage::PersistedState copy = *saved;
        storage::set_device_keys(copy.device, keys);
        auto saved_ok = store.save(copy);
        if (!saved_ok) {
            secure_wipe(copy.device.private_key.data(), copy.device.private_key.size());
            return unexpected(std::move(saved_ok).error());
        }
        std::swap(*saved, copy);
        secure_wipe(copy.device.private_key.data(), copy.device.private_key.size());
        *static_key.write() = std::make_shared<const protocol::PrivateKey>(keys.private_key);
    }
    note_group_change();
    return KeyRotation::Rotated;
}

}  // namespace corvane::core

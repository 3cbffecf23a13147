#include "core/app_core.hpp"

#include "base/async/async.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/sockets.hpp"
#include "core/migrate.hpp"
#include "core/sockets.hpp"

#include <algorithm>

namespace corvane::core {

Task<Status> PeerTransport::keep_alive(std::string /*member_id*/) { co_return Status{}; }

namespace {

Error system_error(const boost::system::error_code& ec) { return Error(ec.message()); }

boost::asio::ip::address_v4 address_of(const std::optional<IpAddress>& ip) {
    if (!ip || ip->v6) return boost::asio::ip::address_v4::any();
    return boost::asio::ip::address_v4({ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]});
}

}  // namespace

void ListenerDeleter::operator()(Listener* listener) const noexcept { delete listener; }

Task<Status> Viewer::stream_to_viewer(protocol::SecureChannel&, protocol::VideoLease, ConnectionPath) {
    co_return fail("this computer has no screen to share");
}

AppCore::AppCore(Key, asio::any_io_executor executor, CoreOptions options, storage::StateStore store_in,
                 storage::PersistedState state_in, protocol::PrivateKey key, std::shared_ptr<const UdpSocket> udp_in,
                 std::uint16_t listening_port_in, std::uint16_t udp_port_in)
    : store(std::move(store_in)),
      clock(std::move(options.clock)),
      state(std::move(state_in)),
      static_key(std::make_shared<const protocol::PrivateKey>(key)),
      udp(std::move(udp_in)),
      listening_port(listening_port_in),
      udp_port(udp_port_in),
      session_id(random_array<16>()),
      services_(std::move(options.services)),
      executor_(std::make_unique<const asio::any_io_executor>(std::move(executor))) {}

AppCore::~AppCore() = default;

const asio::any_io_executor& AppCore::executor() const { return *executor_; }

namespace {

Task<void> keep_alive(std::shared_ptr<AppCore> self, std::function<Task<void>(AppCore&)> make) { co_await make(*self); }

}  // namespace

void AppCore::spawn(std::function<Task<void>(AppCore&)> make) {
    spawn_detached(executor(), keep_alive(shared_from_this(), std::move(make)));
}

Task<Result<CreatedCore>> AppCore::create(asio::any_io_executor executor, CoreOptions options) {
    if (!options.services.complete()) co_return fail("the core needs every one of its services");
    auto store =
        options.data_dir ? storage::StateStore::in_directory(*options.data_dir) : storage::StateStore::create();
    if (!store) co_return unexpected(std::move(store).error());
    auto loaded = store->load_or_create();
    if (!loaded) co_return unexpected(std::move(loaded).error());
    storage::PersistedState saved = std::move(*loaded);

    if (core::migrate_persisted_state(saved, options.services.input->display_topology())) {
        // Saved before any socket is bound, so a later failure keeps the migrated file.
        CO_TRY_STATUS(store->save(saved));
    }

    auto key = storage::decode_private_key(saved.device.private_key);
    if (!key) co_return unexpected(std::move(key).error());

    using boost::asio::ip::tcp;
    using boost::asio::ip::udp;
    boost::system::error_code ec;
    ListenerPtr listener(new Listener{tcp::acceptor(executor)});
    auto& acceptor = listener->acceptor;
    if (ec = open_closed_on_exec(acceptor, tcp::v4()); ec) co_return unexpected(system_error(ec));
    const auto bind_address = address_of(options.bind_address);
    if (acceptor.bind(tcp::endpoint(bind_address, 0), ec); ec) co_return unexpected(system_error(ec));
    if (acceptor.listen(boost::asio::socket_base::max_listen_connections, ec); ec)
        co_return unexpected(system_error(ec));
    auto listening = acceptor.local_endpoint(ec);
    if (ec) co_return unexpected(system_error(ec));

    auto socket = std::make_shared<UdpSocket>(UdpSocket{udp::socket(executor)});
    if (ec = open_closed_on_exec(socket->socket, udp::v4()); ec) co_return unexpected(system_error(ec));
    if (socket->socket.bind(udp::endpoint(bind_address, 0), ec); ec) co_return unexpected(system_error(ec));
    auto udp_local = socket->socket.local_endpoint(ec);
    if (ec) co_return unexpected(system_error(ec));

    auto core =
        std::make_shared<AppCore>(Key{}, std::move(executor), std::move(options), std::move(*store), std::move(saved),
                                  std::move(*key), std::move(socket), listening.port(), udp_local.port());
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

bool AppCore::is_own_device(std::string_view device_id) const {
    // The current id first: a rotation records the old id before it changes
    // the current one, so one of the two reads sees any id this process had.
    if (identity().id == device_id) return true;
    return former_ids_.with(
        [&](const std::vector<std::string>& ids) { return std::find(ids.begin(), ids.end(), device_id) != ids.end(); });
}

AppSettings AppCore::settings() const {
    auto out = state.with([](const storage::PersistedState& s) { return s.settings; });
    if (!permissions().ready()) out.sharing_paused = true;
    return out;
}

bool AppCore::sharing_paused() const {
    if (!permissions().ready()) return true;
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

Status AppCore::require_permissions() const {
    if (!permissions().ready()) return fail("Complete system permissions before using Corvane");
    return {};
}

protocol::PrivateKey AppCore::static_private_key() const {
    return static_key.with_read([](const auto& key) { return *key; });
}

void AppCore::note_discovery_active() { discovery_active.store(true, std::memory_order_release); }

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

bool trusted(const storage::PersistedState& s, const GroupMember& m) {
    return trust::is_trusted(s.group->state, s.device.identity.id, m);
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

std::optional<GroupMember> AppCore::member_with_key(std::string_view device_id,
                                                    std::span<const std::uint8_t> key) const {
    return state.with([&](const storage::PersistedState& s) -> std::optional<GroupMember> {
        const GroupMember* m =
            trust::trusted_member(s.group ? &s.group->state : nullptr, s.device.identity.id, device_id, key);
        if (!m) return std::nullopt;
        return *m;
    });
}

bool AppCore::is_trusted_member_key(std::string_view device_id, std::span<const std::uint8_t> key) const {
    return state.with([&](const storage::PersistedState& s) {
        return trust::trusted_member(s.group ? &s.group->state : nullptr, s.device.identity.id, device_id, key) !=
               nullptr;
    });
}

std::optional<trust::Refusal> AppCore::refusal_of(const protocol::WireMessage& message,
                                                  const trust::Sender& sender) const {
    const trust::Needs needs = trust::needs(message);
    // Gathered lock by lock before the saved state is read.
    std::optional<std::string> coordinator;
    if (needs.coordinator) coordinator = coordinator_id();
    std::optional<protocol::VideoLease> lease;
    if (needs.lease) lease = runtime.with_read([](const RuntimeInternal& r) { return r.video_lease; });
    return state.with([&](const storage::PersistedState& s) {
        const GroupState* group = s.group ? &s.group->state : nullptr;
        const trust::Facts facts{group, s.device.identity.id, std::move(coordinator), lease ? &*lease : nullptr,
                                 group::effective_policy(group).video};
        return trust::check(message, sender, facts);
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

void AppCore::clear_relay_video_stream(std::string_view lease_id) {
    relay_video_lease.with([&](std::optional<std::string>& record) {
        if (record == lease_id) record.reset();
    });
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

Status AppCore::commit_state(storage::PersistedState copy, Save save) {
    auto wipe = [&] { secure_wipe(copy.device.private_key.data(), copy.device.private_key.size()); };
    if (save == Save::OrDrop) {
        // Written first: nobody sees a change the disk does not hold.
        auto written = store.save(copy);
        if (!written) {
            wipe();
            return written;
        }
        state.with([&](storage::PersistedState& s) { s = copy; });
        wipe();
        relay().wake();
        return {};
    }
    // Published first: readers see the change at once, and the file, written
    // right after outside the state lock, never holds a state that was not
    // in memory.
    const bool same = state.with([&](storage::PersistedState& s) {
        if (s == copy) return true;
        s = copy;
        return false;
    });
    // The relay's wish follows the group and its settings.
    if (!same) relay().wake();
    if (same && save == Save::IfChanged) {
        wipe();
        return {};
    }
    auto written = store.save(copy);
    wipe();
    return written;
}

Result<KeyRotation> AppCore::rotate_key(bool only_outside_group) {
    TRY_ASSIGN(auto keys, protocol::generate_noise_keypair());
    {
        // Not update_state: a key pair that is not saved must never be used,
        // so a failed save changes nothing here.
        std::lock_guard one_change(change_mutex_);
        storage::PersistedState copy = state.with([](const storage::PersistedState& s) { return s; });
        if (only_outside_group && copy.group) return KeyRotation::InGroup;
        std::string old_id = copy.device.identity.id;
        storage::set_device_keys(copy.device, keys);
        auto saved_ok = store.save(copy);
        if (!saved_ok) {
            secure_wipe(copy.device.private_key.data(), copy.device.private_key.size());
            return unexpected(std::move(saved_ok).error());
        }
        former_ids_.with([&](std::vector<std::string>& ids) { ids.push_back(std::move(old_id)); });
        {
            auto saved = state.lock();
            std::swap(*saved, copy);
            *static_key.write() = std::make_shared<const protocol::PrivateKey>(keys.private_key);
        }
        secure_wipe(copy.device.private_key.data(), copy.device.private_key.size());
    }
    note_group_change();
    return KeyRotation::Rotated;
}

}  // namespace corvane::core

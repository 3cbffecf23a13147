#include "core/tests/core_fixture.hpp"

#include "base/random.hpp"
#include "core/sockets.hpp"

namespace corvane::core::testing {

FixedKey fixed_key(std::uint8_t seed) {
    FixedKey k;
    k.private_key.fill(seed);
    k.public_key = protocol::public_key_of(k.private_key).value();
    k.id = protocol::device_id_of_key(k.public_key);
    k.text = protocol::encode_key(k.public_key);
    return k;
}

PeerEndpoint discovered(const FixedKey& key, std::string name, IpAddress address, std::uint16_t tcp_port) {
    PeerEndpoint e;
    e.identity = DeviceIdentity{key.id, std::move(name), Platform::Linux, key.text};
    e.address = address;
    e.tcp_port = tcp_port;
    e.udp_port = static_cast<std::uint16_t>(tcp_port + 1);
    return e;
}

CoreFixture::CoreFixture() = default;

CoreFixture::~CoreFixture() {
    settle();
    hub->reset();
    cores.clear();
    listeners.clear();
    runtime.stop();
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
}

void CoreFixture::set_ready(bool ready) {
    for (const auto& p : permissions) p->set_ready(ready);
}

std::filesystem::path CoreFixture::fresh_dir() {
    auto dir = std::filesystem::temp_directory_path() / ("corvane-core-test-" + random_uuid_v4());
    dirs.push_back(dir);
    return dir;
}

CoreOptions CoreFixture::options_for(std::filesystem::path dir) {
    fakes::Neighbours neighbours;
    permissions.push_back(neighbours.permissions);
    return CoreOptions{Clock(time), std::move(dir), std::nullopt,
                       neighbours.services(std::make_shared<fakes::LoopbackTransport>(hub))};
}

Result<CreatedCore> CoreFixture::create(std::filesystem::path dir) {
    auto options = options_for(std::move(dir));
    auto transport = std::dynamic_pointer_cast<fakes::LoopbackTransport>(options.services.transport);
    auto& discovery = dynamic_cast<fakes::Discovery&>(*options.services.discovery);
    auto created = run(AppCore::create(runtime.executor(), std::move(options)));
    if (created) {
        transport->attach(created->core);
        discovery.on_start = [weak = std::weak_ptr<AppCore>(created->core)] {
            if (auto core = weak.lock()) core->note_discovery_active();
        };
    }
    return created;
}

CorePtr CoreFixture::make_core(std::string name, std::uint8_t seed) {
    auto dir = fresh_dir();
    if (seed != 0) {
        auto key = fixed_key(seed);
        storage::PersistedState s;
        s.device.identity = DeviceIdentity{key.id, name, Platform::Macos, key.text};
        s.device.private_key = protocol::encode_key(key.private_key);
        s.device.custom_name = true;
        auto store = storage::StateStore::in_directory(dir).value();
        EXPECT_TRUE(store.save(s));
    }
    auto created = create(dir);
    EXPECT_TRUE(created) << created.error().full();
    auto core = created->core;
    if (seed == 0) {
        core->state.with([&](storage::PersistedState& s) {
            s.device.identity.name = name;
            s.device.custom_name = true;
        });
    }
    listeners.push_back(std::move(created->listener));
    hub->attach(core);
    cores.push_back(core);
    return core;
}

void CoreFixture::group_together(const std::vector<CorePtr>& members) {
    GroupState group;
    group.id = "9a3e2b71-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
    group.name = "Quiet Harbour";
    group.revision = 1;
    for (const auto& c : members) group.members.push_back(group::member_from_identity(c->identity()));
    group.layout = default_layout_with_topology(group.members, std::nullopt);
    group.internet = group::new_group_policy(group.members.front().id);
    Bytes secret(32, 0x42);
    for (const auto& c : members) {
        ASSERT_TRUE(c->update_state([&](storage::PersistedState& s) -> Status {
            s.group = storage::PersistedGroup{group, base64url_encode(secret)};
            return {};
        }));
    }
}

void CoreFixture::settle() {
    run([]() -> Task<void> { co_return; }());
}

void GroupedPair::SetUp() {
    me = make_core("Me", 1);
    member = make_core("Member", 2);
    group_together({me, member});
}

bool GroupedPair::heartbeat_woken() { return run(me->heartbeat_wake.wait_for(me->clock, std::chrono::milliseconds(0))); }

std::size_t snapshots(const AppCore& core) { return record_of(core).count_events(kSnapshotEvent); }

storage::PersistedState in_memory(const AppCore& core) {
    return core.state.with([](const storage::PersistedState& s) { return s; });
}

storage::PersistedState saved_on_disk(const AppCore& core) {
    auto state = storage::StateStore::in_directory(core.store.path().parent_path())
                     .and_then([](const storage::StateStore& store) { return store.load_or_create(); });
    EXPECT_TRUE(state) << (state ? "" : state.error().full());
    return state ? *state : storage::PersistedState{};
}

}  // namespace corvane::core::testing

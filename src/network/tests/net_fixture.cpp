#include "network/tests/net_fixture.hpp"

#include "base/random.hpp"
#include "core/sockets.hpp"
#include "protocol/handshake.hpp"
#include "protocol/pipe.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::network::testing {

NetFixture::NetFixture() = default;

NetFixture::~NetFixture() {
    for (const auto& c : cores) c->quitting.store(true);
    runtime.stop();
    unstarted.clear();
    cores.clear();
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
}

CorePtr NetFixture::make_core(std::string name, std::uint8_t seed, bool start) {
    auto dir = std::filesystem::temp_directory_path() / ("corvane-net-test-" + random_uuid_v4());
    dirs.push_back(dir);
    EXPECT_TRUE(storage::StateStore::in_directory(dir).value().save(member_state(computer(seed, name), std::nullopt)));
    auto network = PeerNetwork::create();
    fakes::Neighbours neighbours;
    core::CoreOptions options{Clock(time), dir, IpAddress::v4(127, 0, 0, 1), neighbours.services(network)};
    auto created = run(core::AppCore::create(runtime.executor(), std::move(options)));
    EXPECT_TRUE(created) << created.error().full();
    auto c = created->core;
    network->attach(c);
    neighbours.discovery->on_start = [weak = std::weak_ptr<core::AppCore>(c)] {
        if (auto core = weak.lock()) core->note_discovery_active();
    };
    if (start) EXPECT_TRUE(c->start(std::move(created->listener)));
    else unstarted.emplace(c.get(), std::move(created->listener));
    cores.push_back(c);
    return c;
}

void NetFixture::group_together(const std::vector<CorePtr>& members, const std::vector<Computer>& others) {
    std::vector<DeviceIdentity> identities;
    for (const auto& c : members) identities.push_back(c->identity());
    for (const auto& o : others) identities.push_back(o.identity);
    const GroupState group = test_group(identities);
    const std::string secret = base64url_encode(Bytes(32, 0x5a));
    for (const auto& c : members) {
        ASSERT_TRUE(c->update_state([&](storage::PersistedState& s) -> Status {
            s.group = storage::PersistedGroup{group, secret};
            return {};
        }));
    }
}

PeerEndpoint NetFixture::endpoint_of(const CorePtr& c) const {
    PeerEndpoint e;
    e.identity = c->identity();
    e.address = IpAddress::v4(127, 0, 0, 1);
    e.tcp_port = c->listening_port;
    e.udp_port = c->udp_port;
    return e;
}

void NetFixture::meet(const CorePtr& seer, const CorePtr& seen) { seer->note_authenticated_peer(endpoint_of(seen)); }

void NetFixture::meet_and_settle(const CorePtr& seer, const CorePtr& seen) {
    meet(seer, seen);
    // The push from `seer` makes `seen` record it and push back; the push
    // back, recorded with its group, ends it.
    EXPECT_TRUE(eventually([&] {
        auto back = seer->endpoint(seen->identity().id);
        return back && back->group_id.has_value();
    })) << "the group pushes did not end";
    // Nothing waits on the clock now: the relay heartbeat task of each core
    // waits for its relay to connect.
    EXPECT_TRUE(eventually([&] { return time->sleepers() == 0; }));
}

namespace {

Task<std::optional<Result<protocol::AcceptedChannel>>> accept_one(asio::ip::tcp::acceptor& acceptor,
                                                                  protocol::PrivateKey key) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    co_return co_await protocol::accept(std::move(socket), std::move(key));
}

Task<std::optional<Result<protocol::AcceptedChannel>>> accept_pipe(relay::RelayPipe pipe, protocol::PrivateKey key) {
    co_return co_await protocol::accept_relay(std::move(pipe), std::move(key));
}

}  // namespace

ChannelPair NetFixture::open_pair(const Computer& peer, const CorePtr& c, bool over_relay) {
    auto strand = asio::make_strand(runtime.executor());
    const protocol::PrivateKey peer_key(peer.private_key);
    const auto core_key = c->static_private_key();
    if (over_relay) {
        auto [ours, theirs] = relay::make_pipe_pair();
        auto server = asio::co_spawn(strand, accept_pipe(std::move(theirs), core_key), asio::use_future);
        auto client = run(protocol::initiate_relay(std::move(ours), peer_key, c->identity().public_key));
        auto accepted = server.get();
        EXPECT_TRUE(client && *accepted);
        return ChannelPair{std::move(*client), std::move((*accepted)->channel), std::nullopt};
    }
    asio::ip::tcp::acceptor acceptor(strand, {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto server = asio::co_spawn(strand, accept_one(acceptor, core_key), asio::use_future);
    PeerEndpoint target{};
    target.identity = c->identity();
    target.address = IpAddress::v4(127, 0, 0, 1);
    target.tcp_port = acceptor.local_endpoint().port();
    auto client = run(protocol::initiate_with_timeout(target, peer_key, protocol::kHandshakeTimeout));
    auto accepted = server.get();
    EXPECT_TRUE(client && *accepted);
    auto local = client->transport().tcp()->local_endpoint();
    return ChannelPair{std::move(*client), std::move((*accepted)->channel),
                       SocketAddress{IpAddress::v4(127, 0, 0, 1), local.port()}};
}

std::future<Status> NetFixture::serve(const CorePtr& c, ChannelPair& pair, const Computer& peer) {
    return asio::co_spawn(asio::make_strand(runtime.executor()),
                          net(c).handle_secure_connection(std::move(pair.server), peer.public_key, pair.client_address),
                          asio::use_future);
}

std::string NetFixture::saved_text(const CorePtr& c) {
    std::ifstream in(c->store.path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> calls(const CorePtr& c, std::string_view what) { return record_of(*c).calls(what); }

}  // namespace corvane::network::testing

#include "lib/relay.hpp"

#include "base/async/async.hpp"
#include "core/app_core.hpp"
#include "relay/relay_client.hpp"

#include <mutex>

namespace corvane::lib {

namespace {

// The core as the relay client's host. It holds the core weakly: the core
// owns the client, whose tasks hold this host for the life of the process.
class CoreRelayHost final : public relay::RelayHost {
public:
    explicit CoreRelayHost(std::weak_ptr<core::AppCore> core) : core_(std::move(core)) {}

    std::string relay_url() const override {
        auto core = core_.lock();
        return core ? core->relay_url() : std::string();
    }
    bool relay_wanted() const override {
        auto core = core_.lock();
        return core && core->relay_wanted();
    }
    std::optional<Bytes> group_secret() const override {
        auto core = core_.lock();
        return core ? core->group_secret() : std::nullopt;
    }
    relay::DeviceCredentials device_credentials() const override {
        auto core = core_.lock();
        if (!core) return {};
        auto credentials = core->device_credentials();
        return {std::move(credentials.identity), *credentials.private_key};
    }
    std::vector<relay::TrustedPeer> trusted_peers() const override {
        std::vector<relay::TrustedPeer> peers;
        if (auto core = core_.lock())
            for (auto& peer : core->trusted_peers())
                peers.push_back({std::move(peer.device_id), std::move(peer.public_key)});
        return peers;
    }
    // A core that is gone counts as quitting: the client's tasks then end.
    bool is_quitting() const override {
        auto core = core_.lock();
        return !core || core->is_quitting();
    }
    std::uint64_t group_changes() const override {
        auto core = core_.lock();
        return core ? core->group_changes.load(std::memory_order_acquire) : 0;
    }
    // The client calls it on every change of its status, among others.
    void publish_snapshot() override {
        if (auto core = core_.lock()) {
            core->relay().status_changes().notify();
            core->emit_snapshot();
        }
    }
    Task<void> relay_incoming_pipe(relay::IncomingPipe incoming) override {
        if (auto core = core_.lock()) core->relay_incoming_pipe(std::move(incoming.peer), std::move(incoming.pipe));
        co_return;
    }
    void relay_session_ready(const std::string& peer_id) override {
        if (auto core = core_.lock()) core->relay_session_ready(peer_id);
    }
    void relay_presence_changed(const std::string& peer_id, bool present) override {
        if (auto core = core_.lock()) core->relay_presence_changed(peer_id, present);
    }
    void relay_network_changed(const relay::NetworkChange& change) override {
        auto core = core_.lock();
        if (!core) return;
        core::NetworkChange seen;
        if (std::holds_alternative<relay::Resumed>(change)) seen.resumed = true;
        else seen.lost_address = std::get<relay::InterfacesChanged>(change).lost_address;
        core->relay_network_changed(seen);
    }
    void drop_relay_path(const std::string& peer_id) override {
        if (auto core = core_.lock()) core->transport().drop_path(peer_id, core::ConnectionPath::Relay);
    }

private:
    std::weak_ptr<core::AppCore> core_;
};

core::RelayConnectionStatus status_of(relay::RelayConnectionStatus status) {
    switch (status) {
        case relay::RelayConnectionStatus::Disabled: return core::RelayConnectionStatus::Disabled;
        case relay::RelayConnectionStatus::Connecting: return core::RelayConnectionStatus::Connecting;
        case relay::RelayConnectionStatus::Connected: return core::RelayConnectionStatus::Connected;
        case relay::RelayConnectionStatus::Error: return core::RelayConnectionStatus::Error;
    }
    return core::RelayConnectionStatus::Disabled;
}

class RelayService final : public core::Relay {
public:
    // Goes with the core: its host now answers quitting, which a task waiting
    // until the relay is wanted must see to end.
    ~RelayService() override { wake(); }

    void attach(const std::shared_ptr<core::AppCore>& core) {
        std::lock_guard lock(mutex_);
        if (client_) return;
        client_ = relay::RelayClient::create({core->executor(), core->clock});
        host_ = std::make_shared<CoreRelayHost>(core);
    }

    void start() override {
        if (auto [client, host] = bound(); client) client->start(std::move(host));
    }
    core::RelayConnectionStatus status() const override {
        auto client = bound().first;
        return client ? status_of(client->status()) : core::RelayConnectionStatus::Disabled;
    }
    std::optional<std::string> last_error() const override {
        auto client = bound().first;
        return client ? client->last_error() : std::nullopt;
    }
    bool is_peer_online(std::string_view device_id) const override {
        auto client = bound().first;
        return client && client->is_peer_online(device_id);
    }
    std::vector<std::string> online_peer_ids() const override {
        auto client = bound().first;
        return client ? client->online_peer_ids() : std::vector<std::string>{};
    }
    Task<Result<relay::RelayPipe>> open_pipe(std::string device_id, bool urgent) override {
        auto client = bound().first;
        if (!client) co_return fail("the Internet relay is not connected");
        co_return co_await client->open_pipe(std::move(device_id), urgent);
    }
    void wake() override {
        if (auto client = bound().first) client->wake();
    }

private:
    std::pair<std::shared_ptr<relay::RelayClient>, std::shared_ptr<CoreRelayHost>> bound() const {
        std::lock_guard lock(mutex_);
        return {client_, host_};
    }

    mutable std::mutex mutex_;
    std::shared_ptr<relay::RelayClient> client_;
    std::shared_ptr<CoreRelayHost> host_;
};

}  // namespace

BoundRelay internet_relay() {
    auto service = std::make_shared<RelayService>();
    std::weak_ptr<RelayService> weak = service;
    return {service, [weak](const std::shared_ptr<core::AppCore>& core) {
                if (auto s = weak.lock()) s->attach(core);
            }};
}

}  // namespace corvane::lib

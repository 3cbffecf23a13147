// corvane_discovery_node: real LAN discovery over an in-memory host, for the
// multi-host tests and benchmarks. It listens for secure pings, and prints one
// line per event on standard output:
//   ready <id> tcp=<port>
//   peer <id> <name> <address>:<tcp> udp=<udp> group=<id|-> after=<ms since start>
//   heartbeat <id> paused=<0|1|-> displays=<n>
//   error <text> / cleared <prefix>
// Options: --name NAME --seed N [--no-beacons] [--paused] [--displays N]
//          [--group ID NAME] [--member SEED]...
// It ends on SIGTERM or SIGINT.

#include "base/log.hpp"
#include "core/group.hpp"
#include "discovery/lan.hpp"
#include "discovery/tests/identities.hpp"
#include "discovery/tests/memory_host.hpp"
#include "protocol/messaging.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <csignal>
#include <cstdio>
#include <map>

using namespace corvane;
using namespace corvane::discovery;

namespace {

const auto kStarted = std::chrono::steady_clock::now();

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class NodeHost final : public testing::MemoryHost {
public:
    using MemoryHost::MemoryHost;

    void note_discovered_peer(PeerEndpoint e) override {
        auto id = e.identity.id;
        auto place = socket_address_text(e.address, e.tcp_port);
        std::string line = fmt::format("peer {} {} {} udp={} group={}", id, e.identity.name, place, e.udp_port,
                                       e.group_id.value_or("-"));
        MemoryHost::note_discovered_peer(std::move(e));
        if (!peer(id)) return;  // own or refused
        std::lock_guard l(printed_mutex_);
        if (printed_[id] == line) return;
        printed_[id] = line;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStarted);
        say(fmt::format("{} after={}", line, ms.count()));
    }
    void apply_authenticated_heartbeat(const std::string& id, std::optional<bool> member_paused,
                                       std::vector<DisplayInfo> list) override {
        say(fmt::format("heartbeat {} paused={} displays={}", id, member_paused ? (*member_paused ? "1" : "0") : "-",
                        list.size()));
        MemoryHost::apply_authenticated_heartbeat(id, member_paused, std::move(list));
    }
    void set_error(std::string message) override {
        say("error " + message);
        MemoryHost::set_error(std::move(message));
    }
    void clear_error_prefix(std::string_view prefix) override {
        bool had = error_copy().has_value();
        MemoryHost::clear_error_prefix(prefix);
        if (had && !error_copy()) say("cleared " + std::string(prefix));
    }

private:
    std::mutex printed_mutex_;
    std::map<std::string, std::string> printed_;
};

// Answers pings: members get this computer's displays and pause flag.
Task<void> answer(std::shared_ptr<NodeHost> host, asio::ip::tcp::socket socket) {
    auto accepted = co_await protocol::accept(std::move(socket), host->static_key());
    if (!accepted) co_return;
    auto id = protocol::device_id_of_key(accepted->initiator_key);
    bool member = false;
    if (auto g = host->group())
        for (const auto& m : g->members) member = member || m.id == id;
    while (true) {
        auto message = co_await accepted->channel.receive_wire();
        if (!message || !*message) co_return;
        auto* ping = std::get_if<protocol::Ping>(&**message);
        if (!ping) co_return;
        auto pong = member ? protocol::answer_ping(*ping, host->displays, host->sharing_paused())
                           : protocol::answer_ping(*ping, {}, std::nullopt);
        if (!co_await accepted->channel.send_wire(protocol::WireMessage(pong))) co_return;
    }
}

Task<void> listen(std::shared_ptr<NodeHost> host, std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    while (!host->quitting()) {
        boost::system::error_code ec;
        auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) continue;
        spawn_detached(acceptor->get_executor(), answer(host, std::move(socket)));
    }
}

int usage() {
    std::fputs(
        "usage: corvane_discovery_node --name NAME --seed N [--no-beacons] [--paused] [--displays N] "
        "[--group ID NAME] [--member SEED]...\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    log::init();
    std::string name = "Node";
    int seed = 0, displays = 1;
    bool beacons = true, paused = false;
    std::optional<GroupState> group;
    std::vector<int> members;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--name") name = next();
        else if (a == "--seed") seed = std::atoi(next().c_str());
        else if (a == "--displays") displays = std::atoi(next().c_str());
        else if (a == "--no-beacons") beacons = false;
        else if (a == "--paused") paused = true;
        else if (a == "--member") members.push_back(std::atoi(next().c_str()));
        else if (a == "--group") {
            group.emplace();
            group->id = next();
            group->name = next();
        } else return usage();
    }
    if (seed <= 0 || seed > 255) return usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Runtime runtime(2);
    protocol::Key32 secret{};
    secret.fill(static_cast<std::uint8_t>(seed));
    auto me = testing::identity(static_cast<std::uint8_t>(seed), name);
    auto host = std::make_shared<NodeHost>(me, protocol::PrivateKey(secret), runtime.executor(), Clock());
    host->paused = paused;
    for (int d = 0; d < displays; ++d) {
        DisplayInfo info;
        info.id = std::to_string(d + 1);
        info.name = "Display " + info.id;
        info.offset_x = d;
        info.width = 1920;
        info.height = 1080;
        info.primary = d == 0;
        host->displays.push_back(info);
    }
    if (group) {
        group->members.push_back(core::group::member_from_identity(me));
        for (int m : members)
            group->members.push_back(
                core::group::member_from_identity(testing::identity(static_cast<std::uint8_t>(m))));
        host->saved_group = group;
    }
    host->ping_fn = [host](PeerEndpoint e, std::vector<DisplayInfo> list,
                           std::optional<bool> flag) -> Task<Result<protocol::Heartbeat>> {
        co_return co_await protocol::ping(std::move(e), host->static_key(), std::move(list), flag);
    };

    auto acceptor =
        std::make_shared<asio::ip::tcp::acceptor>(runtime.executor(), asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    host->tcp = acceptor->local_endpoint().port();
    host->udp = static_cast<std::uint16_t>(host->tcp + 1);
    spawn_detached(runtime.executor(), listen(host, acceptor));

    Options options;
    options.beacons = beacons;
    auto discovery = Discovery::start(host, std::move(options));
    if (!discovery) {
        say("error " + discovery.error().full());
        return 1;
    }
    say(fmt::format("ready {} tcp={}", me.id, host->tcp));

    int sig = 0;
    sigwait(&signals, &sig);
    host->quit = true;
    host->wakeup.notify();
    (*discovery)->shutdown();
    discovery->reset();
    boost::system::error_code ignored;
    acceptor->close(ignored);
    runtime.stop();
    return 0;
}

#include "base/log.hpp"
#include "discovery/lan.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace corvane::discovery {

namespace {

constexpr auto kHeartbeatPeriod = std::chrono::seconds(4);
constexpr auto kStaleAfter = std::chrono::seconds(90);

struct Probe {
    PeerEndpoint endpoint;
    bool member = false;
};

struct Outcome {
    Probe probe;
    Result<protocol::Heartbeat> result;
};

// Probes started together; the pass waits for all of them.
struct Collector {
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::size_t running = 0;
    Notify done;
};

Task<void> run_probe(std::shared_ptr<Host> host, std::shared_ptr<Collector> collector, Probe probe,
                     protocol::PrivateKey key, std::vector<DisplayInfo> displays, std::optional<bool> paused) {
    std::optional<Outcome> outcome;
    try {
        auto result = co_await host->ping(probe.endpoint, key, std::move(displays), paused);
        outcome.emplace(Outcome{std::move(probe), std::move(result)});
    } catch (...) {
        // A probe that ended abnormally is ignored.
    }
    bool last;
    {
        std::lock_guard lock(collector->mutex);
        if (outcome) collector->outcomes.push_back(std::move(*outcome));
        last = --collector->running == 0;
    }
    if (last) collector->done.notify();
}

// This computer's displays, applied to its own layout node.
std::vector<DisplayInfo> refresh_own_displays(Host& host, const std::string& self_id) {
    auto displays = host.local_displays();
    if (auto applied = host.apply_display_topology(self_id, displays); !applied)
        log::debug("could not refresh local display topology: {:#}", applied.error());
    return displays;
}

// Every place of each member, and the strangers in this computer's own
// networks that the plain probes choose this pass (so that no advertisement
// can point every computer at a third host).
std::vector<Probe> choose_probes(Host& host, const std::vector<PeerEndpoint>& endpoints,
                                 const LocalNetworks& networks, PlainProbes& plain, MonoTime now) {
    std::vector<Probe> probes;
    std::vector<PeerEndpoint> strangers;
    const auto group = host.group();
    for (const auto& e : endpoints) {
        const bool member = group && std::any_of(group->members.begin(), group->members.end(),
                                                 [&](const GroupMember& m) { return m.id == e.identity.id; });
        if (member) {
            for (auto& target : host.member_probe_targets(e.identity.id)) probes.push_back({std::move(target), true});
        } else if (in_local_networks(e.address, networks)) {
            strangers.push_back(e);
        }
    }
    for (auto& e : plain.choose(std::move(strangers), now)) probes.push_back({std::move(e), false});
    return probes;
}

// Runs the probes side by side; members hear this computer's displays and
// pause flag, strangers nothing of it.
Task<std::vector<Outcome>> run_probes(std::shared_ptr<Host> host, std::vector<Probe> probes,
                                      const std::vector<DisplayInfo>& displays, bool paused) {
    auto collector = std::make_shared<Collector>();
    collector->running = probes.size();
    const auto key = host->static_key();
    auto ex = host->executor();
    for (auto& p : probes) {
        const bool member = p.member;
        spawn_detached(ex, run_probe(host, collector, std::move(p), key, member ? displays : std::vector<DisplayInfo>{},
                                     member ? std::optional<bool>(paused) : std::nullopt));
    }
    if (!probes.empty()) co_await collector->done.wait();
    std::lock_guard lock(collector->mutex);
    co_return std::move(collector->outcomes);
}

// What the answers tell: strangers alive, members authenticated on the LAN
// with their heartbeat; a member that answered at none of its places and
// was fresh on the LAN has failed there, and leaves it for the relay when
// that may carry it.
void settle(Host& host, std::vector<Outcome> outcomes, PlainProbes& plain, MonoTime started) {
    std::set<std::string> answered, failed;
    for (auto& o : outcomes) {
        const auto& id = o.probe.endpoint.identity.id;
        if (!o.result) {
            log::debug("heartbeat probe of {} at {} failed: {:#}", id, o.probe.endpoint.address.to_string(),
                       o.result.error());
            if (o.probe.member) failed.insert(id);
            else plain.failed(id, started);
            continue;
        }
        if (!o.probe.member) {
            plain.answered(id);
            host.mark_peer_alive(id, o.result->latency_ms);
            continue;
        }
        answered.insert(id);
        if (host.mark_lan_authenticated(id, o.probe.endpoint.main_place(), o.result->latency_ms))
            host.apply_authenticated_heartbeat(id, o.result->sharing_paused, std::move(o.result->displays));
    }
    for (const auto& id : failed) {
        if (answered.contains(id) || !host.is_lan_fresh(id)) continue;
        host.record_lan_failure(id);
        if (host.internet_fallback_enabled() && host.relay_peer_online(id)) host.drop_lan_path(id);
    }
}

}  // namespace

Task<void> heartbeat_pass(std::shared_ptr<Host> host, const LocalNetworks& networks, PlainProbes& plain) {
    auto endpoints = host->peers();
    if (endpoints.empty()) co_return;
    const auto displays = refresh_own_displays(*host, host->identity().id);
    const bool paused = host->sharing_paused();
    const auto started = host->clock().mono();
    auto probes = choose_probes(*host, endpoints, networks, plain, started);
    auto outcomes = co_await run_probes(host, std::move(probes), displays, paused);
    settle(*host, std::move(outcomes), plain, started);
    host->emit_snapshot();
}

Task<void> run_heartbeat(std::shared_ptr<Host> host, InterfaceReader interfaces) {
    auto clock = host->clock();
    auto next = clock.mono();  // the first tick at once
    PlainProbes plain;
    while (true) {
        // The next tick or a wake-up, whichever comes first.
        while (clock.mono() < next) {
            if (co_await host->heartbeat_wakeup().wait_until(clock, next)) break;
            if (host->quitting()) break;
        }
        if (host->quitting()) co_return;
        auto now = clock.mono();
        // Missed ticks are skipped; the grid stays.
        while (next <= now) next += kHeartbeatPeriod;
        co_await heartbeat_pass(host, local_networks(interfaces().value_or(std::vector<InterfaceAddress>{})), plain);
    }
}

void prune_stale_peers(Host& host) {
    auto now = host.clock().mono();
    host.remove_peers_if([now](const PeerEndpoint& e) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - e.last_seen) >= kStaleAfter;
    });
}

}  // namespace corvane::discovery

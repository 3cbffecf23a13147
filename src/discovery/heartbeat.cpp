#include "base/log.hpp"
#include "discovery/lan.hpp"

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

}  // namespace

Task<void> heartbeat_pass(std::shared_ptr<Host> host, const LocalNetworks& networks, PlainProbes& plain) {
    auto endpoints = host->peers();
    if (endpoints.empty()) co_return;
    auto me = host->identity();
    auto displays = host->local_displays();
    if (auto applied = host->apply_display_topology(me.id, displays); !applied)
        log::debug("could not refresh local display topology: {:#}", applied.error());
    bool paused = host->sharing_paused();
    auto key = host->static_key();

    std::vector<Probe> probes;
    std::vector<PeerEndpoint> strangers;
    for (const auto& e : endpoints) {
        auto group = host->group();
        bool member = false;
        if (group)
            for (const auto& m : group->members) member = member || m.id == e.identity.id;
        if (member) {
            for (auto& target : host->member_probe_targets(e.identity.id)) probes.push_back({std::move(target), true});
        } else if (in_local_networks(e.address, networks)) {
            // A plain probe goes only into this computer's own networks, so
            // that no advertisement can point every computer at a third host.
            strangers.push_back(e);
        }
    }
    const auto started = host->clock().mono();
    for (auto& e : plain.choose(std::move(strangers), started)) probes.push_back({std::move(e), false});
    auto collector = std::make_shared<Collector>();
    collector->running = probes.size();
    auto ex = host->executor();
    for (auto& p : probes) {
        bool member = p.member;
        spawn_detached(ex, run_probe(host, collector, std::move(p), key, member ? displays : std::vector<DisplayInfo>{},
                                     member ? std::optional<bool>(paused) : std::nullopt));
    }
    if (!probes.empty()) co_await collector->done.wait();

    std::set<std::string> answered, failed;
    std::vector<Outcome> outcomes;
    {
        std::lock_guard lock(collector->mutex);
        outcomes = std::move(collector->outcomes);
    }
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
            host->mark_peer_alive(id, o.result->latency_ms);
            continue;
        }
        answered.insert(id);
        if (host->mark_lan_authenticated(id, o.probe.endpoint.main_place(), o.result->latency_ms))
            host->apply_authenticated_heartbeat(id, o.result->sharing_paused, std::move(o.result->displays));
    }
    for (const auto& id : failed) {
        // Members that were not fresh on the LAN are left alone.
        if (answered.contains(id) || !host->is_lan_fresh(id)) continue;
        host->record_lan_failure(id);
        if (host->internet_fallback_enabled() && host->relay_peer_online(id)) host->drop_lan_path(id);
    }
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

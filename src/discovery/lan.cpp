#include "discovery/lan.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvane::discovery {

namespace {

constexpr auto kBrowseRenewal = std::chrono::seconds(10);
constexpr auto kInterfaceCheck = std::chrono::seconds(2);
// While nothing is published, a publication is tried again this often.
constexpr auto kPublishRetry = std::chrono::seconds(10);
constexpr auto kPrunePeriod = std::chrono::seconds(20);
// A manual clock moves without waking anyone: look at it again soon.
constexpr auto kManualPoll = std::chrono::milliseconds(2);

// A renewal that failed is tried again this long after.
constexpr auto kRenewalRetry = std::chrono::seconds(1);

std::string addresses_text(const std::vector<IpAddress>& addresses) {
    std::string out = "[";
    for (const auto& a : addresses) out += (out.size() > 1 ? ", " : "") + a.to_string();
    return out + "]";
}
std::string addresses_text(const std::vector<InterfaceAddress>& addresses) {
    std::vector<IpAddress> plain;
    for (const auto& a : addresses) plain.push_back(a.address);
    return addresses_text(plain);
}

}  // namespace

std::chrono::milliseconds browse_wait(MonoTime now, MonoTime last_check, MonoTime last_browse) {
    using std::chrono::ceil, std::chrono::milliseconds;
    const auto check = ceil<milliseconds>(last_check + kInterfaceCheck - now);
    auto renewal = ceil<milliseconds>(last_browse + kBrowseRenewal - now);
    if (renewal <= milliseconds(0)) renewal = kRenewalRetry;
    return std::max(milliseconds(1), std::min(check, renewal));
}

struct Discovery::State {
    std::weak_ptr<Host> host;
    Options options;

    // The discovery handle: the responder, the resolved-name map and whether
    // it was shut down. Publications hold it from unregister to register.
    std::mutex handle_mutex;
    std::unique_ptr<Responder> responder;
    std::map<std::string, std::string> resolved;
    bool shut = false;

    // Queued publication jobs, run one at a time by the publisher thread.
    std::mutex jobs_mutex;
    std::condition_variable jobs_changed;
    std::size_t jobs = 0;
    bool stopping = false;
    MonoTime last_publication{};
    std::optional<std::vector<InterfaceAddress>> last_interfaces;

    std::thread publisher, browser, pruner;

    // The daemon's absence goes to the error slot (and so to the log) once
    // until it is back, not at every retry of the publication.
    std::atomic<bool> daemon_missing_told{false};
    void tell_daemon_missing(Host& h) {
        if (!daemon_missing_told.exchange(true)) h.set_error(std::string(kDaemonMissing));
    }

    void queue_publication() {
        {
            std::lock_guard lock(jobs_mutex);
            if (stopping) return;
            ++jobs;
        }
        jobs_changed.notify_all();
    }

    void publisher_loop() {
        name_this_thread("corvane-publish");
        std::unique_lock lock(jobs_mutex);
        while (true) {
            jobs_changed.wait(lock, [&] { return stopping || jobs > 0; });
            if (stopping) return;
            --jobs;
            lock.unlock();
            if (auto h = host.lock()) publish(*h);
            lock.lock();
        }
    }

    void publish(Host& h) {
        auto identity = h.identity();
        auto group = advertised_group(h.group());
        auto ad = advertisement(identity, h.tcp_port(), h.udp_port(), group, h.sharing_paused());
        {
            std::lock_guard lock(jobs_mutex);
            last_publication = h.clock().mono();
        }
        auto interfaces = options.interfaces();
        if (!interfaces) {
            h.set_error(std::string(kAddressesUnreadable) + interfaces.error().message());
            return;
        }
        {
            std::lock_guard lock(jobs_mutex);
            last_interfaces = *interfaces;
        }
        auto addresses = published_addresses(*interfaces);
        if (addresses.empty()) {
            h.set_error(std::string(kNoUsableAddress));
            return;
        }
        std::lock_guard lock(handle_mutex);
        if (shut || !responder) return;
        auto published = responder->publish(ad, addresses);
        if (!published) h.set_error(std::string(kAdvertisementFailed) + published.error().message());
        else if (*published == PublishState::WaitingForDaemon) tell_daemon_missing(h);
        else log::debug("advertising {} on {} at {}", ad.instance, ad.host_name, addresses_text(addresses));
    }

    // Interfaces changed, or nothing is published yet: publish again.
    void check_publication(Host& h, MonoTime& last_check) {
        auto now = h.clock().mono();
        if (now - last_check < kInterfaceCheck) return;
        last_check = now;
        bool unpublished, due;
        std::optional<std::vector<InterfaceAddress>> before;
        {
            std::lock_guard lock(handle_mutex);
            if (shut || !responder) return;
            unpublished = !responder->established();
        }
        {
            std::lock_guard lock(jobs_mutex);
            due = jobs == 0 && now - last_publication >= kPublishRetry;
            before = last_interfaces;
        }
        auto current = options.interfaces();
        bool changed = current && before && published_addresses(*current) != published_addresses(*before);
        if (changed || (unpublished && due)) queue_publication();
    }

    void browse_loop(MonoTime started) {
        name_this_thread("corvane-mdns");
        MonoTime last_browse = started, last_check = started;
        while (true) {
            auto h = host.lock();
            if (!h || h->quitting()) return;
            {
                std::lock_guard lock(jobs_mutex);
                if (stopping) return;
            }
            Responder* r;
            {
                std::lock_guard lock(handle_mutex);
                if (shut || !responder) return;
                r = responder.get();
            }
            // The responder lives until this thread has been joined. It
            // sleeps until an answer or the next check is due; shutting the
            // responder down wakes it.
            auto event = r->next_event(h->clock().is_manual() ? std::chrono::milliseconds(5)
                                                              : browse_wait(h->clock().mono(), last_check, last_browse));
            if (event) handle(*h, *event);
            check_publication(*h, last_check);
            if (h->clock().mono() - last_browse >= kBrowseRenewal) {
                // Under the handle's lock: the renewal uses what shutdown frees.
                std::lock_guard lock(handle_mutex);
                if (shut || !responder) return;
                if (auto renewed = responder->renew_browse(); renewed) last_browse = h->clock().mono();
                else log::debug("could not restart the discovery query: {}", renewed.error());
            }
        }
    }

    void handle(Host& h, const BrowseEvent& event) {
        const auto& s = event.service;
        if (event.kind == BrowseEvent::Kind::Removed) {
            std::optional<std::string> id;
            {
                std::lock_guard lock(handle_mutex);
                if (auto it = resolved.find(s.full_name); it != resolved.end()) {
                    id = it->second;
                    resolved.erase(it);
                }
            }
            if (id) log::debug("discovery service removed for {}; retaining heartbeat endpoint", *id);
            return;
        }
        auto networks = local_networks(options.interfaces().value_or(std::vector<InterfaceAddress>{}));
        auto endpoint = endpoint_from_service(s, networks, h.clock().mono());
        if (!endpoint) {
            log::debug("ignored incomplete discovery response for {} with addresses {} ({})", s.full_name,
                       addresses_text(s.addresses), endpoint.error());
            return;
        }
        log::debug("discovered {} at {}:{} (UDP {})", endpoint->identity.name, endpoint->address.to_string(),
                   endpoint->tcp_port, endpoint->udp_port);
        {
            std::lock_guard lock(handle_mutex);
            if (!shut) resolved[s.full_name] = endpoint->identity.id;
        }
        // No sign of life: a computer gone without a goodbye stays in the
        // daemon's cache long after it fell silent.
        if (event.repeated) return;
        h.note_discovered_peer(std::move(*endpoint));
    }

    // Sleeps until `until` by the host's clock; false when stopping came first.
    bool sleep_until(const Clock& clock, MonoTime until) {
        std::unique_lock lock(jobs_mutex);
        while (!stopping && clock.mono() < until) {
            auto left = until - clock.mono();
            if (clock.is_manual() && left > kManualPoll) left = kManualPoll;
            jobs_changed.wait_for(lock, left);
        }
        return !stopping;
    }

    // The first prune 20 s after `started`, then every 20 s.
    void prune_loop(Clock clock, MonoTime started) {
        name_this_thread("corvane-prune");
        auto next = started + kPrunePeriod;
        for (; sleep_until(clock, next); next += kPrunePeriod) {
            auto h = host.lock();
            if (!h || h->quitting()) return;
            prune_stale_peers(*h);
            h->emit_snapshot();
        }
    }
};

Result<std::unique_ptr<Discovery>> Discovery::start(const std::shared_ptr<Host>& host, Options options) {
    auto state = std::make_shared<State>();
    state->host = host;
    state->options = std::move(options);
    std::weak_ptr<State> weak_state = state;
    std::weak_ptr<Host> weak_host = host;
    ResponderEvents events;
    events.published = [weak_host, weak_state](const std::string& name) {
        log::debug("mDNS advertisement {} is published", name);
        if (auto s = weak_state.lock()) s->daemon_missing_told = false;
        if (auto h = weak_host.lock())
            for (auto prefix : {kAddressesUnreadable, kNoUsableAddress, kAdvertisementFailed, kDaemonMissing})
                h->clear_error_prefix(prefix);
    };
    events.daemon_missing = [weak_host, weak_state] {
        auto h = weak_host.lock();
        auto s = weak_state.lock();
        if (h && s) s->tell_daemon_missing(*h);
    };
    // The daemon is back: publish what the host says now.
    events.daemon_running = [weak_state] {
        if (auto s = weak_state.lock()) {
            s->daemon_missing_told = false;
            s->queue_publication();
        }
    };
    events.failed = [weak_host](const std::string& reason) {
        if (auto h = weak_host.lock()) h->set_error(std::string(kAdvertisementFailed) + reason);
    };
    auto responder = state->options.responder(std::move(events));
    if (!responder) return unexpected(std::move(responder).error().context("could not start local discovery"));
    {
        std::lock_guard lock(state->handle_mutex);
        state->responder = std::move(*responder);
    }
    // Dropped on a failure below, it ends the threads already started.
    std::unique_ptr<Discovery> discovery(new Discovery(state));
    TRY_STATUS(start_thread(state->publisher, [s = state] { s->publisher_loop(); }));
    state->queue_publication();
    host->mark_discovery_active();
    auto clock = host->clock();
    auto started = clock.mono();
    TRY_STATUS(start_thread(state->browser, [s = state, started] { s->browse_loop(started); }));
    if (state->options.beacons)
        spawn_detached(host->executor(), run_lan_beacons(host, state->options.beacon_port, state->options.interfaces));
    spawn_detached(host->executor(), run_heartbeat(host, state->options.interfaces));
    TRY_STATUS(start_thread(state->pruner, [s = state, clock, started] { s->prune_loop(clock, started); }));
    return discovery;
}

void Discovery::refresh() { state_->queue_publication(); }

void Discovery::shutdown() {
    std::array<std::thread, 3> threads;
    {
        std::lock_guard lock(state_->handle_mutex);
        if (!state_->shut) {
            state_->shut = true;
            state_->resolved.clear();
            if (state_->responder) {
                state_->responder->unpublish();
                state_->responder->shutdown();
            }
        }
        // One caller joins them.
        threads = {std::move(state_->publisher), std::move(state_->browser), std::move(state_->pruner)};
    }
    {
        std::lock_guard lock(state_->jobs_mutex);
        state_->stopping = true;
    }
    state_->jobs_changed.notify_all();
    // Each may hold the host, and through it the core, for a moment: once
    // this returns, none does. The last reference may go on one of them.
    for (auto& t : threads) join_unless_self(t);
}

Discovery::~Discovery() { shutdown(); }

std::optional<std::string> Discovery::registered_name() {
    std::lock_guard lock(state_->handle_mutex);
    if (state_->shut || !state_->responder) return std::nullopt;
    return state_->responder->registered_name();
}

std::map<std::string, std::string> Discovery::resolved_names() {
    std::lock_guard lock(state_->handle_mutex);
    return state_->resolved;
}

}  // namespace corvane::discovery

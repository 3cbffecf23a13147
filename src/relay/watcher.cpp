#include "relay/watcher.hpp"

#include "base/interfaces/interfaces.hpp"
#include "base/log.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace corvane::relay {

using namespace std::chrono_literals;

namespace {

// A tick is due for each poll and no more often: a resume shows as a gap
// of more than kResumeGap between ticks all the same.
constexpr auto kPoll = 2s;
constexpr auto kWatchTick = kPoll;
constexpr auto kResumeGap = 6s;

bool ip_less(const IpAddress& a, const IpAddress& b) { return std::tie(a.v6, a.bytes) < std::tie(b.v6, b.bytes); }

std::optional<std::vector<IpAddress>> sorted(std::optional<std::vector<IpAddress>> list) {
    if (!list) return list;
    std::sort(list->begin(), list->end(), ip_less);
    list->erase(std::unique(list->begin(), list->end()), list->end());
    return list;
}

template <typename Duration>
Duration gap(Duration from, Duration to) {
    return to > from ? to - from : Duration::zero();
}

std::optional<std::vector<IpAddress>> read_fresh() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<IpAddress> out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr) continue;
        IpAddress ip;
        if (it->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            ip.v6 = true;
            std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
        } else {
            continue;
        }
        if (ip.is_loopback()) continue;
        out.push_back(ip);
    }
    freeifaddrs(list);
    return sorted(std::move(out));
}

}  // namespace

bool counts_as_lost(const IpAddress& address) {
    return !address.v6 && address.bytes[0] != 127 && !(address.bytes[0] == 169 && address.bytes[1] == 254);
}

std::optional<std::vector<IpAddress>> interface_addresses() {
    static InterfaceCache<std::optional<std::vector<IpAddress>>> cache(read_fresh);
    return cache.get();
}

Task<void> watch_network(std::shared_ptr<RelayHost> host, std::shared_ptr<CommandQueue> commands, Clock time,
                         AddressLister addresses) {
    WallTime last_wall = time.wall();
    MonoTime last_mono = time.mono();
    std::vector<IpAddress> known = sorted(addresses()).value_or(std::vector<IpAddress>{});
    MonoTime next_poll = last_mono + kPoll;

    auto report = [&](NetworkChange change, MonoTime seen) {
        host->relay_network_changed(change);
        return commands->push(NetworkChanged{std::move(change), seen});
    };
    while (true) {
        co_await wait_for(time, kWatchTick);
        if (host->is_quitting()) co_return;
        const WallTime wall = time.wall();
        const MonoTime mono = time.mono();
        const auto wall_gap = gap(last_wall.time_since_epoch(), wall.time_since_epoch());
        const auto mono_gap = gap(last_mono.time_since_epoch(), mono.time_since_epoch());
        last_wall = wall;
        last_mono = mono;
        if (wall_gap > kResumeGap || mono_gap > kResumeGap) {
            log::info("this computer resumed from sleep; refreshing network paths");
            if (auto now_known = sorted(addresses())) known = std::move(*now_known);
            next_poll = mono + kPoll;
            if (!report(Resumed{}, mono)) co_return;
            continue;
        }
        if (mono < next_poll) continue;
        next_poll = mono + kPoll;
        auto current = sorted(addresses());
        if (!current) continue;
        if (*current == known) continue;
        log::info("network interfaces changed; refreshing network paths");
        const bool lost = std::any_of(known.begin(), known.end(), [&](const IpAddress& a) {
            return counts_as_lost(a) && std::find(current->begin(), current->end(), a) == current->end();
        });
        known = *current;
        if (!report(InterfacesChanged{lost, known}, mono)) co_return;
    }
}

}  // namespace corvane::relay
